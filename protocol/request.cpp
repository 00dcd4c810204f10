/*
 * Builds a request by picking a fixed prefix and suffix for its kind and placing the password
 * between them; switching output 1 on with password "ab" gives "GET
 * /outputaccess1?PW=ab&State=ON&".
 */
#include "protocol/request.h"

namespace tavrix {

namespace {

// The views point at string literals, so they stay valid after affixes_of returns.
struct Affixes {
    std::u16string_view prefix;
    std::u16string_view suffix;
};

Affixes affixes_of(const Request& r)
{
    // Any index other than 0 selects the second channel; kinds without a channel ignore it.
    const bool second = r.index != 0;
    switch (r.kind) {
    case RequestKind::OutputSwitch:
        return {second ? u"GET /outputaccess1?PW=" : u"GET /outputaccess0?PW=",
                r.on ? u"&State=ON&" : u"&State=OFF&"};
    case RequestKind::OutputRead:
        return {u"GET /output?PW=", u"&"};
    case RequestKind::InputRead:
        return {u"GET /input?PW=", u"&"};
    case RequestKind::CounterRead:
        return {second ? u"GET /counter1?PW=" : u"GET /counter0?PW=", u"&"};
    case RequestKind::CounterClear:
        return {second ? u"GET /counterclear1?PW=" : u"GET /counterclear0?PW=", u"&"};
    case RequestKind::AllCountersRead:
        return {u"GET /counter?PW=", u"&"};
    case RequestKind::AllCountersClear:
        return {u"GET /counterclear?PW=", u"&"};
    }
    return {u"", u""};
}

}  // namespace

std::u16string build_request(const Request& request, std::u16string_view password)
{
    const Affixes a = affixes_of(request);
    std::u16string text;
    // The exact final length is reserved, so the three appends need no further allocation.
    text.reserve(a.prefix.size() + password.size() + a.suffix.size());
    text.append(a.prefix).append(password).append(a.suffix);
    return text;
}

}  // namespace tavrix
