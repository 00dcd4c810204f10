#pragma once

#include <string>
#include <string_view>

namespace tavrix::gateway {

// `text` as a JSON string with its quotes. Text that is not valid UTF-8 has
// each byte outside ASCII escaped as \u00XX, so any payload can be quoted.
std::string json_string(std::string_view text);

}  // namespace tavrix::gateway
