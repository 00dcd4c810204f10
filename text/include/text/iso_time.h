#pragma once

#include <chrono>
#include <string>

namespace tavrix::text {

// A time as ISO 8601 in UTC with milliseconds: 2026-12-16T00:20:00.123Z.
std::string iso_time(std::chrono::system_clock::time_point time);

}  // namespace tavrix::text
