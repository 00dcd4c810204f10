#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrix {

// Control characters as C escapes (\n, \r, \t, \xHH) and backslashes
// doubled, so that a device's text can neither split nor forge a line;
// appended to `out`.
inline void append_escaped(std::string& out, std::string_view text)
{
    std::size_t plain_from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != 0x7F && byte != '\\')
            continue;
        out.append(text, plain_from, at - plain_from);
        plain_from = at + 1;
        if (byte == '\\')
            out += "\\\\";
        else if (byte == '\n')
            out += "\\n";
        else if (byte == '\r')
            out += "\\r";
        else if (byte == '\t')
            out += "\\t";
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    out.append(text, plain_from);
}

inline std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

}  // namespace tavrix
