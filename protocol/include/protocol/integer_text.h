#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Whole numbers as the port and interval boxes take them: leading blanks, an
// optional sign, then decimal digits within the signed 32-bit range, or a
// hexadecimal value of at most 32 bits after "$", "x", "X", "0x" or "0X".
// Nothing may follow. A negative hexadecimal value wraps as 32-bit arithmetic.
std::optional<std::int32_t> parse_int32(std::u16string_view text);
