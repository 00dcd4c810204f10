#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrix {

// Control characters as C escapes (\n, \r, \t, \xHH) and backslashes
// doubled, so that a device's text can neither split nor forge a line.
inline std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else
            out += c;
    }
    return out;
}

}  // namespace tavrix
