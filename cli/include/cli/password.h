#pragma once

#include "cli/options.h"
#include "text/utf8.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrix::cli {

// A password that is not strict UTF-8; the message names the source and the
// position, never the bytes.
class PasswordError : public UsageError {
public:
    using UsageError::UsageError;
};

// The password as UTF-16 text, as the window's password box would hold it,
// from strict UTF-8: an overlong form, a surrogate, a value past U+10FFFF, a
// cut-off sequence or a stray byte throws PasswordError naming `source` and the
// byte's position (never the byte), so nothing of such a text reaches the wire.
inline std::u16string password_utf16(std::string_view text, std::string_view source)
{
    std::size_t bad_byte = 0;
    std::optional<std::u16string> password = text::decode_utf8(text, bad_byte);
    if (!password)
        throw PasswordError("the password from " + std::string(source) + " is not UTF-8: byte " +
                            std::to_string(bad_byte) + " cannot stand there; nothing was sent");
    return *std::move(password);
}

}  // namespace tavrix::cli
