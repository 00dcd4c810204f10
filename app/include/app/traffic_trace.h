#pragma once

#include "session/device_session.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

// The time of day to the millisecond (local time, "14:03:07.215").
std::string time_of_day(std::chrono::system_clock::time_point time);

// The window's traffic, one line per event with its time to the
// millisecond, for a technician: each request as it went out (the password
// as ***), each frame as it arrived (control characters escaped), and the
// link's events. The session's reports arrive on the session's thread, the
// window's own events on the UI thread; a line is written whole by one call,
// so lines never mix.
class TrafficTrace final : public tavrix::SessionListener {
public:
    explicit TrafficTrace(std::FILE* out) : out_(out) {}

    // An event of the window's own, now.
    void note(std::string_view event);

    void connected(tavrix::TimePoint now) override;
    void connect_failed(const std::string& cause, tavrix::TimePoint now) override;
    void frame(std::string_view bytes, const tavrix::ParseResult& result, tavrix::TimePoint arrival) override;
    void sent(const tavrix::Request& request, tavrix::Origin origin, tavrix::TimePoint now) override;
    void limit_reached(tavrix::Limit limit, tavrix::TimePoint now) override;
    void ended(const tavrix::SessionEnd& end, tavrix::TimePoint now) override;

private:
    // `text`, then `escaped` with its control characters escaped.
    void line(tavrix::TimePoint when, std::string_view text, std::string_view escaped = {});

    std::FILE* const out_;
};
