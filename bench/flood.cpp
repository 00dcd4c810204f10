/*
 * Builds the NUL-terminated text of a flood; the lengths are explicit because a std::string made
 * from the literal alone would stop at the first NUL.
 */
#include "flood.h"

namespace bench {

const std::string& typical_frames()
{
    static const std::string frames("output;3\0input;1\0counter1;1234567\0counter;1234567;7654321\0", 58);
    return frames;
}

std::string flood_with_end(std::size_t rounds)
{
    std::string all;
    all.reserve(rounds * typical_frames().size() + 16);
    for (std::size_t i = 0; i < rounds; ++i)
        all += typical_frames();
    all += std::string("counter0;end\0", 13);
    return all;
}

}  // namespace bench
