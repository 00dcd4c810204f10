/*
 * Reads the first line of a file and, separately, turns UTF-8 bytes into UTF-16, refusing
 * malformed input instead of replacing it. Both functions return nullopt on failure and only then
 * set their second parameter, the offset of the bad sequence or the system's error text.
 */
#include "gateway/password.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tavrix::gateway {

std::optional<std::u16string> decode_utf8(std::string_view bytes, std::size_t& bad_at)
{
    std::u16string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int length = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
            least = 0x10000;
        } else {
            bad_at = i;
            return std::nullopt;
        }
        if (i + static_cast<std::size_t>(length) > bytes.size()) {
            bad_at = i;
            return std::nullopt;
        }
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                bad_at = i;
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // least refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach. Surrogates are no characters of their own in UTF-8.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            bad_at = i;
            return std::nullopt;
        }
        // Above 0xFFFF a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which gives
        // D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(c));
        }
        i += static_cast<std::size_t>(length);
    }
    return text;
}

std::optional<std::string> read_first_line(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // A first line longer than this is no password.
    while (text.find('\n') == std::string::npos && text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    // Kept before close(), which may change errno; it counts only if the last read failed.
    const int read_error = errno;
    ::close(fd);
    if (n < 0) {
        error = std::strerror(read_error);
        return std::nullopt;
    }
    // Without a newline find() gives npos and the whole text stays; an empty file gives an empty
    // string, not an error. A line ending in CR LF loses both.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

}  // namespace tavrix::gateway
