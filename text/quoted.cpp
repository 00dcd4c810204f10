/*
 * Cuts the bytes first and escapes them afterwards, so `most` counts characters before escaping.
 */
#include "text/quoted.h"

#include "text/json.h"
#include "text/utf8.h"

#include <algorithm>

namespace tavrix::text {

std::string quoted(std::string_view bytes, std::size_t most)
{
    std::size_t end = 0;
    // An invalid byte counts as one character.
    for (std::size_t characters = 0; end < bytes.size() && characters < most; ++characters)
        end += std::max<std::size_t>(utf8_length_at(bytes, end), 1);
    return json_string(bytes.substr(0, end)) + (end < bytes.size() ? "..." : "");
}

}  // namespace tavrix::text
