// The gateway through what happens to its broker and its configuration
// while it runs: a restart, a stall, a kill, a packet limit, a reload, each
// against Debian's mosquitto, with many modules on one simulator.

#include "gateway_fixture.h"
#include "process_stats.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One sample of a family on a metrics page: the values of its labels, in order.
struct Sample {
    std::vector<std::string> labels;
    double value = 0;
};

std::vector<Sample> samples(const std::string& page, const std::string& family)
{
    std::vector<Sample> found;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(family + "{", 0) != 0)
            continue;
        Sample sample;
        const std::size_t close = line.find('}');
        for (std::size_t at = line.find('"'); at < close; at = line.find('"', at + 1)) {
            const std::size_t end = line.find('"', at + 1);
            sample.labels.push_back(line.substr(at + 1, end - at - 1));
            at = end;
        }
        sample.value = std::stod(line.substr(close + 2));
        found.push_back(std::move(sample));
    }
    return found;
}

double total(const std::string& page, const std::string& family)
{
    double sum = 0;
    for (const Sample& sample : samples(page, family))
        sum += sample.value;
    return sum;
}

// A family's samples by their labels' values, joined with '/': "m0", "m0/1".
std::map<std::string, double> by_labels(const std::string& page, const std::string& family)
{
    std::map<std::string, double> found;
    for (const Sample& sample : samples(page, family)) {
        std::string key;
        for (const std::string& label : sample.labels)
            key += (key.empty() ? "" : "/") + label;
        found[key] = sample.value;
    }
    return found;
}

bool every_up(const std::string& page, std::size_t count)
{
    const std::vector<Sample> up = samples(page, "tavrix_up");
    return up.size() == count && std::all_of(up.begin(), up.end(), [](const Sample& s) { return s.value == 1; });
}

// Connected, nothing waiting and nothing in flight: the broker holds all the gateway has.
bool settled(const std::string& page)
{
    for (const char* line : {"\ntavrix_gateway_mqtt_connected 1\n", "\ntavrix_gateway_mqtt_waiting_messages 0\n",
                             "\ntavrix_gateway_mqtt_in_flight_messages 0\n"})
        if (page.find(line) == std::string::npos)
            return false;
    return true;
}

