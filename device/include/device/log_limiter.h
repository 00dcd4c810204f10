#pragma once

#include "text/line_budget.h"

#include <chrono>
#include <functional>
#include <string>

namespace tavrix::device {

// The device's log: each line starts with its time (ISO 8601, UTC,
// milliseconds). Lines about requests and lines about connections are each
// kept to a number per second; the lines beyond that are counted, and once
// that second is over one line says how many were left out. Other lines
// (start, stop, trouble) always go out.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string&)>;
    enum class Kind { always, connection, request };

    explicit LogLimiter(int lines_per_second) : budgets_{text::LineBudget(lines_per_second), text::LineBudget(lines_per_second)} {}

    // Where lines go; an empty sink logs nothing.
    void set_sink(Sink sink) { sink_ = std::move(sink); }

    void line(Kind kind, const std::string& text, Clock::time_point now);
    // Whether a line of this kind may go out now: true takes its place in
    // this second, false counts it as left out. For a caller that builds the
    // text only when it will be written (then write()).
    bool admit(Kind kind, Clock::time_point now);
    void write(const std::string& text);

    // Ends the second once it is over, with the line of what was left out.
    void tick(Clock::time_point now);
    // When tick() next has something to do; time_point::max() when never.
    Clock::time_point next_tick() const;

private:
    Sink sink_;
    text::LineBudget budgets_[2];  // connection, request lines; their seconds begin together
};

}  // namespace tavrix::device
