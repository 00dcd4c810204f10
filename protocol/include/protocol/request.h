#pragma once

#include <string>
#include <string_view>

namespace tavrix {

// The seven requests the device understands. Texts are UTF-16, as the password
// comes straight from an edit box; encode_request() turns them into wire bytes.
enum class RequestKind {
    OutputSwitch,
    OutputRead,
    InputRead,
    CounterRead,
    CounterClear,
    AllCountersRead,
    AllCountersClear,
};

struct Request {
    RequestKind kind = RequestKind::OutputRead;
    int index = 0;     // 0 or 1: output switch, counter read and counter clear
    bool on = false;   // output switch only

    static Request output_switch(int index, bool on) { return {RequestKind::OutputSwitch, index, on}; }
    static Request output_read() { return {RequestKind::OutputRead, 0, false}; }
    static Request input_read() { return {RequestKind::InputRead, 0, false}; }
    static Request counter_read(int index) { return {RequestKind::CounterRead, index, false}; }
    static Request counter_clear(int index) { return {RequestKind::CounterClear, index, false}; }
    static Request all_counters_read() { return {RequestKind::AllCountersRead, 0, false}; }
    static Request all_counters_clear() { return {RequestKind::AllCountersClear, 0, false}; }
};

// Prefix + password + suffix. The password goes in exactly as given: the device
// compares it byte for byte, so it is neither trimmed nor escaped.
std::u16string build_request(const Request& request, std::u16string_view password);

}  // namespace tavrix
