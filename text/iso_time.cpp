#include "text/iso_time.h"

#include <cstdio>
#include <ctime>

namespace tavrix::text {

std::string iso_time(std::chrono::system_clock::time_point time)
{
    // Floored, so that a time before 1970 still has its milliseconds from 0 to 999.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[96];  // room for any year the integers can hold
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms));
    return text;
}

}  // namespace tavrix::text
