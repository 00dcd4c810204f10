#pragma once

#include <chrono>

namespace tavrix::text {

// Log lines that others cause (requests, commands, messages from a broker)
// kept to a number per second: the lines beyond it are counted, and once
// that second is over the count is said in one line instead of them.
// Plain data, fed the time; the caller writes.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineBudget(int per_second) : per_second_(per_second) {}

    // Whether one more line fits in this second; false counts it as left out.
    // Call new_second() first.
    bool admit();
    // Once a second has passed since this one began, a new one begins: the
    // lines the old one left out (0: none, or the second is not over).
    long new_second(Clock::time_point now);
    // When new_second() will have a count to give; time_point::max() when never.
    Clock::time_point count_due() const;

private:
    int per_second_;
    Clock::time_point second_started_{};
    int written_ = 0;
    long left_out_ = 0;
};

}  // namespace tavrix::text
