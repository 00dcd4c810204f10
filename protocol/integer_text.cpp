/*
 * Reads a whole number in one pass over sign, base prefix and digits, gathering the magnitude in
 * 64 bits and applying the sign last.
 */
#include "protocol/integer_text.h"

#include "protocol/encoding.h"

namespace {

int digit_value(char16_t c, int base)
{
    // A non-digit's -1 is below either base and passes through; 'a' gives 10, which base 10 turns
    // into -1.
    const int value = tavrix::hex_digit_value(c);
    return value < base ? value : -1;
}

}  // namespace

std::optional<std::int32_t> parse_int32(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size())
        return std::nullopt;

    // Decimal allows one more below zero, so "-2147483648" parses and "2147483648" does not.
    const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int digit = digit_value(text[i], base);
        if (digit < 0)
            return std::nullopt;
        // Cannot overflow: the magnitude was at most 0xFFFFFFFF before this step, and 16 times
        // that plus 15 fits easily in 64 bits.
        magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (magnitude > limit)
            return std::nullopt;
    }
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    // Negating unsigned wraps without overflow: "-$1" gives 0xFFFFFFFF, returned as -1.
    if (negative)
        bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
}
