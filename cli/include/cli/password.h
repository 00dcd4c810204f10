#pragma once

#include "cli/options.h"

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
std::u16string password_utf16(std::string_view text, std::string_view source);

}  // namespace tavrix::cli
