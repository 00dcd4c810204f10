/*
 * Checks the exact text Log makes of a message, for combinations of line start, level wording and
 * priority. The time is passed in, so the result does not depend on the clock.
 */
#include "text/log.h"

#include <gtest/gtest.h>

namespace {

using tavrix::text::LevelWords;
using tavrix::text::LineStart;
using tavrix::text::Log;
using tavrix::text::Priority;

// `start` and `words` set up the Log; `priority` and `message` are what one call is given.
struct LogCase {
    const char* name;
    LineStart start;
    LevelWords words;
    Priority priority;
    std::string message;
    std::string lines;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogLinesTest : public ::testing::TestWithParam<LogCase> {};

// The gateway names the level in words, tavrix-cli does not; both begin
// every line of a message alike.
TEST_P(LogLinesTest, BeginEachLineAsTheirDestinationWants)
{
    const LogCase& c = GetParam();
    const auto now = std::chrono::system_clock::time_point{std::chrono::milliseconds(1781569200123)};
    EXPECT_EQ(Log(c.start, c.words).lines(c.priority, c.message, now), c.lines);
}

// The start is repeated on every line, but the level word stands on the first only. Journal lines
// carry the priority as a number and no word even when words are asked for, and info gets no word
// in a file. A newline at the end adds no further line: "a\nb\n" gives two. An empty message still
// gives one.
INSTANTIATE_TEST_SUITE_P(
    Rows, LogLinesTest,
    ::testing::Values(
        LogCase{"journal_error", LineStart::journal, LevelWords::named, Priority::error, "x", "<3>x\n"},
        LogCase{"journal_every_line", LineStart::journal, LevelWords::none, Priority::warning, "a\nb", "<4>a\n<4>b\n"},
        LogCase{"file_info", LineStart::time, LevelWords::named, Priority::info, "x", "2026-06-16T00:20:00.123Z x\n"},
        LogCase{"file_error_named", LineStart::time, LevelWords::named, Priority::error, "x",
                "2026-06-16T00:20:00.123Z error: x\n"},
        LogCase{"file_every_line_level_once", LineStart::time, LevelWords::named, Priority::warning, "a\nb\n",
                "2026-06-16T00:20:00.123Z warning: a\n2026-06-16T00:20:00.123Z b\n"},
        LogCase{"terminal_warning_named", LineStart::plain, LevelWords::named, Priority::warning, "x", "warning: x\n"},
        LogCase{"terminal_error_unnamed", LineStart::plain, LevelWords::none, Priority::error, "x", "x\n"},
        LogCase{"empty_message", LineStart::journal, LevelWords::named, Priority::info, "", "<6>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
