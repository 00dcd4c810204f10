#include "text/line_budget.h"
#include "text/quoted.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct QuotedCase {
    const char* name;
    std::string bytes;
    std::size_t most;
    std::string shown;
};

void PrintTo(const QuotedCase& c, std::ostream* os) { *os << c.name; }

class QuotedTest : public ::testing::TestWithParam<QuotedCase> {};

// What another program sent, as one log line shows it: escaped, cut after
// `most` characters (a character whole, an invalid byte as one).
TEST_P(QuotedTest, IsOneEscapedLineOfAtMostItsCharacters)
{
    EXPECT_EQ(tavrix::text::quoted(GetParam().bytes, GetParam().most), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuotedTest,
    ::testing::Values(QuotedCase{"short", "north", 200, R"("north")"},
                      QuotedCase{"newline", "a\nerror: forged", 200, R"("a\nerror: forged")"},
                      QuotedCase{"cut", std::string(300, 'x'), 200, '"' + std::string(200, 'x') + "\"..."},
                      QuotedCase{"exactly_its_length", "abc", 3, R"("abc")"},
                      QuotedCase{"utf8_kept_whole", "\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\"\xC3\xA4\xC3\xB6\"..."},
                      QuotedCase{"invalid_bytes_one_each", "\xFF\xFE\xFD", 2, R"("\u00ff\u00fe"...)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fed the time: a second's lines up to the budget, the rest counted and
// given once that second is over, and a quiet second owes nothing.
TEST(LineBudgetTest, AdmitsItsNumberASecondAndCountsTheRestForTheSecondsEnd)
{
    using Clock = tavrix::text::LineBudget::Clock;
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    tavrix::text::LineBudget budget(3);
    EXPECT_EQ(budget.new_second(t0), 0);
    int admitted = 0;
    for (int i = 0; i < 10; ++i)
        admitted += budget.admit();
    EXPECT_EQ(admitted, 3);
    EXPECT_EQ(budget.count_due(), t0 + 1s);
    EXPECT_EQ(budget.new_second(t0 + 999ms), 0) << "not over yet";
    EXPECT_EQ(budget.new_second(t0 + 1s), 7);
    EXPECT_EQ(budget.count_due(), Clock::time_point::max());
    EXPECT_TRUE(budget.admit());
    EXPECT_EQ(budget.new_second(t0 + 3s), 0);
}

}  // namespace
