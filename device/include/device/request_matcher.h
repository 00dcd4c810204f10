#pragma once

#include "protocol/request.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::device {

// What the device made of a stretch of the request stream.
struct MatchedRequest {
    enum class Outcome {
        Valid,          // a known request with the device's password
        Rejected,       // a known request form with another password, or malformed
        Unknown,        // bytes that start no known request
    };
    Outcome outcome = Outcome::Unknown;
    Request request;          // Valid only
    std::size_t length = 0;   // bytes of the stream it covered
};

// Finds requests in the byte stream from one client.
//
// Requests have no delimiter of their own and a password may contain '&', so
// the stream is matched against the exact texts the device expects: every
// request form, built with the device's password. Bytes that can still grow
// into such a text are kept until more arrive. Anything else is skipped up to
// the next "GET ", which is where the next request starts. At most one
// request's worth of bytes is ever held.
class RequestMatcher {
public:
    explicit RequestMatcher(std::string password);

    // Takes the next bytes of the stream and returns what they completed.
    std::vector<MatchedRequest> feed(std::string_view bytes);

    std::size_t pending() const { return pending_.size() - consumed_; }

private:
    struct Form {
        Request request;
        std::string text;      // prefix + password + suffix
        std::string prefix;
    };

    bool match_one(std::vector<MatchedRequest>& out);
    void skip_to_next_get(std::vector<MatchedRequest>& out, MatchedRequest::Outcome outcome, std::size_t from);

    std::vector<Form> forms_;
    std::string pending_;
    std::size_t consumed_ = 0;  // within feed(): bytes of pending_ already matched or skipped
    bool skipping_ = false;    // inside a rejected request whose end is not in sight yet
};

}  // namespace tavrix::device
