#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrix::gateway {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) as
// UTF-16, as a password box would hold it; the request's encoding then sends
// each character outside ASCII as '?'. Invalid input gives the offset of its
// first bad byte in `bad_at` and nothing else, so no part of a secret is shown.
std::optional<std::u16string> decode_utf8(std::string_view bytes, std::size_t& bad_at);

// The first line of a file, without its line end ("\n" or "\r\n"); nothing
// when it can't be read, with the reason in `error`.
std::optional<std::string> read_first_line(const std::string& path, std::string& error);

}  // namespace tavrix::gateway
