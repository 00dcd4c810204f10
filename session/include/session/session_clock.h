#pragma once

#include <chrono>

namespace tavrix {

using SessionClock = std::chrono::steady_clock;
using TimePoint = SessionClock::time_point;

}  // namespace tavrix
