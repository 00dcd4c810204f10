/*
 * Runs the gateway as a real process between an MQTT broker and simulated modules, and judges it
 * from outside: by the topics a probe receives, the metrics page, the log, the exit status and
 * what the devices themselves report. A typical test writes the configuration, starts the gateway,
 * waits for a state that shows it at work, then disturbs one side and waits for the effect. The
 * wait in the middle matters because start_gateway returns once the metrics port is in the log,
 * which says nothing yet about the broker or the modules. A configuration change takes a rewritten
 * file followed by SIGHUP, in that order.
 */
#include "gateway_fixture.h"
#include "loopback.h"
#include "loopback_client.h"
#include "prometheus_process.h"
#include "test_device.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <sstream>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The order is that of sims_: names[i] is the module served by sims_[i]. Tests rely on it when
// they ask a device directly, such as sims_[1] for "beta" and sims_[2] for "gamma".
const std::array<std::string, 3> names{"alpha", "beta", "gamma"};
// Holds the fixture's default gateway_name, so it must change together with it.
const std::string gateway_availability_topic = "tavrix/gateway/site-a/availability";

// Three simulated modules in one gateway.
class GatewayTest : public GatewayFixture {
protected:
    // The empty third field keeps fixture_timing at true, so each module is polled every 200 ms
    // with a timeout of 600 ms. Tests that need other timing change the returned copy before they
    // write it.
    std::vector<ModuleEntry> three() const
    {
        return {{names[0], sims_[0].port(), ""}, {names[1], sims_[1].port(), ""}, {names[2], sims_[2].port(), ""}};
    }

    // Returns before the modules are known to be online, so each test waits for the state it
    // depends on.
    void start_three()
    {
        write_config(three());
        start_gateway();
    }

    static std::string topic(const std::string& module, const std::string& rest) { return "tavrix/" + module + "/" + rest; }

    // Every state topic of a module, retained, as the simulator starts.
    static void expect_current(const MqttProbe& probe, const std::string& module)
    {
        // Only right while nobody has switched an output or pulsed an input, since it expects OFF
        // and 0. The checks are non-fatal, so one run reports each topic that is missing, not just
        // the first.
        EXPECT_TRUE(probe.wait_for(topic(module, "availability"), "online")) << module;
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(probe.wait_for(topic(module, "output/" + std::to_string(i)), "OFF")) << module;
            EXPECT_TRUE(probe.wait_for(topic(module, "input/" + std::to_string(i)), "OFF")) << module;
            EXPECT_TRUE(probe.wait_for(topic(module, "counter/" + std::to_string(i)), "0")) << module;
        }
    }

    // Members of the derived class are destroyed before those of the fixture, so the simulators go
    // while the gateway object still exists.
    SimulatorProcess sims_[3];
};

TEST_F(GatewayTest, ThreeModulesHaveRetainedStatesAndAvailabilityAndThirtyNeedNoMoreThreads)
{
    start_three();
    {
        // This probe is closed before the next one connects. By then each state has been
        // published, so the later probe can get them only from what the broker has stored.
        MqttProbe live(broker_.port(), {"tavrix/#"});
        for (const std::string& name : names)
            expect_current(live, name);
    }
    // A client that comes later gets the same from the broker's retained messages.
    MqttProbe later(broker_.port(), {"tavrix/#"});
    for (const std::string& name : names)
        expect_current(later, name);
    EXPECT_TRUE(later.wait_for(gateway_availability_topic, "online"));
    // A broker sets the retain flag on a stored message it hands to a new subscription, and clears
    // it when it forwards a fresh publish to an existing one. The flag therefore tells that the
    // availability was really stored.
    for (const MqttProbe::Message& message : later.messages())
        if (message.topic.find("/availability") != std::string::npos) {
            EXPECT_TRUE(message.retained) << message.topic;
        }
    // Ten times the modules, the same threads: none is a module's.
    const std::string tasks = "/proc/" + std::to_string(gateway_->pid()) + "/task";
    // Taken once the three modules are online, so their connections are already part of the count.
    // /proc has one entry in this directory for each thread of the process.
    const int threads = entries_in(tasks.c_str());
    std::vector<ModuleEntry> many;
    // The thirty modules share three simulators, ten connections on each: m0, m3, m6 and so on go
    // to sims_[0]. Only the names have to differ.
    for (int i = 0; i < 30; ++i)
        many.push_back({"m" + std::to_string(i), sims_[i % 3].port(), ""});
    write_config(many);
    gateway_->signal(SIGHUP);
    // The conditions are checked on one copy of the page, so they hold at the same moment. The
    // last one searches from the first tavrix_up series for a line ending in "} 0": a module that
    // is down gives a hit before the HELP line of tavrix_output_on, and the condition fails. With
    // no such line at all find returns npos, which is greater than any position, and it holds.
    ASSERT_TRUE(eventually([&] {
        const std::string page = metrics();
        return page.find("tavrix_gateway_modules 30\n") != std::string::npos &&
               page.find("tavrix_up{module=\"m29\"} 1\n") != std::string::npos &&
               // and no tavrix_up is 0
               page.find("} 0\n", page.find("tavrix_up{")) > page.find("# HELP tavrix_output_on");
    })) << metrics();
    EXPECT_EQ(entries_in(tasks.c_str()), threads);
}

