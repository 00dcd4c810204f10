/*
 * Tests the conversion between UTF-8 and UTF-16 with three tables: bytes that must be refused,
 * text that must survive both directions, and UTF-16 that has no exact UTF-8 form. The tables lean
 * on the limits of the encoding, where a decoder most easily accepts too much or too little.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace {

using tavrix::text::decode_utf8;
using tavrix::text::utf8;

struct Invalid {
    const char* name;
    std::string bytes;
    std::size_t bad_byte;  // from 1
};

void PrintTo(const Invalid& c, std::ostream* os) { *os << c.name; }

class InvalidUtf8Test : public ::testing::TestWithParam<Invalid> {};

// The position only, never a character of the bytes: they may be a secret.
TEST_P(InvalidUtf8Test, IsRefusedNamingTheFirstByteThatCannotStandThere)
{
    // A value no row expects, so the test fails if decode_utf8 leaves it untouched.
    std::size_t bad_byte = 99;
    EXPECT_FALSE(decode_utf8(GetParam().bytes, bad_byte).has_value());
    EXPECT_EQ(bad_byte, GetParam().bad_byte);
}

// A lead byte that can begin no character is named itself (C0, C1, F5 and above). Otherwise it is
// the first byte that does not fit: after E0, ED, F0 or F4 the second byte has a narrower range,
// so E0 80 A6 gives 2. If the text ends too soon, the last byte present is named: "ab" and E2 82
// give 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, InvalidUtf8Test,
    ::testing::Values(Invalid{"lead_then_ascii", "a\xC3(", 3},
                      Invalid{"lead_then_ascii_in_third_place", "\xE2\x82(", 3},
                      Invalid{"cut_short_at_the_end", "ab\xE2\x82", 4},
                      Invalid{"only_a_lead", "\xC3", 1},
                      Invalid{"four_bytes_cut_short", "abc\xF0\x9F\x94", 6},
                      Invalid{"overlong_ampersand", "a\xC0\xA6", 2},
                      Invalid{"overlong_nul", "ab\xC0\x80", 3},
                      Invalid{"overlong_c1", "\xC1\xBF", 1},
                      Invalid{"overlong_three_bytes", "\xE0\x80\xA6", 2},
                      Invalid{"overlong_four_bytes", "\xF0\x80\x80\x80", 2},
                      Invalid{"surrogate_high", "ab\xED\xA0\x80", 4},
                      Invalid{"surrogate_low", "\xED\xBF\xBF", 2},
                      Invalid{"past_10FFFF", "\xF4\x90\x80\x80", 2},
                      Invalid{"lead_past_F4", "\xF5\x80\x80\x80", 1},
                      Invalid{"five_byte_form", "\xF8\x88\x80\x80\x80", 1},
                      Invalid{"lone_continuation", "x\x80", 2},
                      Invalid{"byte_FF", "\xFF", 1},
                      Invalid{"the_first_of_several", "a\xC0\xA6" "b\xC0\x80", 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct Conversion {
    const char* name;
    std::string bytes;
    std::u16string text;
};

void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

class Utf8ConversionTest : public ::testing::TestWithParam<Conversion> {};

// Both ways, as a password box would hold the text and as a device's text is shown.
TEST_P(Utf8ConversionTest, GoesToUtf16AndBack)
{
    std::size_t bad_byte = 0;
    // An optional without a value equals no text, so a refusal fails here as well, even in the
    // empty row.
    EXPECT_EQ(decode_utf8(GetParam().bytes, bad_byte), GetParam().text);
    EXPECT_EQ(utf8(GetParam().text), GetParam().bytes);
}

// The rows sit at the edges: the last character before the surrogates, the last that fits one
// UTF-16 unit, and the last of all. U+1F511 takes four bytes in UTF-8 and the pair D83D DD11 in
// UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8ConversionTest,
    ::testing::Values(Conversion{"empty", "", u""},
                      Conversion{"ascii", "secret", u"secret"},
                      Conversion{"two_three_and_four_bytes", "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91",
                                 u"p\u00E4ss \u20AC \U0001F511"},
                      Conversion{"below_the_surrogates", "\xED\x9F\xBF", u"\uD7FF"},
                      Conversion{"last_of_the_plane", "\xEF\xBF\xBF", u"\uFFFF"},
                      Conversion{"last_of_all", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Apart from Conversion, because this goes one way only: the replacement character does not lead
// back to the surrogate.
struct Utf16Case {
    const char* name;
    std::u16string text;
    std::string bytes;
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class StraySurrogateTest : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(StraySurrogateTest, IsShownAsTheReplacementCharacter)
{
    EXPECT_EQ(utf8(GetParam().text), GetParam().bytes);
}

// Each stray unit becomes EF BF BD, and the unit after it is kept: D83D before 'b' must not
// swallow the 'b'. These strings are built from single units because in a literal the 'b' would be
// read as one more hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, StraySurrogateTest,
    ::testing::Values(Utf16Case{"high_at_the_end", u"a\xD800", "a\xEF\xBF\xBD"},
                      Utf16Case{"high_before_ascii", std::u16string{0xD83D, u'b'}, "\xEF\xBF\xBD" "b"},
                      Utf16Case{"low_alone", std::u16string{0xDC00, u'b'}, "\xEF\xBF\xBD" "b"},
                      Utf16Case{"pair_reversed", std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
