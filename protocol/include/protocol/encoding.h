#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrix {

// The wire is 7-bit ASCII in both directions.

// Each UTF-16 code unit becomes one byte: 0x00..0x7F as is, anything else '?'.
// A character outside the BMP is two code units and so becomes "??".
std::string encode_ascii(std::u16string_view text);

inline constexpr char16_t replacement_character = u'\uFFFD';

// One received byte as one character. 0x00 is returned as 0 and ends a frame.
constexpr char16_t decode_byte(std::uint8_t byte)
{
    return byte < 0x80 ? static_cast<char16_t>(byte) : replacement_character;
}

// The value of a hexadecimal digit (either letter case), or -1.
constexpr int hex_digit_value(char32_t c)
{
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A') + 10;
    return -1;
}

}  // namespace tavrix
