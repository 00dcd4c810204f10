/*
 * Checks the text that metrics_page() makes from figures filled in by hand; no device, broker or
 * clock takes part. One test compares a whole page, for a module that answers beside one never
 * reached, so wording, order and number format are all fixed there. A second asks what is left
 * when there are no modules. The last runs a table of counter texts through the page to settle
 * which of them count as numbers.
 */
#include "gateway/metrics_page.h"

#include <gtest/gtest.h>

namespace {

using namespace tavrix::gateway;

// The module's counts all differ, and outputs and inputs are mirror images, so two fields swapped
// in the page would change the text and fail the comparison.
ModuleFigures answering()
{
    ModuleFigures m;
    m.name = "alpha";
    m.up = true;
    m.outputs = {true, false};
    m.inputs = {false, true};
    m.counters = {"12", "0"};
    // Needs all 17 digits on the page. A stream at its default precision would write 1.79752e+09
    // and lose the seconds.
    m.last_answer = 1797521951.7885337;
    m.polls = 20;
    m.missed_polls = 1;
    m.skipped_polls = 3;
    m.connections_lost = 2;
    m.commands_ok = 4;
    m.commands_failed = 5;
    m.commands_malformed = 6;
    return m;
}

// A module never reached: nothing of its state is known, so nothing of it is shown.
ModuleFigures unreached()
{
    ModuleFigures m;
    // The name is b, a quote, e, a backslash, t, a; there is no tab in it. Both special characters
    // must be escaped in a label value, so the raw string below shows the name just as it is
    // written here.
    m.name = "b\"e\\ta";
    return m;
}

TEST(MetricsPageTest, IsEveryFamilyOnceWithTheSamplesOfEachModule)
{
    // The modules' samples are expected in the order of this list within each family. The `true`
    // is the broker connection, seen below as tavrix_gateway_mqtt_connected 1.
    GatewayFigures figures{{answering(), unreached()}, true, {}};
    figures.delays.record(0.0005);  // on a bound: in its bucket, as "le" says
    // Buckets are cumulative: this one is counted from le="0.005" upwards, which makes 2 there
    // together with the first, and 2 s raises the count to 3 from le="2.5".
    figures.delays.record(0.004);
    figures.delays.record(2);
    // Above the largest bound of 30, so it appears only in le="+Inf", the sum and the count:
    // 0.0005 + 0.004 + 2 + 45 = 47.0045.
    figures.delays.record(45);
    figures.mqtt_waiting = 7;
    figures.mqtt_in_flight = 20;
    figures.mqtt_events_dropped = 3;
    figures.loop_longest_turn = 0.25;
    // The comparison is exact down to the last newline, so a new family, a changed help text or
    // another order in the page needs the same change here. The unreached module has samples for
    // tavrix_up and its counts, at 0, but none for outputs, inputs, pulses or the last answer.
    EXPECT_EQ(metrics_page(figures),
              R"(# HELP tavrix_up 1 while the module answers, 0 while it does not.
# TYPE tavrix_up gauge
tavrix_up{module="alpha"} 1
tavrix_up{module="b\"e\\ta"} 0
# HELP tavrix_output_on 1 while the output is on, as the module reports it.
# TYPE tavrix_output_on gauge
tavrix_output_on{module="alpha",output="0"} 1
tavrix_output_on{module="alpha",output="1"} 0
# HELP tavrix_input_active 1 while the input is active, as the module reports it.
# TYPE tavrix_input_active gauge
tavrix_input_active{module="alpha",input="0"} 0
tavrix_input_active{module="alpha",input="1"} 1
# HELP tavrix_pulses_total The module's pulse counter; a clear resets it to zero.
# TYPE tavrix_pulses_total counter
tavrix_pulses_total{module="alpha",channel="0"} 12
tavrix_pulses_total{module="alpha",channel="1"} 0
# HELP tavrix_last_answer_timestamp_seconds When the module last answered a whole poll.
# TYPE tavrix_last_answer_timestamp_seconds gauge
tavrix_last_answer_timestamp_seconds{module="alpha"} 1797521951.7885337
# HELP tavrix_polls_total Polls sent to the module.
# TYPE tavrix_polls_total counter
tavrix_polls_total{module="alpha"} 20
tavrix_polls_total{module="b\"e\\ta"} 0
# HELP tavrix_missed_polls_total Polls left without a complete answer within the timeout.
# TYPE tavrix_missed_polls_total counter
tavrix_missed_polls_total{module="alpha"} 1
tavrix_missed_polls_total{module="b\"e\\ta"} 0
# HELP tavrix_polls_skipped_total Polling ticks that found the previous poll, a late answer or a read-back still waiting.
# TYPE tavrix_polls_skipped_total counter
tavrix_polls_skipped_total{module="alpha"} 3
tavrix_polls_skipped_total{module="b\"e\\ta"} 0
# HELP tavrix_connections_lost_total Times the module stopped answering after it had answered.
# TYPE tavrix_connections_lost_total counter
tavrix_connections_lost_total{module="alpha"} 2
tavrix_connections_lost_total{module="b\"e\\ta"} 0
# HELP tavrix_commands_total Commands from MQTT: ok (the module reported the commanded state), failed, malformed (not sent).
# TYPE tavrix_commands_total counter
tavrix_commands_total{module="alpha",result="ok"} 4
tavrix_commands_total{module="alpha",result="failed"} 5
tavrix_commands_total{module="alpha",result="malformed"} 6
tavrix_commands_total{module="b\"e\\ta",result="ok"} 0
tavrix_commands_total{module="b\"e\\ta",result="failed"} 0
tavrix_commands_total{module="b\"e\\ta",result="malformed"} 0
# HELP tavrix_gateway_mqtt_connected 1 while the gateway is connected to its MQTT broker.
# TYPE tavrix_gateway_mqtt_connected gauge
tavrix_gateway_mqtt_connected 1
# HELP tavrix_gateway_mqtt_waiting_messages Messages waiting to go to the broker: the topics whose newest value has not gone yet, and the events.
# TYPE tavrix_gateway_mqtt_waiting_messages gauge
tavrix_gateway_mqtt_waiting_messages 7
# HELP tavrix_gateway_mqtt_in_flight_messages Messages sent to the broker and not yet acknowledged.
# TYPE tavrix_gateway_mqtt_in_flight_messages gauge
tavrix_gateway_mqtt_in_flight_messages 20
# HELP tavrix_gateway_mqtt_events_dropped_total Command errors not published because too many waited for the broker.
# TYPE tavrix_gateway_mqtt_events_dropped_total counter
tavrix_gateway_mqtt_events_dropped_total 3
# HELP tavrix_gateway_loop_longest_turn_seconds The longest time the gateway's loop spent between two waits, within the last 30 to 60 seconds.
# TYPE tavrix_gateway_loop_longest_turn_seconds gauge
tavrix_gateway_loop_longest_turn_seconds 0.25
# HELP tavrix_gateway_modules Modules in the gateway's configuration.
# TYPE tavrix_gateway_modules gauge
tavrix_gateway_modules 2
# HELP tavrix_gateway_publish_delay_seconds From a frame's arrival to the MQTT publish of the new value it brought; values sent again are not counted.
# TYPE tavrix_gateway_publish_delay_seconds histogram
tavrix_gateway_publish_delay_seconds_bucket{le="0.0005"} 1
tavrix_gateway_publish_delay_seconds_bucket{le="0.001"} 1
tavrix_gateway_publish_delay_seconds_bucket{le="0.002"} 1
tavrix_gateway_publish_delay_seconds_bucket{le="0.005"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="0.01"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="0.02"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="0.05"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="0.1"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="0.5"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="1"} 2
tavrix_gateway_publish_delay_seconds_bucket{le="2.5"} 3
tavrix_gateway_publish_delay_seconds_bucket{le="5"} 3
tavrix_gateway_publish_delay_seconds_bucket{le="10"} 3
tavrix_gateway_publish_delay_seconds_bucket{le="30"} 3
tavrix_gateway_publish_delay_seconds_bucket{le="+Inf"} 4
tavrix_gateway_publish_delay_seconds_sum 47.0045
tavrix_gateway_publish_delay_seconds_count 4
)");
}

TEST(MetricsPageTest, AGatewayWithoutModulesHasEveryFamilyAndItsOwnSamples)
{
    const std::string page = metrics_page({});
    // No sample with a module label at all, while the lines below must still be there: the HELP
    // and TYPE lines do not depend on a module existing.
    EXPECT_EQ(page.find("{module="), std::string::npos) << page;
    // Each text ends in a newline so that the value is matched whole; without it
    // "tavrix_gateway_modules 0" would also match a value such as 0.5.
    for (const char* line : {"# TYPE tavrix_up gauge\n", "# TYPE tavrix_commands_total counter\n",
                             "tavrix_gateway_mqtt_connected 0\n", "tavrix_gateway_modules 0\n",
                             "tavrix_gateway_publish_delay_seconds_bucket{le=\"+Inf\"} 0\n",
                             "tavrix_gateway_publish_delay_seconds_sum 0\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line;
}

struct Counter {
    const char* name;
    std::string text;  // as the device sent it
    // A null pointer means the sample line must be missing altogether, not shown with a zero or an
    // empty value.
    const char* sample;  // nullptr: none
};

class PulsesTest : public ::testing::TestWithParam<Counter> {};

// A pulse count is a whole decimal number; any other text is shown on MQTT only.
TEST_P(PulsesTest, AreShownOnlyForADecimalCount)
{
    GatewayFigures figures;
    // The unreached module brings no other state into the page; its name is replaced because the
    // escaped one would only make the key below harder to read.
    figures.modules.push_back(unreached());
    figures.modules.back().name = "m";
    figures.modules.back().counters[1] = GetParam().text;
    const std::string page = metrics_page(figures);
    // Ends with the space before the value, so the value starts right at at + key.size().
    const std::string key = "tavrix_pulses_total{module=\"m\",channel=\"1\"} ";
    const std::size_t at = page.find(key);
    if (!GetParam().sample) {
        EXPECT_EQ(at, std::string::npos) << page;
        return;
    }
    // Must stop the test: with npos the sum at + key.size() would wrap round, and the next check
    // would read from an unrelated place in the page.
    ASSERT_NE(at, std::string::npos) << page;
    // Cuts out what lies between the key and the end of its line. The key is 44 characters long,
    // so for the value "0" the newline is at at + 45 and the length is 1.
    EXPECT_EQ(page.substr(at + key.size(), page.find('\n', at) - at - key.size()), GetParam().sample);
}

// "007" shown as 7 means the text is read as a number and written anew, not copied. The largest
// row is 2^64 - 1, and one more must drop the sample, not wrap or stick at the limit. The rejected
// rows are forms that strtoull would let through: it skips leading spaces, takes a sign, and stops
// at the first letter, keeping the digits before it.
INSTANTIATE_TEST_SUITE_P(
    Rows, PulsesTest,
    ::testing::Values(Counter{"zero", "0", "0"}, Counter{"leading_zeros", "007", "7"},
                      Counter{"largest", "18446744073709551615", "18446744073709551615"},
                      Counter{"one_past_the_largest", "18446744073709551616", nullptr}, Counter{"empty", "", nullptr},
                      Counter{"negative", "-1", nullptr}, Counter{"plus_sign", "+1", nullptr},
                      Counter{"leading_space", " 1", nullptr}, Counter{"trailing_letter", "1a", nullptr},
                      Counter{"hexadecimal", "0x10", nullptr}),
    [](const ::testing::TestParamInfo<Counter>& info) { return std::string(info.param.name); });

}  // namespace
