#include "gateway/limited_log.h"

#include <string>

namespace tavrix::gateway {

void LimitedLog::write(text::Priority priority, std::string_view text)
{
    const Time now = Clock::now();
    say_left_out(now);
    if (budget_.admit())
        log_.write(priority, text);
    else
        loop_.schedule(*this, budget_.count_due());
}

void LimitedLog::due(Time now) { say_left_out(now); }

void LimitedLog::say_left_out(Time now)
{
    if (const long left_out = budget_.new_second(now); left_out > 0)
        // Appended rather than "(" + ...: GCC 12 at -O3 warns falsely of an overlapping copy in the latter.
        log_.info(std::string("(").append(std::to_string(left_out)).append(
            " more lines about commands and the broker's messages left out of the log)"));
}

}  // namespace tavrix::gateway
