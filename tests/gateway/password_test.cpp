#include "gateway/password.h"

#include <gtest/gtest.h>

namespace {

using tavrix::gateway::decode_utf8;

struct Invalid {
    const char* name;
    std::string bytes;
    std::size_t bad_at;
};

class InvalidUtf8Test : public ::testing::TestWithParam<Invalid> {};

// Never an ASCII character for bytes that are not one: the offset only.
TEST_P(InvalidUtf8Test, IsRefusedAtItsFirstBadByte)
{
    std::size_t bad_at = 99;
    EXPECT_FALSE(decode_utf8(GetParam().bytes, bad_at).has_value());
    EXPECT_EQ(bad_at, GetParam().bad_at);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InvalidUtf8Test,
    ::testing::Values(Invalid{"overlong_ampersand", "a\xc0\xa6", 1}, Invalid{"overlong_nul", "ab\xc0\x80", 2},
                      Invalid{"surrogate", "\xed\xa0\x80", 0}, Invalid{"lone_continuation", "x\x80", 1},
                      Invalid{"past_10FFFF", "\xf4\x90\x80\x80", 0}, Invalid{"cut_short", "abc\xe2\x82", 3}),
    [](const ::testing::TestParamInfo<Invalid>& info) { return std::string(info.param.name); });

TEST(Utf8Test, ValidTextIsUtf16AsAPasswordBoxHoldsIt)
{
    std::size_t bad_at = 0;
    EXPECT_EQ(decode_utf8("p\xc3\xa4ss \xe2\x82\xac \xf0\x9f\x94\x91", bad_at), std::u16string(u"p\u00e4ss \u20ac \U0001F511"));
}

}  // namespace
