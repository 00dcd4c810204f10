#include "protocol/frame_parser.h"

#include "protocol/encoding.h"

#include <cstdint>
#include <optional>

namespace tavrix {

namespace {

// The parser works on characters (char16_t) and, for the reader, on the raw
// bytes of a frame (char): a byte stands for the character it decodes to, and
// only the value texts are ever decoded.

// Frames are short: a plain loop beats a library call per search.
template <typename C>
std::size_t find_char(std::basic_string_view<C> text, C c, std::size_t from = 0)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == c)
            return i;
    }
    return std::basic_string_view<C>::npos;
}

template <typename C>
int hex_digit(C c)
{
    if (c >= C('0') && c <= C('9'))
        return c - C('0');
    if (c >= C('a') && c <= C('f'))
        return c - C('a') + 10;
    if (c >= C('A') && c <= C('F'))
        return c - C('A') + 10;
    return -1;
}

// One or more hex digits and nothing else; at most 32 bits once leading zeros
// are skipped.
template <typename C>
std::optional<std::uint32_t> parse_hex32(std::basic_string_view<C> text)
{
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (C c : text) {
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
template <typename C>
std::optional<std::uint16_t> state_mask(std::basic_string_view<C> frame)
{
    const std::size_t semicolon = find_char(frame, C(';'));
    const std::basic_string_view<C> value = semicolon == frame.npos ? frame : frame.substr(semicolon + 1);
    const std::optional<std::uint32_t> number = parse_hex32(value);
    if (!number)
        return std::nullopt;
    return static_cast<std::uint16_t>(*number & 0xFFFFu);
}

std::u16string text_of(std::u16string_view characters)
{
    return std::u16string(characters);
}

std::u16string text_of(std::string_view bytes)
{
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = decode_byte(static_cast<std::uint8_t>(bytes[i]));
    return text;
}

// F[a..] with positions counted from 1, empty past the end.
template <typename C>
std::basic_string_view<C> from_position(std::basic_string_view<C> f, std::size_t a)
{
    return a - 1 >= f.size() ? std::basic_string_view<C>{} : f.substr(a - 1);
}

template <typename C>
ParseResult parse_counter_frame(std::basic_string_view<C> f)
{
    if (f.size() < 8)
        return Ignored{};
    switch (f[7]) {
    case C('0'):
        return CounterValue{0, text_of(from_position(f, 10))};
    case C('1'):
        return CounterValue{1, text_of(from_position(f, 10))};
    case C(';'): {
        // The 8th character counts as a blank, and the split is at the first
        // ';' of the frame so changed. Only when that ';' lies beyond the 8th
        // character does counter 0 get a text of its own.
        const std::size_t early = find_char(f, C(';'));
        if (early == 7) {
            const std::size_t q = find_char(f, C(';'), 8);
            if (q != f.npos)
                return BothCounterValues{text_of(f.substr(8, q - 8)), text_of(f.substr(q + 1))};
        }
        std::u16string g = text_of(f);
        g[7] = u' ';
        if (early == 7)
            return BothCounterValues{{}, std::move(g)};
        return BothCounterValues{{}, g.substr(early + 1)};
    }
    default:
        return Ignored{};
    }
}

template <typename C>
ParseResult parse(std::basic_string_view<C> frame)
{
    if (frame.empty())
        return Ignored{};
    switch (frame[0]) {
    case C('o'):
    case C('i'): {
        const std::optional<std::uint16_t> mask = state_mask(frame);
        if (!mask)
            return ConversionFailure{};
        const bool channel0 = (*mask & 1u) != 0;
        const bool channel1 = (*mask & 2u) != 0;
        if (frame[0] == C('o'))
            return OutputStates{channel0, channel1};
        return InputStates{channel0, channel1};
    }
    case C('c'):
        return parse_counter_frame(frame);
    default:
        return Ignored{};
    }
}

}  // namespace

ParseResult parse_frame(std::u16string_view frame)
{
    return parse(frame);
}

ParseResult parse_frame_bytes(std::string_view frame)
{
    return parse(frame);
}

}  // namespace tavrix
