/*
 * Runs json_string over a table of inputs and compares the complete literal, quotes included.
 */
#include "text/json.h"

#include <gtest/gtest.h>

namespace {

struct JsonCase {
    const char* name;
    std::string text;
    std::string json;
};

// GoogleTest finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, IsQuotedAndEscaped)
{
    EXPECT_EQ(tavrix::text::json_string(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JsonStringTest,
    ::testing::Values(JsonCase{"empty", "", R"("")"},
                      JsonCase{"plain", "pump-house/1 ok", R"("pump-house/1 ok")"},
                      JsonCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
                      JsonCase{"named_controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
                      JsonCase{"other_controls", std::string("\0\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
                      JsonCase{"del", "a\x7F", R"("a\u007f")"},
                      JsonCase{"utf8_as_it_is", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x91", "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x91\""},
                      JsonCase{"bytes_that_are_no_utf8", "\xFF\xC0\x80", R"("\u00ff\u00c0\u0080")"},
                      JsonCase{"utf8_then_a_cut_character", "\xC3\xA4\xE2\x82", "\"\xC3\xA4\\u00e2\\u0082\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
