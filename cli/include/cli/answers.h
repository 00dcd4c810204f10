#pragma once

#include "cli/options.h"
#include "cli/record.h"
#include "protocol/frame_parser.h"
#include "protocol/request.h"
#include "session/frame_assembler.h"

#include <string>

namespace tavrix::cli {

enum Exit { success = 0, no_answer = 1, usage = 2, link_failed = 3, output_failed = 4 };

inline std::string address(const Options& options)
{
    return options.host + " port " + std::to_string(options.port);
}

// Whether a result answers for a group (and, for one counter, that counter).
// A state frame that cannot be read answers for its group too: it is what
// came instead of the values.
inline bool answers(const ParseResult& result, const Groups& groups, int channel)
{
    return std::visit(overloaded{
                          [&](const OutputStates&) { return groups.outputs; },
                          [&](const InputStates&) { return groups.inputs; },
                          [&](const CounterValue& c) { return groups.counters && channel >= 0 && c.index == channel; },
                          [&](const BothCounterValues&) { return groups.counters; },
                          [](const Ignored&) { return false; },
                          [&](const ConversionFailure& f) { return f.outputs ? groups.outputs : groups.inputs; },
                      },
                      result);
}

// An answer that cannot be read, as it came: quoted, control characters escaped.
inline std::string quoted(const ConversionFailure& failure)
{
    return '"' + escape_controls(utf8(failure.frame)) + '"';
}

inline std::string too_long_text()
{
    return "an answer longer than " + std::to_string(FrameAssembler::max_frame_length) + " bytes came and was skipped";
}

}  // namespace tavrix::cli
