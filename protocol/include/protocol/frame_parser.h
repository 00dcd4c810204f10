#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tavrix {

// What one response frame says. Channel 0 and 1 are bits 0 and 1 of the
// device's state mask.
struct OutputStates {
    bool output0 = false;
    bool output1 = false;
    bool operator==(const OutputStates&) const = default;
};

struct InputStates {
    bool input0 = false;
    bool input1 = false;
    bool operator==(const InputStates&) const = default;
};

struct CounterValue {
    int index = 0;          // 0 or 1
    std::u16string text;    // shown as received: not a number, not trimmed
    bool operator==(const CounterValue&) const = default;
};

struct BothCounterValues {
    std::u16string counter0;
    std::u16string counter1;
    bool operator==(const BothCounterValues&) const = default;
};

// A frame of a kind the client does not show (or an empty one).
struct Ignored {
    bool operator==(const Ignored&) const = default;
};

// A state frame whose mask is not a hexadecimal number of at most 32 bits:
// nothing is shown of it, but whoever asked can say what came instead.
struct ConversionFailure {
    bool outputs = false;  // an output frame; otherwise an input frame
    std::u16string frame;  // the whole frame as received
    bool operator==(const ConversionFailure&) const = default;
};

using ParseResult =
    std::variant<OutputStates, InputStates, CounterValue, BothCounterValues, Ignored, ConversionFailure>;

// Lambdas as one visitor for std::visit, which then fails to compile where a
// kind of result is not handled.
template <typename... Handlers>
struct overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
overloaded(Handlers...) -> overloaded<Handlers...>;

// Parses one complete frame as received: its bytes without the NUL, each
// standing for the character it decodes to (see decode_byte). Only the value
// texts are decoded. Never throws.
ParseResult parse_frame(std::string_view frame);

// The same into `result`, whose texts keep their storage where they can, so
// that a steady flow of frames needs no allocation.
void parse_frame(std::string_view frame, ParseResult& result);

}  // namespace tavrix
