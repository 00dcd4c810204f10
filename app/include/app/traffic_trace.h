#pragma once

#include "session/device_session.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

// The time of day to the millisecond (local time, "14:03:07.215").
std::string time_of_day(std::chrono::system_clock::time_point time);

// The window's traffic, one line per event with its time to the
// millisecond, for a technician: each request as it went out (the password
// as ***), each frame as it arrived (control characters escaped), and the
// link's events. The session's reports arrive on the session's thread, the
// window's own events on the UI thread; neither waits for the output: lines
// are handed to a writer thread of the trace's own, and when the reader of
// the output falls more than a megabyte behind (a pager left alone), lines
// are left out and then counted in a line of their own.
class TrafficTrace final : public tavrix::SessionListener {
public:
    // Writes to the descriptor `fd`, which stays open as long as the program runs.
    explicit TrafficTrace(int fd);
    // Gives the writer a moment (200 ms) to write what is pending.
    ~TrafficTrace() override;
    TrafficTrace(const TrafficTrace&) = delete;
    TrafficTrace& operator=(const TrafficTrace&) = delete;

    // An event of the window's own, now.
    void note(std::string_view event);

    void connected(tavrix::TimePoint now) override;
    void connect_failed(const std::string& cause, tavrix::TimePoint now) override;
    void frame(std::string_view bytes, const tavrix::ParseResult& result, tavrix::TimePoint arrival) override;
    void sent(const tavrix::Request& request, tavrix::Origin origin, tavrix::TimePoint now) override;
    void limit_reached(tavrix::Limit limit, tavrix::TimePoint now) override;
    void ended(const tavrix::SessionEnd& end, tavrix::TimePoint now) override;

private:
    struct Outlet;

    // `text`, then `escaped` with its control characters escaped.
    void line(tavrix::TimePoint when, std::string_view text, std::string_view escaped = {});

    // Shared with the writer, which outlives the trace while a write blocks.
    std::shared_ptr<Outlet> outlet_;
};
