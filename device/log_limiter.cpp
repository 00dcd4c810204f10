#include "device/log_limiter.h"

#include <cstdio>
#include <ctime>

namespace tavrix::device {

std::string LogLimiter::timestamp(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

void LogLimiter::write(const std::string& text)
{
    if (sink_)
        sink_(timestamp(std::chrono::system_clock::now()) + ' ' + text);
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
