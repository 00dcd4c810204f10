#pragma once

#include "net/connection.h"
#include "protocol/frame_parser.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrix {

// What the link hands to its owner in one go: the results of the frames it
// read, in order, and how the link ended, when it ended after them.
//
// Only the first `count` slots belong to the batch; the others keep their
// storage (counter texts included) for the next use, so that a steady flow
// needs no allocation.
struct Batch {
    std::vector<ParseResult> results;
    std::size_t count = 0;
    std::size_t text = 0;  // characters of counter and frame text in the batch
    std::optional<net::ConnectionEnd> end;

    bool empty() const { return count == 0 && !end; }

    // The slot for the next result; it becomes part of the batch with keep().
    ParseResult& next_slot()
    {
        if (count == results.size())
            results.emplace_back();
        return results[count];
    }

    // Takes the result in the next slot into the batch, unless it says
    // nothing (an unreadable state frame does: whoever asked may report it).
    void keep()
    {
        auto add = [this](std::size_t characters) { text += characters, ++count; };
        std::visit(overloaded{
                       [&](const OutputStates&) { add(0); },
                       [&](const InputStates&) { add(0); },
                       [&](const CounterValue& c) { add(c.text.size()); },
                       [&](const BothCounterValues& c) { add(c.counter0.size() + c.counter1.size()); },
                       [](const Ignored&) {},
                       [&](const ConversionFailure& c) { add(c.frame.size()); },
                   },
                   results[count]);
    }

    void clear()
    {
        count = 0;
        text = 0;
        end.reset();
    }
};

}  // namespace tavrix
