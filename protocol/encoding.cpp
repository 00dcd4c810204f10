/*
 * Narrows UTF-16 to ASCII unit by unit, so the result has as many bytes as the text has units.
 */
#include "protocol/encoding.h"

namespace tavrix {

std::string encode_ascii(std::u16string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (char16_t unit : text)
        bytes.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return bytes;
}

}  // namespace tavrix
