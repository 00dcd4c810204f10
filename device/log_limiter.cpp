#include "device/log_limiter.h"

#include "text/iso_time.h"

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
    const int k = kind == Kind::connection ? 0 : 1;
    if (written_[k] >= lines_per_second_) {
        ++left_out_[k];
        return false;
    }
    ++written_[k];
    return true;
}

void LogLimiter::tick(Clock::time_point now)
{
    if (now - second_started_ < std::chrono::seconds(1))
        return;
    if (left_out_[0] > 0 || left_out_[1] > 0) {
        std::string text = "(";
        if (left_out_[1] > 0)
            text += std::to_string(left_out_[1]) + " more request lines";
        if (left_out_[0] > 0 && left_out_[1] > 0)
            text += " and ";
        if (left_out_[0] > 0)
            text += std::to_string(left_out_[0]) + " more connection lines";
        write(text + " left out of the log)");
    }
    second_started_ = now;
    written_[0] = written_[1] = 0;
    left_out_[0] = left_out_[1] = 0;
}

LogLimiter::Clock::time_point LogLimiter::next_tick() const
{
    return left_out_[0] > 0 || left_out_[1] > 0 ? second_started_ + std::chrono::seconds(1) : Clock::time_point::max();
}

}  // namespace tavrix::device
