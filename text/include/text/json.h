#pragma once

#include <string>
#include <string_view>

namespace tavrix::text {

// `text` as a JSON string with its quotes: '"' and '\' escaped, control
// characters as \n \r \t \b \f or \u00XX, DEL as \u007f, UTF-8 kept as it
// is, and each byte that is not part of valid UTF-8 as \u00XX, so that any
// bytes give valid JSON.
std::string json_string(std::string_view text);

}  // namespace tavrix::text
