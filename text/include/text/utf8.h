#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
//
// Where a text breaks is named by one convention everywhere: the 1-based
// position of the first byte that cannot stand where it does, i.e. the first
// byte at which the text stops being the beginning of some valid UTF-8 text.
// For "a\xC3(" that is byte 3, the '(' (0xC3 may begin a character; '('
// cannot continue it); for a stray 0x80 or a 0xC0 it is that byte itself.
// A text that ends inside a character breaks at its last byte.

// The length of the valid character that begins at `at`; 0 when none does.
std::size_t utf8_length_at(std::string_view bytes, std::size_t at);

// The text as UTF-16, as a password box would hold it; for invalid input
// nothing, and in `bad_byte` the position by the convention above (so a
// message can name it without showing any byte of a secret).
std::optional<std::u16string> decode_utf8(std::string_view bytes, std::size_t& bad_byte);

// UTF-16 as UTF-8; a surrogate without its other half becomes U+FFFD.
std::string utf8(std::u16string_view text);

}  // namespace tavrix::text
