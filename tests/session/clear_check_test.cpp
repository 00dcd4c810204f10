// The one rule both tavrix-cli and the gateway judge a clear by.

#include "session/clear_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tavrix;

namespace {

struct ClearCase {
    const char* name;
    std::optional<std::string> before, after;  // nothing: not read
    bool confirmed;
};

// GoogleTest finds this by argument-dependent lookup and names the failing row in its message,
// where it would otherwise dump the struct's raw bytes.
void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearCheckTest : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearCheckTest, ConfirmsZeroOrALowerNumberAndNothingElse)
{
    const ClearCase& c = GetParam();
    EXPECT_EQ(clear_confirmed(c.before, c.after), c.confirmed);
}

// An after-text of zero confirms by itself, even when the text before is "abc" or was not read.
// Other rows need two plain numbers with the second lower. Comparing as text would get 10 then 9
// wrong, and the thirty-digit row would not fit a 64-bit integer, so the digits have to be weighed
// without converting to one. Spaces around a number are ignored, while a tab, a sign or an inner
// space makes the text no number. The row names become test names, so they keep to letters, digits
// and underscores and stay unique.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClearCheckTest,
    ::testing::Values(ClearCase{"zero", "5", "0", true},
                      ClearCase{"zero_whatever_came_before", "abc", "0", true},
                      ClearCase{"zero_with_nothing_before", std::nullopt, "0", true},
                      ClearCase{"zero_padded_with_zeros", "12", "000", true},
                      ClearCase{"zero_padded_with_spaces", "12", " 0 ", true},
                      ClearCase{"lower", "5", "3", true},
                      ClearCase{"lower_by_a_digit", "10", "9", true},
                      ClearCase{"lower_padded", " 7", " 3", true},
                      ClearCase{"lower_beyond_64_bits", "123456789012345678901234567890", "2", true},
                      ClearCase{"higher", "5", "6", false},
                      ClearCase{"higher_by_a_digit", "9", "10", false},
                      ClearCase{"kept", "5", "5", false},
                      ClearCase{"kept_with_other_padding", "05", " 5", false},
                      ClearCase{"before_not_a_number", "abc", "1", false},
                      ClearCase{"after_not_a_number", "5", "1a", false},
                      ClearCase{"signed", "5", "-1", false},
                      ClearCase{"spaces_only", "5", "  ", false},
                      ClearCase{"empty", "5", "", false},
                      ClearCase{"nothing_before", std::nullopt, "1", false},
                      ClearCase{"nothing_after", "5", std::nullopt, false},
                      ClearCase{"space_inside", "5", "1 2", false},
                      ClearCase{"tab_is_no_padding", "5", "\t3", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClearCheck, AnUnconfirmedClearNamesTheCounterAndBothTextsEscaped)
{
    EXPECT_EQ(unconfirmed_clear(0, "5", "6"), R"(counter 0 read "5" before the clear and "6" after it)");
    // In the raw string the backslash and the n are two characters: a line break in the counter's
    // text must come out escaped, keeping the message on one line.
    EXPECT_EQ(unconfirmed_clear(1, std::nullopt, "1\n2"), R"(counter 1 read nothing before the clear and "1\n2" after it)");
}

}  // namespace
