/*
 * Turns a UTF-8 password into UTF-16 code units and refuses text that is not well formed.
 * password_utf16 asks lead_of how long each sequence is and what its second byte may be, gathers
 * the code point and appends one unit or a surrogate pair. The first byte that does not fit ends
 * the work with a PasswordError, which gives its position but not the password.
 */
#include "cli/password.h"

namespace tavrix::cli {

namespace {

// The length of the sequence `lead` begins and the range its second byte
// must fall in (which rules out overlong forms, surrogates and values past
// U+10FFFF); 0: the byte begins none.
struct Lead {
    int length;
    unsigned char low, high;
};

Lead lead_of(unsigned char byte)
{
    if (byte < 0x80)
        return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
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

}  // namespace

std::u16string password_utf16(std::string_view text, std::string_view source)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const Lead lead = lead_of(byte);
        // `bad` is the index of the offending byte; text.size() means none so far.
        std::size_t bad = lead.length == 0 ? i : text.size();
        // The mask keeps the payload bits of the lead byte: 0x0F for a sequence of three.
        char32_t c = lead.length == 1 ? byte : byte & (0x7F >> lead.length);
        for (int k = 1; bad == text.size() && k < lead.length; ++k) {
            const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
            const bool fits = k == 1 ? next >= lead.low && next <= lead.high : (next & 0xC0) == 0x80;
            // A sequence cut off by the end is blamed on the last byte there is: for E2 82 alone,
            // k = 2 gives min(2, 1), reported as byte 2.
            if (i + k >= text.size() || !fits)
                bad = std::min(i + k, text.size() - 1);
            c = (c << 6) | (next & 0x3F);
        }
        if (bad != text.size())
            throw PasswordError("the password from " + std::string(source) + " is not UTF-8: byte " +
                             std::to_string(bad + 1) + " cannot stand there; nothing was sent");
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which gives D83D and DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += static_cast<std::size_t>(lead.length);
    }
    return out;
}

}  // namespace tavrix::cli
