#pragma once

#include <string_view>

namespace tavrix::net {

// Writes the whole text to fd in one write(), or more only when the system
// takes less: a reader that quits after the first line (grep -q) then cannot
// end the writer by SIGPIPE at a second write. False, with errno set, when a
// write fails.
bool write_whole(int fd, std::string_view text);

}  // namespace tavrix::net
