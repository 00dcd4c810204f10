#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/request.h"

namespace tavrix::device {

// Two outputs, two inputs and two counters; each counter counts the rising
// edges of its input. Shared by every connection, so every call locks.
class DeviceState {
public:
    void set_input(int index, bool on);
    void toggle_input(int index);

    bool output(int index) const;
    bool input(int index) const;
    std::uint32_t counter(int index) const;

    // Carries out a request and returns the frame that answers it (without NUL).
    std::string apply(const Request& request);

    // "outputs 01  inputs 10  counters 3 7": one line for people.
    std::string describe() const;

private:
    static int mask(const std::array<bool, 2>& bits) { return (bits[0] ? 1 : 0) | (bits[1] ? 2 : 0); }

    mutable std::mutex mutex_;
    std::array<bool, 2> outputs_{};
    std::array<bool, 2> inputs_{};
    std::array<std::uint32_t, 2> counters_{};
};

}  // namespace tavrix::device
