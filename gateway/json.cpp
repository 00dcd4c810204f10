/*
 * Wraps text in quotes as a JSON string, escaping whatever may not stand there as it is.
 */
#include "gateway/json.h"
#include "gateway/password.h"

#include <cstdio>

namespace tavrix::gateway {

std::string json_string(std::string_view text)
{
    std::size_t bad_at = 0;
    const bool utf8 = decode_utf8(text, bad_at).has_value();
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F || (byte > 0x7F && !utf8)) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace tavrix::gateway
