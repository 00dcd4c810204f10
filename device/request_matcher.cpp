#include "device/request_matcher.h"

#include "protocol/encoding.h"

#include <algorithm>

namespace tavrix::device {

namespace {

constexpr std::string_view request_start = "GET ";

const Request all_forms[] = {
    Request::output_switch(0, true), Request::output_switch(0, false), Request::output_switch(1, true),
    Request::output_switch(1, false), Request::output_read(), Request::input_read(), Request::counter_read(0),
    Request::counter_read(1), Request::counter_clear(0), Request::counter_clear(1), Request::all_counters_read(),
    Request::all_counters_clear(),
};

}  // namespace

RequestMatcher::RequestMatcher(std::string password)
{
    for (const Request& request : all_forms) {
        // The password is raw bytes here, so build around an empty one.
        const std::string affixes = encode_ascii(build_request(request, u""));
        const std::size_t split = affixes.find("?PW=") + 4;
        Form form{request, affixes.substr(0, split) + password + affixes.substr(split), affixes.substr(0, split)};
        forms_.push_back(std::move(form));
    }
}

std::vector<MatchedRequest> RequestMatcher::feed(std::string_view bytes)
{
    pending_.append(bytes);
    std::vector<MatchedRequest> out;
    // What is matched is passed over, and dropped from the front once at the
    // end: dropping each request as it is matched would move the rest of a
    // large read again for every request in it.
    while (match_one(out)) {
    }
    pending_.erase(0, consumed_);
    consumed_ = 0;
    return out;
}

bool RequestMatcher::match_one(std::vector<MatchedRequest>& out)
{
    const std::string_view pending = std::string_view(pending_).substr(consumed_);
    if (pending.empty())
        return false;
    if (skipping_ || !pending.starts_with(request_start)) {
        if (!skipping_ && request_start.starts_with(pending))
            return false;  // may still become "GET "
        skip_to_next_get(out, MatchedRequest::Outcome::Unknown, 0);
        return std::string_view(pending_).substr(consumed_).starts_with(request_start);
    }
    bool may_grow = false;
    for (const Form& form : forms_) {
        if (pending.starts_with(form.text)) {
            out.push_back({MatchedRequest::Outcome::Valid, form.request, form.text.size()});
            consumed_ += form.text.size();
            return true;
        }
        may_grow = may_grow || std::string_view(form.text).starts_with(pending);
    }
    if (may_grow)
        return false;
    const bool known = std::any_of(forms_.begin(), forms_.end(),
                                   [&](const Form& f) { return pending.starts_with(f.prefix); });
    skip_to_next_get(out, known ? MatchedRequest::Outcome::Rejected : MatchedRequest::Outcome::Unknown, 1);
    return std::string_view(pending_).substr(consumed_).starts_with(request_start);
}

void RequestMatcher::skip_to_next_get(std::vector<MatchedRequest>& out, MatchedRequest::Outcome outcome,
                                      std::size_t from)
{
    const std::string_view pending = std::string_view(pending_).substr(consumed_);
    std::size_t cut = pending.find(request_start, from);
    const bool found = cut != std::string_view::npos;
    if (!found) {
        // Keep a tail that may be the start of the next "GET ".
        cut = pending.size();
        for (std::size_t n = std::min<std::size_t>(request_start.size() - 1, pending.size() - from); n > 0; --n) {
            if (pending.substr(pending.size() - n) == request_start.substr(0, n)) {
                cut = pending.size() - n;
                break;
            }
        }
    }
    if (!skipping_ && cut > 0)
        out.push_back({outcome, {}, cut});
    skipping_ = !found;
    consumed_ += cut;
}

}  // namespace tavrix::device
