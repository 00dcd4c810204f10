/*
 * Stamps log lines and thins out floods of them. line() asks admit(), which lets tick() close a
 * finished second before it charges the budget for that kind of line. tick() sends its summary
 * straight to write(), so the summary uses up no budget.
 */
#include "device/log_limiter.h"

#include "text/iso_time.h"

#include <algorithm>

namespace tavrix::device {

void LogLimiter::write(const std::string& text)
{
    if (sink_)
        sink_(text::iso_time(std::chrono::system_clock::now()) + ' ' + text);
}

void LogLimiter::line(Kind kind, const std::string& text, Clock::time_point now)
{
    if (admit(kind, now))
        write(text);
}

bool LogLimiter::admit(Kind kind, Clock::time_point now)
{
    if (kind == Kind::always)
        return true;
    tick(now);
    return budgets_[kind == Kind::connection ? 0 : 1].admit();
}

void LogLimiter::tick(Clock::time_point now)
{
    // Both budgets are asked before the test, so neither misses the new second. Counts of 2 and 5
    // give "(5 more request lines and 2 more connection lines left out of the log)".
    const long connections = budgets_[0].new_second(now);
    const long requests = budgets_[1].new_second(now);
    if (connections == 0 && requests == 0)
        return;
    std::string text = "(";
    if (requests > 0)
        text += std::to_string(requests) + " more request lines";
    if (connections > 0 && requests > 0)
        text += " and ";
    if (connections > 0)
        text += std::to_string(connections) + " more connection lines";
    write(text + " left out of the log)");
}

LogLimiter::Clock::time_point LogLimiter::next_tick() const
{
    return std::min(budgets_[0].count_due(), budgets_[1].count_due());
}

}  // namespace tavrix::device
