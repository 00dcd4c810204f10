#pragma once

#include "protocol/frame_parser.h"

#include <variant>

namespace tavrix {

// The reader found the connection closed or broken; nothing follows.
struct LinkEnded {
    bool operator==(const LinkEnded&) const = default;
};

// What the reader hands to the window, in the order it happened.
using ReaderEvent = std::variant<OutputStates, InputStates, CounterValue, BothCounterValues, LinkEnded>;

// Where the reader puts its events. deliver() may block while the consumer is
// behind; it returns false once the consumer wants no more, and the reader stops.
class ResultSink {
public:
    virtual ~ResultSink() = default;
    virtual bool deliver(ReaderEvent event) = 0;
};

}  // namespace tavrix
