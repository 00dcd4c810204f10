/*
 * Converts between UTF-8 and UTF-16 and measures single characters. lead_of() says what a first
 * byte allows, character_at() checks and decodes one character with it, and both utf8_length_at()
 * and decode_utf8() rest on that, so they agree on what is valid.
 */
#include "text/utf8.h"

namespace tavrix::text {
namespace {

// The length of the sequence `lead` begins and the range its second byte
// must fall in (which rules out overlong forms, surrogates and values past
// U+10FFFF); length 0: the byte begins none.
struct Lead {
    int length;
    unsigned char low, high;
};

Lead lead_of(unsigned char byte)
{
    if (byte < 0x80)
        return {1, 0, 0};
    // 0xC0 and 0xC1 are left out: they could only begin overlong forms of values below 0x80.
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    // Tested before the general range below, which contains it; a second byte from 0xA0 up would
    // give a surrogate.
    if (byte == 0xED)
        return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The character at `at`: its code point and length, or (length 0) the
// 0-based offset of the byte where the text stops being UTF-8.
struct Character {
    char32_t code;
    std::size_t length;
    std::size_t bad;
};

Character character_at(std::string_view bytes, std::size_t at)
{
    const auto byte = static_cast<unsigned char>(bytes[at]);
    const Lead lead = lead_of(byte);
    if (lead.length == 0)
        return {0, 0, at};
    // The mask keeps the value bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For 0xC3 0xA9 that is 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
    char32_t code = lead.length == 1 ? byte : byte & (0x7F >> lead.length);
    for (std::size_t k = 1; k < static_cast<std::size_t>(lead.length); ++k) {
        // The text ends inside the character; its last byte is the one to name.
        if (at + k >= bytes.size())
            return {0, 0, bytes.size() - 1};
        const auto next = static_cast<unsigned char>(bytes[at + k]);
        // Only the second byte has a range that depends on the first; later ones need just the
        // continuation bits 10.
        if (k == 1 ? next < lead.low || next > lead.high : (next & 0xC0) != 0x80)
            return {0, 0, at + k};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, static_cast<std::size_t>(lead.length), 0};
}

}  // namespace

std::size_t utf8_length_at(std::string_view bytes, std::size_t at)
{
    return at < bytes.size() ? character_at(bytes, at).length : 0;
}

std::optional<std::u16string> decode_utf8(std::string_view bytes, std::size_t& bad_byte)
{
    std::u16string text;
    for (std::size_t at = 0; at < bytes.size();) {
        const Character c = character_at(bytes, at);
        if (c.length == 0) {
            // From the 0-based offset to the 1-based position. `bad_byte` is left untouched when
            // the text is valid.
            bad_byte = c.bad + 1;
            return std::nullopt;
        }
        // Past U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which gives
        // 0xD83D and 0xDE00.
        if (c.code >= 0x10000) {
            text += static_cast<char16_t>(0xD800 + ((c.code - 0x10000) >> 10));
            text += static_cast<char16_t>(0xDC00 + ((c.code - 0x10000) & 0x3FF));
        } else {
            text += static_cast<char16_t>(c.code);
        }
        at += c.length;
    }
    return text;
}

std::string utf8(std::u16string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A pair is a high half directly followed by a low one; the bound is checked before
            // the next unit is read.
            const bool pair = c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
            // The ++i consumes the low half, so the loop does not meet it again as a lone one.
            c = pair ? 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00) : 0xFFFD;
        }
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

}  // namespace tavrix::text
