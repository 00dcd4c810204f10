#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrix::text {

// Bytes from elsewhere (a broker, a client) as a log line or a message shows
// them: a JSON string (quoted; newlines, control characters and invalid
// bytes escaped), cut after `most` characters with "..." after the quote, so
// that whoever sent them can neither forge a line nor make one long.
std::string quoted(std::string_view bytes, std::size_t most = 200);

}  // namespace tavrix::text
