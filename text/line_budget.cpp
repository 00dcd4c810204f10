/*
 * Counts lines written and left out in the current second; new_second() resets both.
 */
#include "text/line_budget.h"

namespace tavrix::text {

bool LineBudget::admit()
{
    if (written_ >= per_second_) {
        ++left_out_;
        return false;
    }
    ++written_;
    return true;
}

long LineBudget::new_second(Clock::time_point now)
{
    if (now - second_started_ < std::chrono::seconds(1))
        return 0;
    // Starts at `now`, not one second after the old start, so quiet seconds are not made up for.
    second_started_ = now;
    written_ = 0;
    const long left_out = left_out_;
    left_out_ = 0;
    return left_out;
}

LineBudget::Clock::time_point LineBudget::count_due() const
{
    return left_out_ > 0 ? second_started_ + std::chrono::seconds(1) : Clock::time_point::max();
}

}  // namespace tavrix::text
