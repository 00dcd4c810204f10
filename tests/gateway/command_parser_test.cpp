/*
 * Runs parse_command over two tables of topics and payloads, one whose rows must give a Command
 * and one whose rows must give a CommandFault. The topics are the part below the module's own
 * level, such as "output/0/set". Each row is a test of its own, named by the row's first field,
 * and compares the whole result, so the texts for people are checked as strictly as the values.
 * The PrintTo functions make a mismatch readable in the test's output.
 */
#include "gateway/command_parser.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavrix::gateway {

// GoogleTest finds this by the argument's type, so it has to stand in the namespace of Command;
// moved to the unnamed namespace below it would no longer be found.
void PrintTo(const Command& command, std::ostream* out)
{
    *out << "Command{kind " << static_cast<int>(command.kind) << ", index " << command.index << ", on " << command.on
         << ", \"" << command.text << "\"}";
}

void PrintTo(const CommandFault& fault, std::ostream* out)
{
    *out << "CommandFault{\"" << fault.command << "\", \"" << fault.error << "\"}";
}

}  // namespace tavrix::gateway

namespace {

using tavrix::gateway::Command;
using tavrix::gateway::CommandFault;
using tavrix::gateway::parse_command;
using Kind = Command::Kind;

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, and must be unique within the table.
struct Good {
    const char* name;
    std::string topic, payload;
    Command command;
};

class GoodCommandTest : public ::testing::TestWithParam<Good> {};

TEST_P(GoodCommandTest, IsTheCommandItNames)
{
    const auto parsed = parse_command(GetParam().topic, GetParam().payload);
    // The text after << is evaluated only when the check fails, so std::get does not throw on a
    // row that parsed as it should.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << ::testing::PrintToString(std::get<CommandFault>(parsed));
    EXPECT_EQ(std::get<Command>(parsed), GetParam().command);
}

// Fields that a command has no use for are compared as well: a clear must leave `on` false, and
// clearing both counters must leave the index at 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, GoodCommandTest,
    ::testing::Values(Good{"output_0_on", "output/0/set", "ON", {Kind::set_output, 0, true, "output/0/set ON"}},
                      Good{"output_1_off", "output/1/set", "OFF", {Kind::set_output, 1, false, "output/1/set OFF"}},
                      Good{"counter_1", "counter/1/clear", "", {Kind::clear_counter, 1, false, "counter/1/clear"}},
                      // A clear takes no payload: whatever came is neither read nor named.
                      Good{"counter_0_with_payload", "counter/0/clear", "now", {Kind::clear_counter, 0, false, "counter/0/clear"}},
                      Good{"both_counters", "counter/clear", "x", {Kind::clear_counters, 0, false, "counter/clear"}}),
    [](const ::testing::TestParamInfo<Good>& info) { return std::string(info.param.name); });

struct Bad {
    const char* name;
    std::string topic, payload;
    CommandFault fault;  // what the error topic says
};

class BadCommandTest : public ::testing::TestWithParam<Bad> {};

TEST_P(BadCommandTest, IsAFaultNamingTheCommand)
{
    const auto parsed = parse_command(GetParam().topic, GetParam().payload);
    ASSERT_TRUE(std::holds_alternative<CommandFault>(parsed)) << ::testing::PrintToString(std::get<Command>(parsed));
    EXPECT_EQ(std::get<CommandFault>(parsed), GetParam().fault);
}

// Longer than the 64 bytes a fault keeps: 36 of these 100 are cut off.
const std::string long_payload(100, 'A');

// The command part carries the payload's bytes as they came, while the error part escapes them: a
// newline stays one byte in the first and becomes a backslash and an n in the second. An empty
// payload still leaves the space after "output/0/set". For a topic that is no command the payload
// is left out. An index is matched as text, so "01" is refused although its number would be 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadCommandTest,
    ::testing::Values(
        Bad{"output_2", "output/2/set", "ON", {"output/2/set ON", "no output \"2\": outputs are 0 and 1"}},
        Bad{"output_01", "output/01/set", "ON", {"output/01/set ON", "no output \"01\": outputs are 0 and 1"}},
        Bad{"output_empty_index", "output//set", "ON", {"output//set ON", "no output \"\": outputs are 0 and 1"}},
        Bad{"lower_case_on", "output/0/set", "on", {"output/0/set on", "the payload must be ON or OFF, not \"on\""}},
        Bad{"empty_payload", "output/0/set", "", {"output/0/set ", "the payload must be ON or OFF, not \"\""}},
        Bad{"on_and_newline", "output/0/set", "ON\n", {"output/0/set ON\n", "the payload must be ON or OFF, not \"ON\\n\""}},
        Bad{"quote_and_backslash", "output/1/set", "\"\\", {"output/1/set \"\\", "the payload must be ON or OFF, not \"\\\"\\\\\""}},
        Bad{"not_utf8", "output/0/set", "O\xffN", {"output/0/set O\xffN", "the payload must be ON or OFF, not \"O\\u00ffN\""}},
        // Cut to 64 bytes in the command, and marked as cut in the error.
        Bad{"long_payload", "output/0/set", long_payload,
            {"output/0/set " + long_payload.substr(0, 64),
             "the payload must be ON or OFF, not \"" + long_payload.substr(0, 64) + "\"..."}},
        Bad{"counter_x", "counter/x/clear", "", {"counter/x/clear", "no counter \"x\": counters are 0 and 1"}},
        Bad{"counter_2", "counter/2/clear", "", {"counter/2/clear", "no counter \"2\": counters are 0 and 1"}},
        Bad{"input_set", "input/0/set", "ON", {"input/0/set", "not a command topic"}},
        Bad{"upper_case_kind", "Output/0/set", "ON", {"Output/0/set", "not a command topic"}},
        Bad{"one_level_more", "output/0/set/x", "ON", {"output/0/set/x", "not a command topic"}},
        Bad{"clear_with_more", "counter/clear/now", "", {"counter/clear/now", "not a command topic"}},
        Bad{"nothing_below_the_module", "", "ON", {"", "not a command topic"}}),
    [](const ::testing::TestParamInfo<Bad>& info) { return std::string(info.param.name); });

}  // namespace
