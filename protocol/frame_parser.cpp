#include "protocol/frame_parser.h"

#include <cstdint>
#include <optional>

namespace tavrix {

namespace {

int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// One or more hex digits and nothing else; at most 32 bits once leading zeros
// are skipped.
std::optional<std::uint32_t> parse_hex32(std::u16string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (char16_t c : text) {
        const int digit = hex_digit(c);
        if (digit < 0)
            return std::nullopt;
        if (significant > 0 || digit != 0) {
            if (++significant > 8)
                return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Bits 0 and 1 of the low 16 bits of the mask after the first ';'. Without a
// ';' the whole frame is taken as the mask, which then fails on its first letter.
std::optional<std::uint16_t> state_mask(std::u16string_view frame)
{
    const std::size_t semicolon = frame.find(u';');
    const std::u16string_view value =
        semicolon == std::u16string_view::npos ? frame : frame.substr(semicolon + 1);
    const std::optional<std::uint32_t> number = parse_hex32(value);
    if (!number)
        return std::nullopt;
    return static_cast<std::uint16_t>(*number & 0xFFFFu);
}

// F[a..] with positions counted from 1, empty past the end.
std::u16string_view from_position(std::u16string_view f, std::size_t a)
{
    return a - 1 >= f.size() ? std::u16string_view{} : f.substr(a - 1);
}

ParseResult parse_counter_frame(std::u16string_view f)
{
    if (f.size() < 8)
        return Ignored{};
    switch (f[7]) {
    case u'0':
        return CounterValue{0, std::u16string(from_position(f, 10))};
    case u'1':
        return CounterValue{1, std::u16string(from_position(f, 10))};
    case u';': {
        // The 8th character counts as a blank, and the split is at the first
        // ';' of the frame so changed. Only when that ';' lies beyond the 8th
        // character does counter 0 get a text of its own.
        const std::size_t early = f.find(u';');
        if (early == 7) {
            const std::size_t q = f.find(u';', 8);
            if (q != std::u16string_view::npos)
                return BothCounterValues{std::u16string(f.substr(8, q - 8)), std::u16string(f.substr(q + 1))};
        }
        std::u16string g(f);
        g[7] = u' ';
        if (early == 7)
            return BothCounterValues{{}, std::move(g)};
        return BothCounterValues{{}, g.substr(early + 1)};
    }
    default:
        return Ignored{};
    }
}

}  // namespace

ParseResult parse_frame(std::u16string_view frame)
{
    if (frame.empty())
        return Ignored{};
    switch (frame[0]) {
    case u'o':
    case u'i': {
        const std::optional<std::uint16_t> mask = state_mask(frame);
        if (!mask)
            return ConversionFailure{};
        const bool channel0 = (*mask & 1u) != 0;
        const bool channel1 = (*mask & 2u) != 0;
        if (frame[0] == u'o')
            return OutputStates{channel0, channel1};
        return InputStates{channel0, channel1};
    }
    case u'c':
        return parse_counter_frame(frame);
    default:
        return Ignored{};
    }
}

}  // namespace tavrix