// The inputs and counters of every module as the gateway last read them, by topic.
std::map<std::string, std::string> newest_values(const std::string& page)
{
    std::map<std::string, std::string> values;
    for (const Sample& s : samples(page, "tavrix_input_active"))
        values["tavrix/" + s.labels.at(0) + "/input/" + s.labels.at(1)] = s.value == 1 ? "ON" : "OFF";
    for (const Sample& s : samples(page, "tavrix_pulses_total"))
        values["tavrix/" + s.labels.at(0) + "/counter/" + s.labels.at(1)] =
            std::to_string(static_cast<unsigned long long>(s.value));
    return values;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The module availabilities among `messages` that said offline.
std::vector<std::string> offline_modules(const std::vector<MqttProbe::Message>& messages)
{
    std::vector<std::string> found;
    for (const MqttProbe::Message& message : messages)
        if (message.payload == "offline" && message.topic != "tavrix/gateway/site-a/availability")
            found.push_back(message.topic);
    return found;
}

// A counter's values as one probe saw them, in order: never one below the one before.
std::vector<std::string> counters_going_back(const std::vector<MqttProbe::Message>& messages)
{
    std::vector<std::string> found;
    std::map<std::string, unsigned long long> last;
    for (const MqttProbe::Message& message : messages) {
        if (message.topic.find("/counter/") == std::string::npos)
            continue;
        const unsigned long long value = std::stoull(message.payload);
        if (const auto before = last.find(message.topic); before != last.end() && value < before->second)
            found.push_back(message.topic + ": " + std::to_string(before->second) + " then " + message.payload);
        last[message.topic] = value;
    }
    return found;
}

// A process stopped (SIGSTOP) until the end of a scope.
struct Stopped {
    explicit Stopped(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Stopped() { ::kill(pid, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    pid_t pid;
};

class TransitionsTest : public GatewayFixture {
protected:
    static std::string module(int i) { return "m" + std::to_string(i); }

    // Modules m0 to m<count - 1>, all on one simulator; `timing` as in ModuleEntry::extra.
    static std::vector<ModuleEntry> on_one(const SimulatorProcess& sim, int count, const std::string& timing = "")
    {
        std::vector<ModuleEntry> modules;
        for (int i = 0; i < count; ++i)
            modules.push_back({module(i), sim.port(), timing, timing.empty()});
        return modules;
    }

    // Waits until `condition` holds, looking every 20 ms: a page of a thousand
    // modules, or a thousand topics of a probe, are long to go through.
    template <typename Condition>
    static bool within(std::chrono::milliseconds timeout, Condition condition)
    {
        const auto deadline = Clock::now() + timeout;
        while (!condition()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    template <typename Condition>
    bool page_shows(std::chrono::milliseconds timeout, Condition condition) const
    {
        return within(timeout, [&] { return condition(metrics()); });
    }

    bool log_says(const std::string& text) const
    {
        return eventually([&] { return gateway_->log().find(text) != std::string::npos; }, 10s);
    }

    // What the outbox holds, for a message: the whole page of a thousand modules is too long.
    std::string outbox() const
    {
        return "waiting " + std::to_string(metric("tavrix_gateway_mqtt_waiting_messages")) + ", in flight " +
               std::to_string(metric("tavrix_gateway_mqtt_in_flight_messages"));
    }

    static bool all_online(const MqttProbe& probe, int count)
    {
        for (int i = 0; i < count; ++i)
            if (probe.last("tavrix/" + module(i) + "/availability") != "online")
                return false;
        return true;
    }

    long gateway_kib() const { return resident_kib(std::to_string(gateway_->pid())); }
};

TEST_F(TransitionsTest, AThousandModulesStayUpThroughABrokerRestartAHomeAssistantOnlineAndAReload)
{
    constexpr int count = 1000;
    SimulatorProcess sim({"--max-clients", std::to_string(count)});
    write_config(on_one(sim, count, "interval_ms = 1000\n"));
    start_gateway();
    ASSERT_TRUE(page_shows(60s, [&](const std::string& page) { return every_up(page, count) && settled(page); }))
        << gateway_->log();
    std::vector<MqttProbe::Message> seen;
    {
        MqttProbe probe(broker_.port(), {"tavrix/+/availability"});
        ASSERT_TRUE(within(10s, [&] { return all_online(probe, count); }));
        seen = probe.messages();
    }

    broker_.stop();  // nothing persists: the new one holds nothing
    ASSERT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 0"));
    // The gateway held back for the few milliseconds the new broker and a
    // probe take to start, so that the probe sees all it publishes again;
    // far too short for a module to miss a poll.
    std::unique_ptr<MqttProbe> subscribed;
    {
        const Stopped held(gateway_->pid());
        broker_.start();
        subscribed = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{"tavrix/+/availability"});
    }
    MqttProbe& probe = *subscribed;
    ASSERT_TRUE(within(30s, [&] { return all_online(probe, count); })) << gateway_->log();
    ASSERT_TRUE(page_shows(30s, settled)) << outbox();

    probe.publish("homeassistant/status", "online");
    ASSERT_TRUE(log_says("Home Assistant is online")) << gateway_->log();
    ASSERT_TRUE(page_shows(30s, settled)) << outbox();
    const double longest_turn = metric("tavrix_gateway_loop_longest_turn_seconds");

    gateway_->signal(SIGHUP);
    ASSERT_TRUE(log_says("configuration read again: 1000 modules")) << gateway_->log();
    ASSERT_TRUE(page_shows(30s, settled)) << outbox();

    const std::string page = metrics();
    EXPECT_TRUE(every_up(page, count));
    EXPECT_EQ(total(page, "tavrix_connections_lost_total"), 0) << gateway_->log();
    const std::vector<MqttProbe::Message> after = probe.messages();
    seen.insert(seen.end(), after.begin(), after.end());
    const std::vector<std::string> offline = offline_modules(seen);
    EXPECT_TRUE(offline.empty()) << offline.size() << " offline, the first " << offline.front();
    MqttProbe later(broker_.port(), {"tavrix/+/availability"});
    EXPECT_TRUE(within(10s, [&] { return all_online(later, count); }));
    RecordProperty("longest_turn_ms", static_cast<int>(longest_turn * 1000));
}

// Twenty modules whose inputs change at every poll.
class NewestValuesTest : public TransitionsTest {
protected:
    static constexpr int count = 20;
    static constexpr std::size_t topics = count * 4;  // two inputs and two counters each

    void SetUp() override
    {
        // A stopped simulator leaves each module's values where they were and
        // the module up: its poll waits a minute for the answer.
        write_config(on_one(sim_, count, "interval_ms = 50\ntimeout_ms = 60000\n"));
        start_gateway();
        ASSERT_TRUE(page_shows(20s, [&](const std::string& page) {
            return every_up(page, count) && page.find("\ntavrix_gateway_mqtt_connected 1\n") != std::string::npos;
        })) << gateway_->log();
    }

    // The broker holds every value as the gateway last read it, to a probe
    // subscribed through the transition (`through`) and to one that comes
    // afterwards. The simulator is frozen meanwhile, so that the values stay.
    void expect_newest_on_broker(const MqttProbe& through)
    {
        // Newer values have come through since the transition.
        const std::size_t seen = through.messages().size();
        ASSERT_TRUE(within(20s, [&] { return through.messages().size() >= seen + 2 * count; })) << gateway_->log();
        const Stopped frozen(sim_.pid());
        // Every module has since found its poll unanswered twice: any answer
        // that was on its way has been read.
        const std::map<std::string, double> skipped = by_labels(metrics(), "tavrix_polls_skipped_total");
        std::string page;
        ASSERT_TRUE(page_shows(10s, [&](const std::string& now) {
            page = now;
            for (const auto& [name, skips] : by_labels(now, "tavrix_polls_skipped_total"))
                if (skips < skipped.at(name) + 2)
                    return false;
            return settled(now);
        })) << page;
        const std::map<std::string, std::string> newest = newest_values(page);
        ASSERT_EQ(newest.size(), topics) << page;

        const auto holds_newest = [&](const MqttProbe& probe) {
            for (const auto& [topic, value] : newest)
                if (probe.last(topic) != value)
                    return false;
            return true;
        };
        EXPECT_TRUE(within(5s, [&] { return holds_newest(through); }));
        const std::vector<std::string> back = counters_going_back(through.messages());
        EXPECT_TRUE(back.empty()) << back.size() << " went back, the first " << back.front();
        // Subscribed last: once its retained message is in, so are those of the patterns before it.
        MqttProbe later(broker_.port(), {"tavrix/+/input/+", "tavrix/+/counter/+", "tavrix/gateway/site-a/availability"});
        ASSERT_TRUE(later.wait_for("tavrix/gateway/site-a/availability", "online"));
        for (const auto& [topic, value] : newest)
            EXPECT_EQ(later.last(topic), value) << topic;
    }

    // Resident memory of the gateway, at most, until `done` holds (looked at every 100 ms).
    template <typename Done>
    long most_kib_until(Done done)
    {
        long most = gateway_kib();
        while (!done()) {
            std::this_thread::sleep_for(100ms);
            most = std::max(most, gateway_kib());
        }
        return most;
    }

    SimulatorProcess sim_{{"--max-clients", std::to_string(count), "--wiggle", "50"}};
};

TEST_F(NewestValuesTest, AStalledBrokerCostsNoMemoryAndThenGetsEveryNewestValueInOrder)
{
    MqttProbe through(broker_.port(), {"tavrix/+/input/+", "tavrix/+/counter/+"});
    // A gateway at work for a while: the baseline is not that of its start.
    ASSERT_TRUE(within(20s, [&] { return through.messages().size() >= 50 * count; }));
    const long before = gateway_kib();
    const double pulses = total(metrics(), "tavrix_pulses_total");
    broker_.signal(SIGSTOP);
    // The stall itself: 20 s, within the keep-alive of 30 s, so that the
    // connection stands through it.
    const auto end = Clock::now() + 20s;
    std::size_t most_waiting = 0;
    const long most = most_kib_until([&] {
        most_waiting = std::max(most_waiting, static_cast<std::size_t>(metric("tavrix_gateway_mqtt_waiting_messages")));
        return Clock::now() >= end;
    });
    broker_.signal(SIGCONT);
    // The values went on changing, and waited as one message per topic at most.
    EXPECT_GT(total(metrics(), "tavrix_pulses_total"), pulses + 20 * count);
    EXPECT_LE(most_waiting, count * 13 + 1u);  // states, availability and discovery configs, the gateway's
    if (memory_is_measurable) {
        EXPECT_LE(most - before, 2048) << "from " << before << " KiB";
    }
    expect_newest_on_broker(through);
    EXPECT_EQ(occurrences(gateway_->log(), "MQTT: connected"), 1u) << gateway_->log();  // the connection stood
    RecordProperty("resident_growth_kib", static_cast<int>(most - before));
}

TEST_F(NewestValuesTest, AKilledBrokerCostsNoMemoryAndItsSuccessorGetsEveryNewestValueInOrder)
{
    {
        MqttProbe probe(broker_.port(), {"tavrix/+/counter/+"});
        ASSERT_TRUE(within(20s, [&] { return probe.messages().size() >= 20 * count; }));
    }
    const long before = gateway_kib();
    broker_.kill();
    ASSERT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 0"));
    // The outage: until every counter has gone on by 20, some 2 s of changes.
    const std::map<std::string, double> at_kill = by_labels(metrics(), "tavrix_pulses_total");
    const auto end = Clock::now() + 20s;
    const long most = most_kib_until([&] {
        const std::string page = metrics();
        for (const Sample& s : samples(page, "tavrix_pulses_total"))
            if (s.labels.at(1) == "0" && s.value < at_kill.at(s.labels.at(0) + "/0") + 20)
                return Clock::now() >= end;
        return true;
    });
    ASSERT_LT(Clock::now(), end) << "the counters did not go on";
    broker_.start();
    MqttProbe through(broker_.port(), {"tavrix/+/input/+", "tavrix/+/counter/+"});
    ASSERT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 1", 10s)) << gateway_->log();
    if (memory_is_measurable) {
        EXPECT_LE(most - before, 2048) << "from " << before << " KiB";
    }
    expect_newest_on_broker(through);
    RecordProperty("resident_growth_kib", static_cast<int>(most - before));
}

TEST_F(TransitionsTest, SigtermWhileTheBrokerIsStoppedEndsWithinASecondAndLeavesEveryEntityUnavailable)
{
    constexpr int count = 60;  // more offline messages than the 50 in flight
    SimulatorProcess sim({"--max-clients", std::to_string(count)});
    write_config(on_one(sim, count));
    start_gateway();
    ASSERT_TRUE(page_shows(20s, [&](const std::string& page) { return every_up(page, count) && settled(page); }))
        << gateway_->log();
    broker_.signal(SIGSTOP);
    const auto start = Clock::now();
    gateway_->signal(SIGTERM);
    const std::optional<int> status = gateway_->wait(1s);
    const auto took = Clock::now() - start;
    broker_.signal(SIGCONT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << gateway_->log();
    // As Home Assistant judges each entity, by both topics of its discovery
    // config (availability_mode all): unavailable when either is offline.
    MqttProbe probe(broker_.port(), {"tavrix/+/availability", "tavrix/gateway/site-a/availability"});
    const auto unavailable = [&](int i) {
        return probe.last("tavrix/gateway/site-a/availability") == "offline" ||
               probe.last("tavrix/" + module(i) + "/availability") == "offline";
    };
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < count; ++i)
            if (!unavailable(i))
                return false;
        return true;
    })) << probe.last("tavrix/gateway/site-a/availability").value_or("(none)");
    RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(TransitionsTest, ABrokerThatEndsEveryConnectionAtOnceIsAskedEverMoreRarelyAndItsCauseSaidOnce)
{
    broker_.stop();
    // A module's discovery configs are longer: the broker accepts the
    // connection and ends it at the first of them.
    broker_.start("max_packet_size 300\n");
    SimulatorProcess sim;
    write_config({{"alpha", sim.port(), ""}});
    start_gateway();
    std::vector<Clock::time_point> connects;  // when the broker logged each
    const auto look = [&] {
        for (std::size_t n = occurrences(broker_.log(), "New client connected"); connects.size() < n;)
            connects.push_back(Clock::now());
    };
    ASSERT_TRUE(eventually([&] {
        look();
        return !connects.empty();
    }));
    // The scenario itself: 20 s of it, looked at every 5 ms.
    while (Clock::now() < connects.front() + 20s) {
        std::this_thread::sleep_for(5ms);
        look();
    }
    // A pause of half a second each would make 40; a tenth of the outage
    // so far, once that is longer, makes some 25.
    EXPECT_LE(connects.size(), 30u);
    EXPECT_GE(connects.size(), 10u);
    for (std::size_t i = 1; i < connects.size(); ++i)
        EXPECT_GE(connects[i] - connects[i - 1], 400ms) << "before connect " << i;
    ASSERT_GE(connects.size(), 2u);
    EXPECT_GE(connects.back() - connects[connects.size() - 2], 1300ms);  // after an outage of more than 13 s
    EXPECT_EQ(occurrences(gateway_->log(), "MQTT: the broker at 127.0.0.1:" + std::to_string(broker_.port()) +
                                               " ended the connection right after accepting it (a packet limit or "
                                               "an access rule are the usual causes)"),
              1u)
        << gateway_->log();
    RecordProperty("connects_in_20_s", static_cast<int>(connects.size()));
}

// A reload that removes a module and changes the [mqtt] table at once.
struct ReloadCase {
    const char* name;
    std::string mqtt;             // lines of the new [mqtt] table
    bool other_port;              // the broker's second listener
    std::string discovery_after;  // the discovery prefix in force afterwards
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class RemovalTest : public TransitionsTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(RemovalTest, LeavesNoneOfTheRemovedModulesTopics)
{
    const ReloadCase& c = GetParam();
    const std::uint16_t other = free_port();
    broker_.stop();
    broker_.start("listener " + std::to_string(other) + " 127.0.0.1\n");
    SimulatorProcess sim;
    write_config(on_one(sim, 2));
    start_gateway();
    ASSERT_TRUE(page_shows(10s, [&](const std::string& page) { return every_up(page, 2) && settled(page); }))
        << gateway_->log();
    write_config(on_one(sim, 1), "", c.mqtt, c.other_port ? other : 0);
    gateway_->signal(SIGHUP);
    ASSERT_TRUE(log_says("configuration read again: 1 modules")) << gateway_->log();
    // After the move window, in which another gateway could have claimed it.
    ASSERT_TRUE(log_says("m1: no gateway serves it now; its topics are emptied")) << gateway_->log();
    ASSERT_TRUE(page_shows(10s, settled)) << gateway_->log();
    // Subscribed last: once its retained message is in, so are those of the patterns before it.
    MqttProbe later(broker_.port(), {"tavrix/m1/#", "homeassistant/#", "ha2/#", "tavrix/gateway/site-a/availability"});
    ASSERT_TRUE(later.wait_for("tavrix/gateway/site-a/availability", "online"));
    for (const MqttProbe::Message& message : later.messages())
        EXPECT_FALSE(message.topic.rfind("tavrix/m1/", 0) == 0 || message.topic.find("/tavrix_m1/") != std::string::npos)
            << message.topic << " " << message.payload;
    // The module that stays is there under the settings now in force.
    EXPECT_TRUE(eventually([&] { return later.last(c.discovery_after + "/switch/tavrix_m0/output_0/config").has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(Reloads, RemovalTest,
                         ::testing::Values(ReloadCase{"same_mqtt", "", false, "homeassistant"},
                                           ReloadCase{"another_discovery_prefix", "discovery_prefix = \"ha2\"\n",
                                                      false, "ha2"},
                                           ReloadCase{"the_brokers_other_port", "", true, "homeassistant"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
