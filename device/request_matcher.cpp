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
    while (match_one(out)) {
    }
    return out;
}

bool RequestMatcher::match_one(std::vector<MatchedRequest>& out)
{
    if (pending_.empty())
        return false;
    if (skipping_ || !pending_.starts_with(request_start)) {
        if (!skipping_ && request_start.starts_with(pending_))
            return false;  // may still become "GET "
        skip_to_next_get(out, MatchedRequest::Outcome::Unknown, 0);
        return pending_.starts_with(request_start);
    }
    bool may_grow = false;
    for (const Form& form : forms_) {
        if (pending_.starts_with(form.text)) {
            out.push_back({MatchedRequest::Outcome::Valid, form.request, form.text.size()});
            pending_.erase(0, form.text.size());
            return true;
        }
        may_grow = may_grow || std::string_view(form.text).starts_with(pending_);
    }
    if (may_grow)
        return false;
    const bool known = std::any_of(forms_.begin(), forms_.end(),
                                   [this](const Form& f) { return pending_.starts_with(f.prefix); });
    skip_to_next_get(out, known ? MatchedRequest::Outcome::Rejected : MatchedRequest::Outcome::Unknown, 1);
    return pending_.starts_with(request_start);
}

void RequestMatcher::skip_to_next_get(std::vector<MatchedRequest>& out, MatchedRequest::Outcome outcome,
                                      std::size_t from)
{
    std::size_t cut = pending_.find(request_start, from);
    const bool found = cut != std::string::npos;
    if (!found) {
        // Keep a tail that may be the start of the next "GET ".
        cut = pending_.size();
        for (std::size_t n = std::min<std::size_t>(request_start.size() - 1, pending_.size() - from); n > 0; --n) {
            if (std::string_view(pending_).substr(pending_.size() - n) == request_start.substr(0, n)) {
                cut = pending_.size() - n;
                break;
            }
        }
    }
    if (!skipping_ && cut > 0)
        out.push_back({outcome, {}, cut});
    skipping_ = !found;
    pending_.erase(0, cut);
}

}  // namespace tavrix::device
