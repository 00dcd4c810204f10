/*
 * Renders the gateway's figures as a Prometheus text page. The table of families pairs each
 * metric's head with a function that turns module or gateway figures into samples; metrics_page()
 * walks the table in order and write() passes each sample to MetricsText. PublishDelays::record()
 * sorts each delay into a bucket, and the histogram's function adds those buckets up when the page
 * is made.
 */
#include "gateway/metrics_page.h"

#include "gateway/metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <variant>

namespace tavrix::gateway {
namespace {

// One line of a family: a module's samples carry its name as the first label.
struct Sample {
    std::string_view suffix;  // of a histogram's lines: "_bucket", "_sum", "_count"
    std::string_view label;   // beside "module"; empty: none
    // Owned, unlike the views beside it, because a histogram bound is formatted in a local buffer
    // that is gone before the sample is written.
    std::string label_value;
    // Counters stay integers so that large ones print exactly: 9007199254740993 has no exact
    // double.
    std::variant<unsigned long long, double> value;
};
using Samples = std::vector<Sample>;

// Each row sets one of the two functions and leaves the other null; metrics_page() calls the one
// that is set.
struct Family {
    std::string_view name, type, help;
    void (*of_module)(const ModuleFigures&, Samples&);  // null: the gateway's own
    void (*of_gateway)(const GatewayFigures&, Samples&);
};

constexpr const char* channels[] = {"0", "1"};

unsigned long long flag(bool on) { return on ? 1 : 0; }

// The order here is the order on the page. The lambdas capture nothing, which lets them convert to
// plain function pointers.
const Family families[] = {
    {"tavrix_up", "gauge", "1 while the module answers, 0 while it does not.",
     [](const ModuleFigures& m, Samples& out) { out.push_back({"", "", "", flag(m.up)}); }, nullptr},
    {"tavrix_output_on", "gauge", "1 while the output is on, as the module reports it.",
     [](const ModuleFigures& m, Samples& out) {
         // A state that is not known has no sample, so that it cannot be mistaken for an output
         // that is off.
         for (int i = 0; i < 2; ++i)
             if (m.outputs[i])
                 out.push_back({"", "output", channels[i], flag(*m.outputs[i])});
     },
     nullptr},
    {"tavrix_input_active", "gauge", "1 while the input is active, as the module reports it.",
     [](const ModuleFigures& m, Samples& out) {
         for (int i = 0; i < 2; ++i)
             if (m.inputs[i])
                 out.push_back({"", "input", channels[i], flag(*m.inputs[i])});
     },
     nullptr},
    {"tavrix_pulses_total", "counter", "The module's pulse counter; a clear resets it to zero.",
     [](const ModuleFigures& m, Samples& out) {
         // A counter the device sent as anything but a decimal number has no sample.
         for (int i = 0; i < 2; ++i) {
             if (!m.counters[i])
                 continue;
             const std::string& value = *m.counters[i];
             unsigned long long number = 0;
             // The whole text must be used up: "12a" stops at the "a" and is dropped, as are an
             // empty text, "-1" and a number too large for the type, while "007" gives 7.
             const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
             if (error == std::errc() && end == value.data() + value.size())
                 out.push_back({"", "channel", channels[i], number});
         }
     },
     nullptr},
    {"tavrix_last_answer_timestamp_seconds", "gauge", "When the module last answered a whole poll.",
     [](const ModuleFigures& m, Samples& out) {
         // Without an answer there is no sample; a zero here would read as a time in 1970.
         if (m.last_answer)
             out.push_back({"", "", "", *m.last_answer});
     },
     nullptr},
    {"tavrix_polls_total", "counter", "Polls sent to the module.",
     [](const ModuleFigures& m, Samples& out) { out.push_back({"", "", "", m.polls}); }, nullptr},
    {"tavrix_missed_polls_total", "counter", "Polls left without a complete answer within the timeout.",
     [](const ModuleFigures& m, Samples& out) { out.push_back({"", "", "", m.missed_polls}); }, nullptr},
    {"tavrix_polls_skipped_total", "counter", "Polling ticks that found the previous poll, a late answer or a read-back still waiting.",
     [](const ModuleFigures& m, Samples& out) { out.push_back({"", "", "", m.skipped_polls}); }, nullptr},
    {"tavrix_connections_lost_total", "counter", "Times the module stopped answering after it had answered.",
     [](const ModuleFigures& m, Samples& out) { out.push_back({"", "", "", m.connections_lost}); }, nullptr},
    {"tavrix_commands_total", "counter",
     "Commands from MQTT: ok (the module reported the commanded state), failed, malformed (not sent).",
     [](const ModuleFigures& m, Samples& out) {
         // All three results are written even at zero, so each series exists before its first
         // command.
         out.push_back({"", "result", "ok", m.commands_ok});
         out.push_back({"", "result", "failed", m.commands_failed});
         out.push_back({"", "result", "malformed", m.commands_malformed});
     },
     nullptr},
    {"tavrix_gateway_mqtt_connected", "gauge", "1 while the gateway is connected to its MQTT broker.", nullptr,
     [](const GatewayFigures& g, Samples& out) { out.push_back({"", "", "", flag(g.mqtt_connected)}); }},
    {"tavrix_gateway_mqtt_waiting_messages", "gauge",
     "Messages waiting to go to the broker: the topics whose newest value has not gone yet, and the events.", nullptr,
     [](const GatewayFigures& g, Samples& out) { out.push_back({"", "", "", g.mqtt_waiting}); }},
    {"tavrix_gateway_mqtt_in_flight_messages", "gauge", "Messages sent to the broker and not yet acknowledged.",
     nullptr, [](const GatewayFigures& g, Samples& out) { out.push_back({"", "", "", g.mqtt_in_flight}); }},
    {"tavrix_gateway_mqtt_events_dropped_total", "counter",
     "Command errors not published because too many waited for the broker.", nullptr,
     [](const GatewayFigures& g, Samples& out) { out.push_back({"", "", "", g.mqtt_events_dropped}); }},
    {"tavrix_gateway_loop_longest_turn_seconds", "gauge",
     "The longest time the gateway's loop spent between two waits, within the last 30 to 60 seconds.", nullptr,
     [](const GatewayFigures& g, Samples& out) { out.push_back({"", "", "", g.loop_longest_turn}); }},
    {"tavrix_gateway_modules", "gauge", "Modules in the gateway's configuration.", nullptr,
     [](const GatewayFigures& g, Samples& out) {
         // The cast names the variant's integer type exactly, whatever type size_t is on the
         // platform.
         out.push_back({"", "", "", static_cast<unsigned long long>(g.modules.size())});
     }},
    {"tavrix_gateway_publish_delay_seconds", "histogram",
     "From a frame's arrival to the MQTT publish of the new value it brought; values sent again are not counted.",
     nullptr,
     [](const GatewayFigures& g, Samples& out) {
         // Stored counts are per bucket, but a Prometheus bucket includes all smaller ones: with
         // two bounds, counts of 3, 2 and 1 are written as 3, 5 and 6.
         unsigned long long cumulative = 0;
         for (std::size_t i = 0; i < PublishDelays::bounds.size(); ++i) {
             cumulative += g.delays.counts[i];
             char bound[32];
             // Six significant digits without trailing zeros, as in "0.005". Two bounds that
             // differ only beyond those digits would get the same label.
             std::snprintf(bound, sizeof bound, "%g", PublishDelays::bounds[i]);
             out.push_back({"_bucket", "le", bound, cumulative});
         }
         // counts has one slot more than bounds, for delays above the last bound. With it the
         // total is complete, and the format wants the same number for +Inf and _count.
         cumulative += g.delays.counts.back();
         out.push_back({"_bucket", "le", "+Inf", cumulative});
         out.push_back({"_sum", "", "", g.delays.sum});
         out.push_back({"_count", "", "", cumulative});
     }},
};

// A null module leaves out the module label. A module's output sample gets both labels, as in
// tavrix_output_on{module="a",output="0"}, which is the most the array holds.
void write(MetricsText& text, std::string_view family, const Sample& sample, const std::string* module)
{
    std::string name(family);
    name += sample.suffix;
    MetricsText::Label labels[2];
    std::size_t count = 0;
    if (module)
        labels[count++] = {"module", *module};
    if (!sample.label.empty())
        labels[count++] = {sample.label, sample.label_value};
    // The alternative held picks the overload of sample(), and with it how the number is printed.
    std::visit([&](auto value) { text.sample(name, {labels, count}, value); }, sample.value);
}

}  // namespace

void PublishDelays::record(double seconds)
{
    // lower_bound finds the first bound not below the delay, so a delay equal to a bound falls in
    // that bound's bucket, as "le" requires. With bounds 0.1 and 0.5, 0.1 goes to slot 0, 0.2 to
    // slot 1 and 0.7 to slot 2, the one past the bounds. The bounds must be in ascending order.
    ++counts[static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin())];
    sum += seconds;
}

std::string metrics_page(const GatewayFigures& figures)
{
    MetricsText text;
    Samples samples;
    // Families are the outer loop and modules the inner one, because the format wants all lines of
    // a family together under one head.
    for (const Family& family : families) {
        text.family(family.name, family.type, family.help);
        if (family.of_gateway) {
            // One vector serves every call, so it must be emptied before each or earlier samples
            // would be written again under another name.
            samples.clear();
            family.of_gateway(figures, samples);
            for (const Sample& sample : samples)
                write(text, family.name, sample, nullptr);
        }
        if (family.of_module)
            for (const ModuleFigures& module : figures.modules) {
                samples.clear();
                family.of_module(module, samples);
                for (const Sample& sample : samples)
                    write(text, family.name, sample, &module.name);
            }
    }
    return text.take();
}

}  // namespace tavrix::gateway
