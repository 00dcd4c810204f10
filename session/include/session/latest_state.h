#pragma once

#include "protocol/frame_parser.h"

#include <optional>
#include <string>

namespace tavrix {

// The latest the device said of each value, after a run of results. Every
// result sets absolute values (both outputs, both inputs, one or both counter
// texts), so of each only the last one counts: folding a run of results and
// showing the outcome once shows what showing every result in order would.
struct LatestState {
    std::optional<OutputStates> outputs;
    std::optional<InputStates> inputs;
    std::optional<std::u16string> counter[2];

    bool empty() const { return !outputs && !inputs && !counter[0] && !counter[1]; }

    void fold(const ParseResult& result)
    {
        std::visit(overloaded{
                       [this](const OutputStates& o) { outputs = o; },
                       [this](const InputStates& i) { inputs = i; },
                       [this](const CounterValue& c) { counter[c.index == 0 ? 0 : 1] = c.text; },
                       [this](const BothCounterValues& c) {
                           counter[0] = c.counter0;
                           counter[1] = c.counter1;
                       },
                       [](const Ignored&) {},
                       [](const ConversionFailure&) {},
                   },
                   result);
    }
};

}  // namespace tavrix
