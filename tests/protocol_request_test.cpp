/*
 * Checks the exact bytes of each request sent to the device and the mapping between characters and
 * bytes in both directions. Requests come from the factory functions of Request, pass through
 * build_request with a password and then through encode_ascii, and are compared whole.
 */
#include "protocol/encoding.h"
#include "protocol/request.h"

#include <gtest/gtest.h>

#include <string>

using tavrix::Request;

namespace {

// The password goes between the two parts, so a row holds for whatever password is put in.
struct RequestCase {
    const char* name;
    Request request;
    const char* expected_prefix;
    const char* expected_suffix;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTextTest : public ::testing::TestWithParam<RequestCase> {};

// Goes through both steps, text and then bytes, so the expectations are about what would be sent.
std::string wire(const Request& r, std::u16string_view password)
{
    return tavrix::encode_ascii(tavrix::build_request(r, password));
}

TEST_P(RequestTextTest, PrefixPasswordSuffix)
{
    const RequestCase& c = GetParam();
    const std::string affixes = std::string(c.expected_prefix) + c.expected_suffix;
    // An empty password keeps its field: an output read is then "GET /output?PW=&".
    EXPECT_EQ(wire(c.request, u""), affixes);
    // Blanks, '&', '=' and '?' go in unchanged: nothing is escaped or trimmed.
    EXPECT_EQ(wire(c.request, u" a&b=c?d "), std::string(c.expected_prefix) + " a&b=c?d " + c.expected_suffix);
}

// A clear differs from a read by its path alone, and the requests for all counters carry no index
// digit. The comparison is exact, so nothing follows the last '&', not even a line ending.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, RequestTextTest,
    ::testing::Values(
        RequestCase{"switch0_on", Request::output_switch(0, true), "GET /outputaccess0?PW=", "&State=ON&"},
        RequestCase{"switch0_off", Request::output_switch(0, false), "GET /outputaccess0?PW=", "&State=OFF&"},
        RequestCase{"switch1_on", Request::output_switch(1, true), "GET /outputaccess1?PW=", "&State=ON&"},
        RequestCase{"switch1_off", Request::output_switch(1, false), "GET /outputaccess1?PW=", "&State=OFF&"},
        RequestCase{"output_read", Request::output_read(), "GET /output?PW=", "&"},
        RequestCase{"input_read", Request::input_read(), "GET /input?PW=", "&"},
        RequestCase{"counter0_read", Request::counter_read(0), "GET /counter0?PW=", "&"},
        RequestCase{"counter1_read", Request::counter_read(1), "GET /counter1?PW=", "&"},
        RequestCase{"counter0_clear", Request::counter_clear(0), "GET /counterclear0?PW=", "&"},
        RequestCase{"counter1_clear", Request::counter_clear(1), "GET /counterclear1?PW=", "&"},
        RequestCase{"all_read", Request::all_counters_read(), "GET /counter?PW=", "&"},
        RequestCase{"all_clear", Request::all_counters_clear(), "GET /counterclear?PW=", "&"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestText, OutputReadWithEmptyPasswordIsSixteenBytes)
{
    // "GET " is 4 bytes, "/output" 7, "?PW=" 4 and the closing '&' 1.
    EXPECT_EQ(wire(Request::output_read(), u"").size(), 16u);
}

// The second check gives its lengths explicitly because the text begins with a NUL; without them
// both strings would be empty and the check would pass on nothing.
TEST(RequestEncoding, NonAsciiBecomesQuestionMarksPerCodeUnit)
{
    // e-acute and the euro sign are one code unit each; U+1F600 is two.
    EXPECT_EQ(wire(Request::input_read(), u"p\u00e9\u20ac\U0001F600x"), "GET /input?PW=p????x&");
    // Control characters and DEL are ASCII and pass through.
    EXPECT_EQ(tavrix::encode_ascii(std::u16string(u"\u0000\u0001\u007f\u0080", 4)), std::string("\x00\x01\x7f?", 4));
}

// The border lies between 0x7F and 0x80. Decoding doesn't undo encoding: a character outside ASCII
// leaves as '?', while a high byte arrives as U+FFFD.
TEST(ResponseDecoding, BytesMapToCharacters)
{
    EXPECT_EQ(tavrix::decode_byte(0x00), u'\0');
    EXPECT_EQ(tavrix::decode_byte(0x01), u'\x01');
    EXPECT_EQ(tavrix::decode_byte(0x7F), u'\x7F');
    EXPECT_EQ(tavrix::decode_byte(0x80), u'\uFFFD');
    EXPECT_EQ(tavrix::decode_byte(0xFF), u'\uFFFD');
}

}  // namespace
