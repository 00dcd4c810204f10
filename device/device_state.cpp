/*
 * Keeps the switch, input and counter state and turns requests into answer frames. Each public
 * method holds the one mutex for its whole body, so a change and the frame that reports it form a
 * single step for other threads. None of them calls another public method: std::mutex is not
 * recursive, so the thread would lock itself out.
 */
#include "device/device_state.h"

#include <cstdio>

namespace tavrix::device {

namespace {

// Any index but 0 means channel 1, negative ones included, so the result fits the two-element
// arrays.
int channel(int index) { return index == 0 ? 0 : 1; }

std::string hex(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

}  // namespace

void DeviceState::set_input(int index, bool on)
{
    std::lock_guard lock(mutex_);
    bool& input = inputs_[channel(index)];
    // Counts only the step from off to on: setting an input that is already on changes nothing.
    if (on && !input)
        ++counters_[channel(index)];
    input = on;
}

void DeviceState::toggle_input(int index)
{
    std::lock_guard lock(mutex_);
    bool& input = inputs_[channel(index)];
    input = !input;
    if (input)
        ++counters_[channel(index)];
}

bool DeviceState::output(int index) const
{
    std::lock_guard lock(mutex_);
    return outputs_[channel(index)];
}

bool DeviceState::input(int index) const
{
    std::lock_guard lock(mutex_);
    return inputs_[channel(index)];
}

std::uint32_t DeviceState::counter(int index) const
{
    std::lock_guard lock(mutex_);
    return counters_[channel(index)];
}

std::string DeviceState::apply(const Request& request)
{
    std::lock_guard lock(mutex_);
    const int i = channel(request.index);
    auto counter_frame = [&](int c) { return "counter" + std::to_string(c) + ";" + std::to_string(counters_[c]); };
    auto all_counters_frame = [&] {
        return "counter;" + std::to_string(counters_[0]) + ";" + std::to_string(counters_[1]);
    };
    switch (request.kind) {
    case RequestKind::OutputSwitch:
        outputs_[i] = request.on;
        // The mask covers both outputs, whichever was switched: output 0 off and output 1 on give
        // 0 | 2, so "output;2".
        return "output;" + hex(mask(outputs_));
    case RequestKind::OutputRead:
        return "output;" + hex(mask(outputs_));
    case RequestKind::InputRead:
        return "input;" + hex(mask(inputs_));
    case RequestKind::CounterRead:
        return counter_frame(i);
    case RequestKind::CounterClear:
        counters_[i] = 0;
        // The lambda reads the counter when called, so the answer already shows the zero, as in
        // "counter1;0".
        return counter_frame(i);
    case RequestKind::AllCountersRead:
        return all_counters_frame();
    case RequestKind::AllCountersClear:
        counters_ = {};
        return all_counters_frame();
    }
    return {};
}

std::string DeviceState::describe() const
{
    std::lock_guard lock(mutex_);
    return "outputs " + std::to_string(outputs_[0]) + std::to_string(outputs_[1]) + "  inputs " +
           std::to_string(inputs_[0]) + std::to_string(inputs_[1]) + "  counters " +
           std::to_string(counters_[0]) + " " + std::to_string(counters_[1]);
}

}  // namespace tavrix::device
