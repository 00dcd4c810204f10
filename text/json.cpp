/*
 * Builds the JSON string in one pass: a valid multi-byte character is copied whole, and any other
 * byte goes alone through the switch.
 */
#include "text/json.h"

#include "text/utf8.h"

#include <cstdio>

namespace tavrix::text {

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::size_t length = utf8_length_at(text, at);
            if (length > 0) {
                out.append(text, at, length);
                at += length;
                continue;
            }
        }
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20 || byte >= 0x7F) {
                // Six characters and the closing zero need 7.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += static_cast<char>(byte);
            }
        }
        ++at;
    }
    return out + '"';
}

}  // namespace tavrix::text
