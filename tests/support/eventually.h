#pragma once

// Waiting for a condition in the Qt-free tests: looks again every 100 µs
// until it holds or the deadline has passed, without burning a core.

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace testing_support