TEST_F(GatewayTest, SetFromMqttSwitchesTheDeviceAndTheStateFollowsTheDevice)
{
    // The switch is checked from two sides: the state topic shows what the gateway believes, and
    // device_outputs asks the simulator through the command line tool, without passing through the
    // gateway.
    start_three();
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    // Waiting for the first state makes sure the gateway has read the module before it is told to
    // switch it.
    ASSERT_TRUE(probe.wait_for(topic("beta", "output/1"), "OFF"));
    probe.publish(topic("beta", "output/1/set"), "ON");
    ASSERT_TRUE(probe.wait_for(topic("beta", "output/1"), "ON"));
    EXPECT_EQ(device_outputs(sims_[1].port()), "output0=off output1=on\n");
    probe.publish(topic("beta", "output/1/set"), "OFF");
    ASSERT_TRUE(probe.wait_for(topic("beta", "output/1"), "OFF"));
    EXPECT_EQ(device_outputs(sims_[1].port()), "output0=off output1=off\n");
    // Two commands were sent, ON and OFF, and both count as ok.
    EXPECT_TRUE(metrics_have("tavrix_commands_total{module=\"beta\",result=\"ok\"} 2"));
}

TEST_F(GatewayTest, MalformedCommandsAreAnsweredOnTheErrorTopicAndNeverSent)
{
    start_three();
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    ASSERT_TRUE(probe.wait_for(topic("gamma", "availability"), "online"));
    // Three ways to be malformed: an output index past the last one, which is 1, a payload that is
    // neither ON nor OFF, and a channel that is not a number.
    probe.publish(topic("gamma", "output/2/set"), "ON");
    probe.publish(topic("gamma", "output/0/set"), "on please");
    probe.publish(topic("gamma", "counter/x/clear"), "");
    ASSERT_TRUE(metrics_have("tavrix_commands_total{module=\"gamma\",result=\"malformed\"} 3"));
    std::vector<std::string> errors;
    // messages() gives the whole history at each try, so the list is emptied first; otherwise the
    // same errors would be added again with each round. The exact count also makes a fourth error
    // fail the test.
    ASSERT_TRUE(eventually([&] {
        errors.clear();
        for (const MqttProbe::Message& message : probe.messages())
            if (message.topic == topic("gamma", "error"))
                errors.push_back(message.payload);
        return errors.size() == 3;
    })) << errors.size();
    // The checks by index rely on the errors arriving in the order in which the commands were
    // published.
    EXPECT_NE(errors[0].find("\"command\": \"output/2/set ON\""), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("\"error\": \"the payload must be ON or OFF"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("\"time\": \""), std::string::npos) << errors[2];
    // "on please" was aimed at output 0, so an output that is still off shows that the payload was
    // not taken loosely as ON.
    EXPECT_EQ(device_outputs(sims_[2].port()), "output0=off output1=off\n");
    EXPECT_TRUE(metrics_have("tavrix_commands_total{module=\"gamma\",result=\"ok\"} 0"));
}

TEST_F(GatewayTest, ACommandTheDeviceIgnoresEndsInTheErrorTopicAndThePasswordIsShownNowhere)
{
    // The simulator expects "right" while the password file holds another word, so the module
    // takes the connection but does not accept what the gateway asks.
    SimulatorProcess locked({}, [] { ::setenv("TAVRIX_PASSWORD", "right", 1); });
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the gateway starts and reads it.
    std::ofstream(directory_ + "/locked.password") << "hunter2-wrong\n";
    write_config({{"locked", locked.port(), "password_file = \"" + directory_ + "/locked.password\"\n"}});
    start_gateway();
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    ASSERT_TRUE(eventually([&] { return metrics().find("tavrix_polls_total{module=\"locked\"} 0\n") == std::string::npos; }));
    // Published after the gateway's subscriptions, so the command below is heard.
    ASSERT_TRUE(probe.wait_for(topic("locked", "availability"), "offline"));
    probe.publish(topic("locked", "output/0/set"), "ON");
    ASSERT_TRUE(eventually([&] { return probe.last(topic("locked", "error")).has_value(); }));
    const std::string error = *probe.last(topic("locked", "error"));
    EXPECT_NE(error.find("\"command\": \"output/0/set ON\""), std::string::npos) << error;
    // The 600 ms are the fixture's timeout_ms, written out here; a change there must be made here
    // too.
    EXPECT_NE(error.find("did not report output 0 ON within 600 ms"), std::string::npos) << error;
    EXPECT_EQ(probe.last(topic("locked", "availability")), "offline");
    // No output state was ever read, so none may be published: the topic has to be absent, not
    // OFF.
    EXPECT_FALSE(probe.last(topic("locked", "output/0")).has_value());
    // Searches for the first part of the password only, so that a shortened copy would be found as
    // well. The log, the MQTT messages and the metrics page are looked through in turn.
    EXPECT_EQ(gateway_->log().find("hunter2"), std::string::npos);
    for (const MqttProbe::Message& message : probe.messages())
        EXPECT_EQ(message.payload.find("hunter2"), std::string::npos) << message.topic;
    EXPECT_EQ(metrics().find("hunter2"), std::string::npos);
}

// A clear the module does not answer, judged by the counter read back, as
// tavrix-cli judges it: counter 0 stands at 5 before it.
struct ClearCase {
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    tavrix::device::Handling handling;
    // Changes the device's state when a command comes in; null where the case needs no such
    // change.
    std::function<void(tavrix::device::DeviceState&)> instead;
    std::string error;  // in the error topic's payload; empty: the clear is confirmed
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter interface separately because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class GatewayClearTest : public GatewayFixture, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(GatewayClearTest, IsJudgedByTheCounterReadBack)
{
    const ClearCase& c = GetParam();
    TestDevice device({"127.0.0.1", 0, "", 0});
    device.start();
    // The comma makes both calls one statement, so the loop repeats the pair. Each pair is one
    // change from off to on, and five of them bring counter 0 to 5 before the gateway first reads
    // it.
    for (int i = 0; i < 5; ++i)
        device.state().set_input(0, true), device.state().set_input(0, false);
    // Set before the gateway starts, so the handling is in place before the clear can arrive.
    device.set_commands(c.handling, c.instead);
    write_config({{"odd", device.port(), ""}});
    start_gateway();
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    // Published after the gateway's subscriptions, so the command below is heard.
    ASSERT_TRUE(probe.wait_for("tavrix/odd/counter/0", "5"));
    probe.publish("tavrix/odd/counter/0/clear", "");
    // The confirmed case ends in this branch: the counter reads 0, the command counts as ok and
    // the error topic stays without a message.
    if (c.error.empty()) {
        EXPECT_TRUE(probe.wait_for("tavrix/odd/counter/0", "0"));
        EXPECT_TRUE(metrics_have("tavrix_commands_total{module=\"odd\",result=\"ok\"} 1"));
        EXPECT_FALSE(probe.last("tavrix/odd/error").has_value());
        return;
    }
    // The optional may be dereferenced below only because this assertion leaves the test when no
    // error arrived.
    ASSERT_TRUE(eventually([&] { return probe.last("tavrix/odd/error").has_value(); }));
    const std::string error = *probe.last("tavrix/odd/error");
    EXPECT_NE(error.find("\"command\": \"counter/0/clear\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(metrics_have("tavrix_commands_total{module=\"odd\",result=\"failed\"} 1"));
}

// In the second case the clear is ignored and input 0 goes on instead, so the counter moves from 5
// to 6. A changed value alone is thus not taken as a clear. The backslashes in the raw string are
// literal: they match the quotes as they stand escaped inside the JSON payload.
INSTANTIATE_TEST_SUITE_P(
    Clears, GatewayClearTest,
    ::testing::Values(ClearCase{"carried_out_unanswered", tavrix::device::Handling::unanswered, nullptr, ""},
                      ClearCase{"ignored_while_counting_on", tavrix::device::Handling::ignored,
                                [](tavrix::device::DeviceState& state) { state.set_input(0, true); },
                                R"(showed no clear within 600 ms: counter 0 read \"5\" before the clear and \"6\" after it)"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the default polling: a module whose program stops while its connection
// stays up is offline within 10 s of its last whole answer.
TEST_F(GatewayTest, AStoppedModuleIsOfflineWithinTenSecondsAtTheDefaults)
{
    // With fixture_timing off and nothing in extra, alpha gets neither interval_ms nor timeout_ms
    // and runs on the gateway's defaults. The other two keep the fixture's timing.
    auto modules = three();
    modules[0].fixture_timing = false;
    write_config(modules);
    start_gateway();
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    ASSERT_TRUE(probe.wait_for(topic("alpha", "availability"), "online"));
    ASSERT_TRUE(metrics_have("tavrix_up{module=\"alpha\"} 1"));
    ::kill(sims_[0].pid(), SIGSTOP);
    // The wait allows more than the 10 s under test, so that a late change is still seen and
    // measured below rather than ending here as a plain timeout.
    ASSERT_TRUE(probe.wait_for(topic("alpha", "availability"), "offline", 12s));
    // The metric is a Unix time, so the wall clock is needed here and not the steady one. The
    // moment is taken after the message has reached the probe, so the measured span includes that
    // delivery.
    const auto offline = std::chrono::system_clock::now();
    const std::string page = metrics();
    const std::string name = "tavrix_last_answer_timestamp_seconds{module=\"alpha\"} ";
    const std::size_t at = page.find(name);
    ASSERT_NE(at, std::string::npos) << page;
    // stod stops at the end of the number, so the rest of the page after it does no harm.
    const double last_answer = std::stod(page.substr(at + name.size()));
    const double after = std::chrono::duration<double>(offline.time_since_epoch()).count() - last_answer;
    EXPECT_LE(after, 10.0) << gateway_->log();
    RecordProperty("offline_after_the_last_answer_ms", static_cast<int>(after * 1000));
    // The short timeout demands that the page already agrees with the topic, not that it catches
    // up later.
    EXPECT_TRUE(metrics_have("tavrix_up{module=\"alpha\"} 0", 50ms));
    EXPECT_EQ(probe.last(topic("beta", "availability")), "online");
    ::kill(sims_[0].pid(), SIGCONT);
    EXPECT_TRUE(probe.wait_for(topic("alpha", "availability"), "online")) << gateway_->log();
    EXPECT_TRUE(metrics_have("tavrix_up{module=\"alpha\"} 1"));
    // One loss in all: the module came back on a second connection and has kept it.
    EXPECT_TRUE(metrics_have("tavrix_connections_lost_total{module=\"alpha\"} 1"));
}

TEST_F(GatewayTest, AKilledGatewayIsOfflineByItsLastWill)
{
    start_three();
    MqttProbe probe(broker_.port(), {gateway_availability_topic});
    ASSERT_TRUE(probe.wait_for(gateway_availability_topic, "online"));
    // SIGKILL cannot be caught, so the gateway has no chance to publish anything. The "offline"
    // can come only from the broker, which sends the will it was given at the connect.
    gateway_->signal(SIGKILL);
    EXPECT_TRUE(probe.wait_for(gateway_availability_topic, "offline"));
}

TEST_F(GatewayTest, SigtermPublishesEverythingOfflineAndExitsWithinASecond)
{
    start_three();
    // The + stands for exactly one level: it matches tavrix/alpha/availability but not
    // tavrix/gateway/site-a/availability, which has one level more and needs its own subscription.
    MqttProbe probe(broker_.port(), {"tavrix/+/availability", gateway_availability_topic});
    for (const std::string& name : names)
        ASSERT_TRUE(probe.wait_for(topic(name, "availability"), "online"));
    gateway_->signal(SIGTERM);
    const std::optional<int> status = gateway_->wait(1s);
    ASSERT_TRUE(status.has_value());
    // Exit code 0 tells a handled signal from the default action of SIGTERM, which would end the
    // process by the signal and make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << gateway_->log();
    for (const std::string& name : names)
        EXPECT_TRUE(probe.wait_for(topic(name, "availability"), "offline")) << name;
    EXPECT_TRUE(probe.wait_for(gateway_availability_topic, "offline"));
}

TEST_F(GatewayTest, SigtermEndsTheGatewayWithinASecondWhileTheBrokersAddressTakesNoConnection)
{
    SilentListener silent;
    // Without a module the broker is the only peer the gateway tries to reach, so nothing else can
    // delay its end.
    std::ofstream(config_path()) << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << silent.port()
                                 << "\n\n[prometheus]\nlisten = \"127.0.0.1:0\"\n";
    // The helper waits for the metrics address in the log, so this also requires the page to come
    // up without a broker connection.
    start_gateway();
    gateway_->signal(SIGTERM);
    const std::optional<int> status = gateway_->wait(1s);
    ASSERT_TRUE(status.has_value()) << "still waiting for the broker's connect";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << gateway_->log();
}

TEST_F(GatewayTest, ARestartedBrokerGetsEveryStateAgain)
{
    start_three();
    {
        MqttProbe probe(broker_.port(), {"tavrix/#"});
        for (const std::string& name : names)
            ASSERT_TRUE(probe.wait_for(topic(name, "availability"), "online"));
    }
    broker_.stop();  // nothing persists: its retained messages go with it
    // The loss must be seen before the broker comes back. Otherwise the wait for 1 below could be
    // met by the old connection, before the gateway had noticed anything.
    ASSERT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 0"));
    // The gateway's file is not rewritten, so it reconnects only if the broker listens on the same
    // port as before.
    broker_.start();
    ASSERT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 1", 10s));
    // A new probe, which sees only what the restarted broker has been given since.
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    for (const std::string& name : names)
        expect_current(probe, name);
    EXPECT_TRUE(probe.wait_for(gateway_availability_topic, "online"));
}

TEST_F(GatewayTest, DiscoveryConfigsAreWhatHomeAssistantNeedsAndComeAgainWhenItIsOnline)
{
    start_three();
    MqttProbe probe(broker_.port(), {"homeassistant/#", "tavrix/#"});
    // Collects from the whole history, so a config published twice is counted twice; the republish
    // at the end is recognised by that. rfind with position 0 tests for a prefix.
    const auto configs = [&] {
        std::vector<MqttProbe::Message> found;
        for (const MqttProbe::Message& message : probe.messages())
            if (message.topic.rfind("homeassistant/", 0) == 0 && message.topic.find("/config") != std::string::npos)
                found.push_back(message);
        return found;
    };
    // Three modules with two outputs, two inputs and two counters each make 18 configs.
    ASSERT_TRUE(eventually([&] { return configs().size() >= 18; }));
    for (const std::string& name : names)
        ASSERT_TRUE(probe.wait_for(topic(name, "availability"), "online"));
    for (const MqttProbe::Message& message : configs()) {
        const std::string& c = message.payload;
        const bool output = message.topic.rfind("homeassistant/switch/tavrix_", 0) == 0;
        const bool input = message.topic.rfind("homeassistant/binary_sensor/tavrix_", 0) == 0;
        const bool counter = message.topic.rfind("homeassistant/sensor/tavrix_", 0) == 0;
        EXPECT_TRUE(output || input || counter) << message.topic;
        for (const char* key : {"\"unique_id\": ", "\"name\": ", "\"device\": {\"identifiers\": ",
                                "\"availability_mode\": \"all\"", "\"topic\": \"tavrix/gateway/site-a/availability\""})
            EXPECT_NE(c.find(key), std::string::npos) << key << " in " << c;
        // Comparing two booleans checks both directions: the key must be there for a counter and
        // must be missing for an output or an input. The next line does the same for command_topic
        // and outputs.
        EXPECT_EQ(c.find("\"state_class\": \"total_increasing\"") != std::string::npos, counter) << c;
        EXPECT_EQ(c.find("\"command_topic\": ") != std::string::npos, output) << c;
        const std::string key = "\"state_topic\": \"";
        const std::size_t at = c.find(key);
        ASSERT_NE(at, std::string::npos) << c;
        // Cuts out the text between the quotes: "state_topic": "tavrix/alpha/output/0" gives
        // tavrix/alpha/output/0.
        const std::string state = c.substr(at + key.size(), c.find('"', at + key.size()) - at - key.size());
        // The state topic has a value, and sits below the module's availability topic named beside it.
        EXPECT_TRUE(probe.last(state).has_value()) << state;
        // Position 7 is just past "tavrix/", so the slash found is the one after the module's
        // name: tavrix/alpha/output/0 becomes tavrix/alpha/availability.
        const std::string module_availability = state.substr(0, state.find('/', 7)) + "/availability";
        EXPECT_NE(c.find("\"topic\": \"" + module_availability + "\""), std::string::npos) << c;
        if (output) {
            EXPECT_NE(c.find("\"command_topic\": \"" + state + "/set\""), std::string::npos) << c;
        }
        // Home Assistant takes the entity id from default_entity_id, which names the domain the config is under;
        // object_id it no longer reads.
        const std::string unique_key = "\"unique_id\": \"";
        ASSERT_NE(c.find(unique_key), std::string::npos) << c;
        const std::size_t unique_at = c.find(unique_key) + unique_key.size();
        const std::string unique_id = c.substr(unique_at, c.find('"', unique_at) - unique_at);
        // The domain is the second level of the topic: homeassistant/switch/tavrix_alpha/... gives
        // "switch".
        const std::size_t domain_at = std::string_view("homeassistant/").size();
        const std::string domain = message.topic.substr(domain_at, message.topic.find('/', domain_at) - domain_at);
        EXPECT_NE(c.find("\"default_entity_id\": \"" + domain + "." + unique_id + "\""), std::string::npos) << c;
        EXPECT_EQ(c.find("object_id"), std::string::npos) << c;
    }
    // A count of 18 messages could hide one config sent twice and another never sent; 18 different
    // topics cannot.
    std::set<std::string> unique;
    for (const MqttProbe::Message& message : configs())
        unique.insert(message.topic);
    EXPECT_EQ(unique.size(), 18u);
    // Every state has gone: the delays observed so far are all there will be
    // (the simulators' values stand still).
    for (const std::string& name : names)
        expect_current(probe, name);
    const std::string delays = "tavrix_gateway_publish_delay_seconds_count";
    const double observed = metric(delays);
    EXPECT_GE(observed, 18) << "the states' first values";
    // Counted before the publish, since the new configs are recognised only by the longer history.
    // The probe also receives its own status message, which the filter for "/config" leaves out.
    const std::size_t before = configs().size();
    probe.publish("homeassistant/status", "online");
    EXPECT_TRUE(eventually([&] { return configs().size() >= before + 18; }));
    EXPECT_EQ(metric(delays), observed) << "a republish is no new value: its delay is not observed";
}

// Whatever another client sends is logged escaped and cut, and the lines it
// causes are kept to a rate, with a count of what was left out.
TEST_F(GatewayTest, WhatOthersSendIsLoggedEscapedAndAFloodOfCommandsInBoundedLinesWithACount)
{
    start_three();
    MqttProbe probe(broker_.port(), {"tavrix/#"});
    // The gateway's own name must be on the topic first, so that the message below is a change
    // made by somebody else.
    ASSERT_TRUE(probe.wait_for(topic("beta", "gateway"), "site-a"));
    // The newline tries to start a log line of its own, the byte \xff is not valid UTF-8, and the
    // 300 letters go past the length the log keeps.
    probe.publish(topic("beta", "gateway"), "other\nerror: a forged line \xff" + std::string(300, 'x'));
    ASSERT_TRUE(eventually([&] { return gateway_->log().find("the broker names gateway") != std::string::npos; }))
        << gateway_->log();
    const std::string log = gateway_->log();
    EXPECT_EQ(log.find("\nerror: a forged line"), std::string::npos) << log;
    // The cut is at 200 bytes of the payload, counted before escaping. The text up to and
    // including \xff is 28 bytes, so 172 letters x remain, followed by the closing quote and the
    // dots.
    const std::string escaped = "\"other\\nerror: a forged line \\u00ff" + std::string(200 - 28, 'x') + "\"...";
    EXPECT_NE(log.find(escaped), std::string::npos) << log;

    constexpr int commands = 2000;
    // The index runs through 0, 1 and 2, and output 2 does not exist, so every third command is
    // malformed: 2000 / 3 = 666 of them. The payload alternates between OFF and ON.
    for (int i = 0; i < commands; ++i)
        probe.publish(topic("beta", "output/" + std::to_string(i % 3) + "/set"), i % 2 ? "ON" : "OFF");
    ASSERT_TRUE(eventually([&] { return gateway_->log().find("left out of the log)") != std::string::npos; }, 10s))
        << gateway_->log();
    // The metric has the full number although the log does not: lines are left out, commands are
    // still counted.
    ASSERT_TRUE(metrics_have("tavrix_commands_total{module=\"beta\",result=\"malformed\"} " +
                                 std::to_string(commands / 3),
                             10s));
    std::size_t lines = 0;
    std::istringstream flood(gateway_->log());
    for (std::string line; std::getline(flood, line);)
        lines += line.find("beta: ") != std::string::npos;
    EXPECT_LT(lines, 200u) << "of " << commands << " commands, each one or two lines";
}

TEST_F(GatewayTest, PrometheusScrapesTheGatewayAndFindsEveryModuleUp)
{
    start_three();
    // Needs the port that start_gateway read from the log, so it can be created only after the
    // gateway has started.
    PrometheusProcess prometheus(directory_, metrics_port_);
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] {
            // The comparison in the query filters: a series whose value is not 1 is missing from
            // the answer, so finding the module's label is proof enough that it is up. The long
            // timeout leaves room for Prometheus to start and scrape first.
            answer = prometheus.query("tavrix_up == 1");
            for (const std::string& name : names)
                if (answer.find("\"module\":\"" + name + "\"") == std::string::npos)
                    return false;
            return true;
        },
        30s))
        << answer;
}

TEST_F(GatewayTest, PromtoolFindsTheMetricsPageClean)
{
    start_three();
    // Waits for a module that has been read, so that the page checked has its output and counter
    // series too.
    ASSERT_TRUE(metrics_have("tavrix_up{module=\"gamma\"} 1"));
    const std::string page = directory_ + "/metrics.txt";
    std::ofstream(page) << metrics();
    const std::string command = std::string(TAVRIX_PROMTOOL_PATH) + " check metrics < " + page + " > " + directory_ +
                                "/promtool.log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream log(directory_ + "/promtool.log");
    std::stringstream text;
    text << log.rdbuf();
    // promtool reports style problems as text, so the empty output is asked for besides the exit
    // code.
    EXPECT_EQ(text.str(), "") << text.str();
    // A page with hardly anything on it could pass the tool as well, so these series must be
    // found. The last two are given without a value or a line end and match as prefixes.
    for (const char* absent : {"tavrix_output_on{module=\"gamma\",output=\"0\"} 0", "tavrix_pulses_total{module=\"gamma\",channel=\"1\"} 0",
                               "tavrix_polls_total{module=\"gamma\"}", "tavrix_gateway_modules 3"})
        EXPECT_NE(metrics().find(absent), std::string::npos) << absent;
}

// Forty clients on one address, each sending a request a byte at a time and
// never ending it, hold a few of the page's connections, not the page: a
// scrape from another address is answered at once while they trickle.
TEST_F(GatewayTest, SlowClientsFromOneAddressDoNotHoldTheMetricsPageFromAnother)
{
    start_three();
    ASSERT_TRUE(metrics_have("tavrix_up{module=\"gamma\"} 1"));
    // Closes the sockets also when an assertion leaves the test early. It is declared before the
    // thread, and locals are destroyed in reverse order, so the thread is stopped and joined
    // before the sockets it writes to are closed.
    struct Sockets {
        std::vector<int> fds;
        ~Sockets()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } slow;
    for (int i = 0; i < 40; ++i) {
        slow.fds.push_back(connect_loopback(metrics_port_));
        ASSERT_NE(slow.fds.back(), -1);
    }
    // Written by the trickling thread and read by the test, hence atomic.
    std::atomic<int> rounds{0};
    std::jthread trickle([&](std::stop_token stop) {
        // A header that never ends: the request is never whole.
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        // Each round sends the same single byte to all forty sockets. After the prepared text it
        // goes on with x, which only makes the last header's value longer.
        for (std::size_t at = 0; !stop.stop_requested(); ++at) {
            const char byte = at < request.size() ? request[at] : 'x';
            // The gateway may have closed some of these connections. MSG_NOSIGNAL turns a write to
            // such a socket into an error, which is ignored, instead of a SIGPIPE that would end
            // the test process.
            for (int fd : slow.fds)
                ::send(fd, &byte, 1, MSG_NOSIGNAL);
            ++rounds;
            std::this_thread::sleep_for(200ms);
        }
    });
    // After three rounds every client has started its request, so the scrape below meets them in
    // the middle of it.
    ASSERT_TRUE(eventually([&] { return rounds >= 3; }));
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer answer = http_get(metrics_port_, "/metrics", "127.0.0.2");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\ntavrix_up{module=\"gamma\"} 1\n"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\ntavrix_gateway_modules 3\n"), std::string::npos) << answer.body;
    EXPECT_LT(took, 2s);
    // Still trickling: some of the forty are open and unanswered.
    int open = 0;
    for (int fd : slow.fds) {
        char byte;
        // Looks without waiting and without taking data out. A result below 0 with EAGAIN means
        // open and nothing to read; 0 means the gateway closed it, and 1 means it sent an answer.
        // errno is looked at only after a failed call.
        open += ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // If none were still held, the quick scrape would show nothing about slow clients.
    EXPECT_GT(open, 0);
    RecordProperty("slow_clients_held", open);
}

TEST_F(GatewayTest, SighupStartsAnAddedModuleStopsARemovedOneAndKeepsRunningOnABrokenFile)
{
    start_three();
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    for (const std::string& name : names)
        ASSERT_TRUE(probe.wait_for(topic(name, "availability"), "online"));
    SimulatorProcess added;
    // One module goes and one comes, so the total stays at 3. The count alone would not show the
    // change, which is why delta and gamma are also looked for by name.
    std::vector<ModuleEntry> next = three();
    next.pop_back();  // gamma goes
    next.push_back({"delta", added.port(), ""});
    write_config(next);
    gateway_->signal(SIGHUP);
    EXPECT_TRUE(probe.wait_for(topic("delta", "availability"), "online"));
    // An empty retained payload is how MQTT deletes a stored message. The states and the discovery
    // config must all be cleared this way, or later clients would still find gamma.
    EXPECT_TRUE(probe.wait_for(topic("gamma", "availability"), ""));
    EXPECT_TRUE(probe.wait_for(topic("gamma", "output/0"), ""));
    EXPECT_TRUE(probe.wait_for("homeassistant/switch/tavrix_gamma/output_0/config", ""));
    EXPECT_TRUE(metrics_have("tavrix_gateway_modules 3"));
    EXPECT_EQ(metrics().find("module=\"gamma\""), std::string::npos);
    // The others went on: alpha was not stopped.
    EXPECT_EQ(probe.last(topic("alpha", "availability")), "online");
    // With no connection lost and no "changed" line in the log, alpha was kept over the reload and
    // not stopped and started again.
    EXPECT_TRUE(metrics_have("tavrix_connections_lost_total{module=\"alpha\"} 0"));
    EXPECT_NE(gateway_->log().find("gamma: removed"), std::string::npos);
    EXPECT_EQ(gateway_->log().find("alpha: changed"), std::string::npos);

    // The unknown key is on the sixth line of the text, which the message must name. The file also
    // leaves out the running modules, so if it were applied in part, delta would be gone from the
    // page.
    std::ofstream(config_path()) << "[mqtt]\nport = 1883\n[[module]]\nname = \"x\"\nhost = \"127.0.0.1\"\nbogus = 1\n";
    gateway_->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return gateway_->log().find(config_path() + ":6: module[0].bogus: unknown key; the running configuration stays") !=
               std::string::npos;
    })) << gateway_->log();
    EXPECT_TRUE(metrics_have("tavrix_up{module=\"delta\"} 1"));
    EXPECT_EQ(probe.last(topic("alpha", "availability")), "online");
    // A wait of 0 ms only asks: no status means the process is still running.
    EXPECT_TRUE(gateway_->wait(0ms) == std::nullopt);
}

// The answer rules on loopback, each case as long as its scenario needs.

TEST_F(GatewayTest, AModuleAnsweringEveryPollAtThreeSecondsWithTheDefaultTimeoutIsNeverLost)
{
    // Sets the interval but no timeout, so the gateway's default timeout is the one under test.
    write_config({{"alpha", sims_[0].port(), "interval_ms = 3000\n", false}});
    start_gateway();
    // This wait is the scenario itself: six polls, the first at the connect,
    // then one every 3 s, some 15 s in all.
    ASSERT_TRUE(metric_reaches("tavrix_polls_total{module=\"alpha\"}", 6, 25s)) << metrics();
    // metric gives -1 for a series that is not on the page, so a comparison with 0 also proves
    // that the series exists.
    EXPECT_EQ(metric("tavrix_connections_lost_total{module=\"alpha\"}"), 0) << gateway_->log();
    EXPECT_EQ(metric("tavrix_missed_polls_total{module=\"alpha\"}"), 0);
    EXPECT_EQ(metric("tavrix_up{module=\"alpha\"}"), 1);
    RecordProperty("skipped_polls", static_cast<int>(metric("tavrix_polls_skipped_total{module=\"alpha\"}")));
}

TEST_F(GatewayTest, OneDroppedAnswerAtFiftyMillisecondsCostsAtMostTwoMissedPollsAndNoReconnect)
{
    TestDevice device;
    device.start();
    write_config({{"alpha", device.port(), "interval_ms = 50\n", false}});
    start_gateway();
    ASSERT_TRUE(metric_reaches("tavrix_up{module=\"alpha\"}", 1, 5s)) << gateway_->log();
    // Called only after the module is up, so the lost answer belongs to the running polling and
    // not to the start of the connection.
    device.drop_answers(1);
    ASSERT_TRUE(metric_reaches("tavrix_missed_polls_total{module=\"alpha\"}", 1, 10s)) << metrics();
    // Polling goes on past the miss, and is answered.
    const double polls = metric("tavrix_polls_total{module=\"alpha\"}");
    // Twenty more polls take about one second at 50 ms, long enough for a delayed reconnect or
    // further misses to show in the checks below.
    ASSERT_TRUE(metric_reaches("tavrix_polls_total{module=\"alpha\"}", polls + 20, 5s)) << metrics();
    EXPECT_LE(metric("tavrix_missed_polls_total{module=\"alpha\"}"), 2);
    EXPECT_EQ(metric("tavrix_connections_lost_total{module=\"alpha\"}"), 0) << gateway_->log();
    EXPECT_EQ(metric("tavrix_up{module=\"alpha\"}"), 1);
    // Counted by the device itself, so a reconnect would show here even if the gateway's own
    // metric missed it.
    EXPECT_EQ(device.connections(), 1u);
    RecordProperty("missed_polls", static_cast<int>(metric("tavrix_missed_polls_total{module=\"alpha\"}")));
    RecordProperty("skipped_polls", static_cast<int>(metric("tavrix_polls_skipped_total{module=\"alpha\"}")));
}

TEST_F(GatewayTest, AtTwentySecondsEveryModuleIsAnsweredWithinTwoSecondsOfTheStart)
{
    std::vector<ModuleEntry> modules = three();
    for (ModuleEntry& module : modules) {
        // With 20 s between polls, an answer within 2 s can come only from a poll made right at
        // the connect.
        module.extra = "interval_ms = 20000\n";
        module.fixture_timing = false;
    }
    write_config(modules);
    // Taken before the process is started, so its startup is part of the 2 s.
    const auto start = std::chrono::steady_clock::now();
    start_gateway();
    // The modules share one deadline: each wait gets what is left of the 2 s. If nothing is left,
    // metric_reaches still looks once before it gives up.
    for (const std::string& name : names)
        EXPECT_TRUE(metric_reaches("tavrix_up{module=\"" + name + "\"}", 1,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       start + 2s - std::chrono::steady_clock::now())))
            << name << "\n" << gateway_->log();
    RecordProperty("answered_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - start)
                                                              .count()));
}

}  // namespace
