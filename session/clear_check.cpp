/*
 * Judges from a counter's readings before and after a clear whether the clear took effect, and
 * words the message for when it did not. Readings are compared as digit strings, so their length
 * is not limited by an integer type.
 */
#include "session/clear_check.h"

#include "protocol/escape.h"

#include <algorithm>

namespace tavrix {

namespace {

// The digits of a decimal number without its leading zeros ("" for 0);
// nothing when the text is not one. Any number of digits: no overflow.
std::optional<std::string_view> decimal_digits(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ')
        t.remove_suffix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // For all zeros the search finds nothing and returns npos; min() turns that into an empty
    // result where substr() would throw.
    return t.substr(std::min(t.find_first_not_of('0'), t.size()));
}

std::string quoted(std::optional<std::string_view> text)
{
    return text ? '"' + escape_controls(*text) + '"' : std::string("nothing");
}

}  // namespace

bool clear_confirmed(std::optional<std::string_view> before, std::optional<std::string_view> after)
{
    const auto now = decimal_digits(after);
    if (!now)
        return false;
    if (now->empty())
        return true;
    const auto old = decimal_digits(before);
    // Without leading zeros a shorter number is smaller, so 99 after 100 confirms; equal lengths
    // compare digit by digit, and an unchanged value does not confirm.
    return old && (now->size() < old->size() || (now->size() == old->size() && *now < *old));
}

std::string unconfirmed_clear(int counter, std::optional<std::string_view> before,
                              std::optional<std::string_view> after)
{
    return "counter " + std::to_string(counter) + " read " + quoted(before) + " before the clear and " +
           quoted(after) + " after it";
}

}  // namespace tavrix
