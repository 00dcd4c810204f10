/*
 * Compares iso_time's text for fixed points in time with the exact string expected, one table row
 * per case.
 */
#include "text/iso_time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

struct TimeCase {
    const char* name;
    system_clock::time_point time;
    std::string text;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class IsoTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(IsoTimeTest, IsUtcWithMilliseconds)
{
    EXPECT_EQ(tavrix::text::iso_time(GetParam().time), GetParam().text);
}

// Time has to be rounded down, not towards zero: 999999 microseconds stay in second 0 as .999, and
// one millisecond before the epoch is .999 of the last second of 1969.
INSTANTIATE_TEST_SUITE_P(
    Rows, IsoTimeTest,
    ::testing::Values(TimeCase{"epoch", system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
                      TimeCase{"milliseconds", system_clock::time_point{milliseconds(1781569200123)},
                               "2026-06-16T00:20:00.123Z"},
                      TimeCase{"microseconds_cut_not_rounded", system_clock::time_point{microseconds(999999)},
                               "1970-01-01T00:00:00.999Z"},
                      TimeCase{"before_1970", system_clock::time_point{milliseconds(-1)}, "1969-12-31T23:59:59.999Z"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
