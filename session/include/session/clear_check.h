#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// Whether a counter's value text read back after a clear shows that the
// clear took: it is 0, or it and the text read before the clear are both
// decimal numbers and it is the lower. A counter only counts up by itself,
// so anything else (the same value, a higher one, a text that is not a
// number, nothing read) confirms nothing. Texts are as the device sent them;
// spaces around a number are taken as padding.
bool clear_confirmed(std::optional<std::string_view> before, std::optional<std::string_view> after);

// A clear that was not confirmed, for a message: counter 0 read "5" before
// the clear and "6" after it. Control characters in the texts are escaped.
std::string unconfirmed_clear(int counter, std::optional<std::string_view> before,
                              std::optional<std::string_view> after);

}  // namespace tavrix
