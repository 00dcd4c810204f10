#pragma once

#include <cstddef>
#include <string>

namespace bench {

// One round of what a polled device sends, at realistic lengths: outputs,
// inputs, one counter and both counters. Frames end with NUL.
const std::string& typical_frames();
inline constexpr std::size_t frames_per_round = 4;

// `rounds` rounds, then a counter 0 frame with the text "end".
std::string flood_with_end(std::size_t rounds);

}  // namespace bench
