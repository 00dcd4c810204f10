// Several gateways on one broker and one prefix, as a plant with a gateway
// per site runs them: each answers for its own modules only, and a module
// moved from one to the other ends published by its new gateway.

#include "broker_process.h"
#include "child_process.h"
#include "eventually.h"
#include "mqtt_probe.h"
#include "simulator_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string make_directory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-sites-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp");
    return pattern;
}

class SitesTest : public ::testing::Test {
protected:
    struct Site {
        std::string name;
        std::unique_ptr<ChildProcess> process;
    };

    SitesTest() : directory_(make_directory()), broker_(directory_) {}
    ~SitesTest() override
    {
        sites_.clear();
        std::filesystem::remove_all(directory_);
    }

    std::string config_path(const std::string& site) const { return directory_ + "/" + site + ".toml"; }

    // `mqtt`: more lines of the [mqtt] table; `port`: 0 for the broker's.
    void write_config(const std::string& site, const std::vector<std::string>& modules, std::string name = "",
                      const std::string& mqtt = "", std::uint16_t port = 0) const
    {
        std::ofstream file(config_path(site));
        file << "[gateway]\nname = \"" << (name.empty() ? site : name) << "\"\n\n[mqtt]\nhost = \"127.0.0.1\"\nport = "
             << (port ? port : broker_.port()) << "\n" << mqtt;
        for (const std::string& module : modules)
            file << "\n[[module]]\nname = \"" << module << "\"\nhost = \"127.0.0.1\"\nport = " << device_.port()
                 << "\ninterval_ms = 200\n";
    }

    void start(const std::string& site, const std::vector<std::string>& modules, const std::string& name = "")
    {
        write_config(site, modules, name);
        sites_[site].process = std::make_unique<ChildProcess>(
            std::vector<std::string>{TAVRIX_GATEWAY_PATH, "-c", config_path(site)}, directory_ + "/" + site + ".log");
    }

    // A new file, read by SIGHUP; true once the gateway says it read it.
    bool reload(const std::string& site, const std::vector<std::string>& modules, const std::string& name = "",
                const std::string& mqtt = "", std::uint16_t port = 0)
    {
        ChildProcess& process = *sites_.at(site).process;
        const std::size_t before = count(process.log(), "configuration read again");
        write_config(site, modules, name, mqtt, port);
        process.signal(SIGHUP);
        return eventually([&] { return count(process.log(), "configuration read again") > before; });
    }

    std::string log(const std::string& site) const { return sites_.at(site).process->log(); }
    bool log_says(const std::string& site, const std::string& text, std::chrono::milliseconds timeout = 10s) const
    {
        return eventually([&] { return log(site).find(text) != std::string::npos; }, timeout);
    }

    // The retained topics holding any of `marks` that a client subscribing
    // now is sent; `fence`, retained "online", is subscribed last and waited for.
    static std::vector<std::string> left_of(std::uint16_t port, std::vector<std::string> patterns,
                                            const std::string& fence, const std::vector<std::string>& marks)
    {
        patterns.push_back(fence);
        MqttProbe later(port, patterns);
        if (!later.wait_for(fence, "online"))
            return {"(" + fence + " is not online)"};
        std::vector<std::string> left;
        for (const MqttProbe::Message& message : later.messages())
            for (const std::string& mark : marks)
                if (message.topic.find(mark) != std::string::npos) {
                    left.push_back(message.topic + " " + message.payload);
                    break;
                }
        return left;
    }

    static std::size_t count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // As Home Assistant judges an entity of the module (availability mode
    // "all"): available only while every topic its discovery config lists
    // holds "online".
    static bool available(const MqttProbe& probe, const std::string& module)
    {
        const auto config = probe.last("homeassistant/switch/tavrix_" + module + "/output_0/config");
        if (!config || config->empty())
            return false;
        const std::string opening = "{\"topic\": \"";
        bool any = false;
        for (std::size_t at = config->find(opening); at != std::string::npos; at = config->find(opening, at)) {
            at += opening.size();
            const std::size_t end = config->find('"', at);
            any = true;
            if (probe.last(config->substr(at, end - at)) != "online")
                return false;
        }
        return any;
    }

    std::string directory_;
    BrokerProcess broker_;
    SimulatorProcess device_;
    std::map<std::string, Site> sites_;
};

TEST_F(SitesTest, KillingOneGatewayMakesOnlyItsOwnModulesUnavailable)
{
    start("north", {"pump", "valve"});
    start("south", {"fan"});
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "pump") && available(probe, "valve") && available(probe, "fan"); }))
        << sites_["north"].process->log() << sites_["south"].process->log();
    EXPECT_EQ(probe.last("tavrix/pump/gateway"), "north");
    EXPECT_EQ(probe.last("tavrix/fan/gateway"), "south");

    sites_["north"].process->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !available(probe, "pump") && !available(probe, "valve"); }));
    EXPECT_TRUE(available(probe, "fan"));
    EXPECT_EQ(probe.last("tavrix/gateway/south/availability"), "online");
}

TEST_F(SitesTest, ARenamedGatewayLeavesNoAvailabilityOfItsOldName)
{
    start("north", {"pump"});
    {
        MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
        ASSERT_TRUE(eventually([&] { return available(probe, "pump"); }));
        ASSERT_TRUE(reload("north", {"pump"}, "north-2"));
        ASSERT_TRUE(probe.wait_for("tavrix/gateway/north/availability", ""));
    }
    MqttProbe later(broker_.port(), {"tavrix/#", "homeassistant/#"});
    EXPECT_TRUE(eventually([&] { return available(later, "pump") && later.last("tavrix/pump/gateway") == "north-2"; }));
    EXPECT_EQ(later.last("tavrix/gateway/north/availability"), std::nullopt);
    EXPECT_EQ(later.last("tavrix/gateway/north-2/availability"), "online");
}

// Two hosts with the default name: the gateways share one availability and
// one last will. Each says so, and the one left publishes "online" again when
// the other's stop says "offline" for both.
struct Namesake {
    const char* name;
    int signal;
};

class SitesNamesakeTest : public SitesTest, public ::testing::WithParamInterface<Namesake> {};

TEST_P(SitesNamesakeTest, EachSaysSoAndWhenOneStopsTheOthersEntitiesAreAvailableAgainWithinASecond)
{
    start("north", {"pump"}, "raspberrypi");
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "pump"); }));
    start("south", {"fan"}, "raspberrypi");
    ASSERT_TRUE(eventually([&] { return available(probe, "fan"); }));
    const std::string warning = "another gateway named \"raspberrypi\" is connected to this broker";
    for (const char* site : {"north", "south"})
        EXPECT_TRUE(eventually([&] { return sites_[site].process->log().find(warning) != std::string::npos; }, 10s))
            << site << ": " << sites_[site].process->log();

    const std::string availability = "tavrix/gateway/raspberrypi/availability";
    const auto offline_then_online = [&] {
        bool offline = false;
        for (const MqttProbe::Message& message : probe.messages())
            if (message.topic == availability && message.payload != "online")
                offline = true;
            else if (message.topic == availability && offline)
                return true;
        return false;
    };
    sites_["south"].process->signal(GetParam().signal);
    EXPECT_TRUE(eventually(offline_then_online, 1s)) << sites_["north"].process->log();
    ASSERT_TRUE(sites_["south"].process->wait(5s).has_value());
    // The stopped one's last will may still come after the first "online" again: that is answered too.
    EXPECT_TRUE(eventually([&] { return available(probe, "pump"); }, 1s)) << [&] {
        std::string seen;
        for (const MqttProbe::Message& message : probe.messages())
            if (message.topic.find("raspberrypi") != std::string::npos || message.topic.find("pump") != std::string::npos)
                seen += message.topic + " = " + message.payload.substr(0, 60) + "\n";
        return seen + sites_["north"].process->log() + sites_["south"].process->log() + broker_.log();
    }();
    EXPECT_NE(sites_["north"].process->log().find("publishing \"online\" again"), std::string::npos)
        << sites_["north"].process->log();
}

INSTANTIATE_TEST_SUITE_P(Ends, SitesNamesakeTest,
                         ::testing::Values(Namesake{"stopped", SIGTERM}, Namesake{"killed", SIGKILL}),
                         [](const ::testing::TestParamInfo<Namesake>& info) { return std::string(info.param.name); });


// A module moved from north to south: the two reloads in either order, 2 s
// apart, or at once.
struct Move {
    const char* name;
    const char* first;  // the site reloaded first; none: both at once
    std::chrono::milliseconds gap;
};

void PrintTo(const Move& move, std::ostream* os) { *os << move.name; }

class SitesMoveTest : public SitesTest, public ::testing::WithParamInterface<Move> {};

TEST_P(SitesMoveTest, KeepsTheModulesDiscoveryAndEndsPublishedByItsNewGatewayOnly)
{
    const Move& move = GetParam();
    start("north", {"pump", "mover"});
    start("south", {"fan"});
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "mover") && available(probe, "fan"); }));
    ASSERT_EQ(probe.last("tavrix/mover/gateway"), "north");

    const auto reload_site = [&](const std::string& site) {
        return site == "north" ? reload("north", {"pump"}) : reload("south", {"fan", "mover"});
    };
    if (!move.first) {
        write_config("north", {"pump"});
        write_config("south", {"fan", "mover"});
        sites_["north"].process->signal(SIGHUP);
        sites_["south"].process->signal(SIGHUP);
    } else {
        const std::string first = move.first;
        ASSERT_TRUE(reload_site(first));
        // The scenario itself: the operator's pause between the two reloads.
        std::this_thread::sleep_for(move.gap);
        ASSERT_TRUE(reload_site(first == "north" ? "south" : "north"));
    }
    // North is done with it once it says who serves it now.
    ASSERT_TRUE(log_says("north", "mover: gateway \"south\" serves it now; its topics stay")) << log("north");
    EXPECT_TRUE(eventually([&] { return probe.last("tavrix/mover/gateway") == "south" && available(probe, "mover"); }))
        << log("north") << log("south");

    // Home Assistant keeps the entities: no config of the module was ever emptied, nor its marker.
    for (const MqttProbe::Message& message : probe.messages())
        EXPECT_FALSE(message.payload.empty() && (message.topic.find("/tavrix_mover/") != std::string::npos ||
                                                 message.topic == "tavrix/mover/gateway"))
            << message.topic;
    MqttProbe later(broker_.port(), {"tavrix/#", "homeassistant/#"});
    EXPECT_TRUE(eventually([&] { return available(later, "mover") && later.last("tavrix/mover/output/0") == "OFF"; }));
    EXPECT_EQ(later.last("tavrix/mover/gateway"), "south");
    const auto config = later.last("homeassistant/switch/tavrix_mover/output_0/config");
    ASSERT_TRUE(config.has_value());
    EXPECT_NE(config->find("tavrix/gateway/south/availability"), std::string::npos) << *config;
    EXPECT_EQ(later.last("tavrix/pump/gateway"), "north");
}

INSTANTIATE_TEST_SUITE_P(Orders, SitesMoveTest,
                         ::testing::Values(Move{"old_first", "north", 2s}, Move{"new_first", "south", 2s},
                                           Move{"at_once", nullptr, 0s}),
                         [](const ::testing::TestParamInfo<Move>& info) { return std::string(info.param.name); });

// A module removed from every gateway, the marker as the gateway left it or
// as a stranger wrote it.
struct Removal {
    const char* name;
    const char* stranger;  // a retained marker someone else publishes before the removal; none: none
};

void PrintTo(const Removal& removal, std::ostream* os) { *os << removal.name; }

class SitesRemovalTest : public SitesTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(SitesRemovalTest, LeavesNothingOfTheModuleWithinTenSeconds)
{
    start("north", {"pump", "gone"});
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "gone"); }));
    if (const char* stranger = GetParam().stranger) {
        probe.publish("tavrix/gone/gateway", stranger, true);
        // Claimed back: the gateway it names is not online.
        ASSERT_TRUE(probe.wait_for("tavrix/gone/gateway", stranger));
        ASSERT_TRUE(probe.wait_for("tavrix/gone/gateway", "north")) << log("north");
    }
    ASSERT_TRUE(reload("north", {"pump"}));
    const auto reloaded = std::chrono::steady_clock::now();
    ASSERT_TRUE(log_says("north", "gone: no gateway serves it now; its topics are emptied")) << log("north");
    std::vector<std::string> left;
    EXPECT_TRUE(eventually(
        [&] {
            left = left_of(broker_.port(), {"tavrix/#", "homeassistant/#"}, "tavrix/gateway/north/availability",
                           {"tavrix/gone/", "/tavrix_gone/"});
            return left.empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(10s - (std::chrono::steady_clock::now() - reloaded))))
        << ::testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(Markers, SitesRemovalTest,
                         ::testing::Values(Removal{"its_own", nullptr}, Removal{"a_strangers_naming_no_gateway", "ghost"}),
                         [](const ::testing::TestParamInfo<Removal>& info) { return std::string(info.param.name); });

// Someone empties a module's marker again and again: each costs the gateway
// at most its claim, never the module's other topics.
TEST_F(SitesTest, AnEmptiedMarkerCostsAtMostTheClaim)
{
    start("north", {"pump"});
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "pump") && probe.last("tavrix/pump/output/0") == "OFF"; }));
    probe.clear();
    constexpr int empties = 100;
    for (int i = 0; i < empties; ++i)
        probe.publish("tavrix/pump/gateway", "", true);
    ASSERT_TRUE(eventually([&] {
        std::size_t seen = 0;
        for (const MqttProbe::Message& message : probe.messages())
            seen += message.topic == "tavrix/pump/gateway" && message.payload.empty();
        return seen == empties && probe.last("tavrix/pump/gateway") == "north";
    })) << log("north");
    std::size_t from_gateway = 0;
    for (const MqttProbe::Message& message : probe.messages())
        from_gateway += !(message.topic == "tavrix/pump/gateway" && message.payload.empty());
    // State changes of the module pass too; the ones it sent stay fewer than 2 an empty marker.
    EXPECT_LE(from_gateway, 2u * empties);
    std::size_t claims = 0;
    for (const MqttProbe::Message& message : probe.messages())
        claims += message.topic == "tavrix/pump/gateway" && message.payload == "north";
    EXPECT_GE(claims, 1u);
    RecordProperty("messages_per_empty_marker_percent", static_cast<int>(100 * from_gateway / empties));
    for (const MqttProbe::Message& message : probe.messages())
        EXPECT_EQ(message.topic.find("homeassistant/"), std::string::npos) << message.topic;
}

// Another client empties topics the gateway publishes: each comes back, and only those.
TEST_F(SitesTest, ATopicOfItsOwnEmptiedByAnotherClientIsPublishedAgain)
{
    start("north", {"pump"});
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "pump") && probe.last("tavrix/pump/output/0") == "OFF"; }));
    const std::vector<std::string> emptied{"homeassistant/switch/tavrix_pump/output_0/config",
                                           "tavrix/pump/availability", "tavrix/pump/output/0"};
    const std::size_t before = probe.messages().size();
    for (const std::string& topic : emptied)
        probe.publish(topic, "", true);
    ASSERT_TRUE(eventually([&] { return probe.messages().size() >= before + 2 * emptied.size(); })) << log("north");
    EXPECT_TRUE(eventually([&] { return available(probe, "pump") && probe.last("tavrix/pump/output/0") == "OFF"; }))
        << log("north");
    const std::vector<MqttProbe::Message> messages = probe.messages();
    std::size_t from_gateway = 0;
    for (std::size_t i = before; i < messages.size(); ++i)
        from_gateway += !messages[i].payload.empty();
    EXPECT_EQ(from_gateway, emptied.size()) << log("north");
}

// A module configured in two gateways: both say so, one publishes it, and
// the other takes it over once that one is gone.
TEST_F(SitesTest, AModuleInTwoGatewaysIsSaidByBothAndServedByOne)
{
    start("north", {"shared"});
    MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
    ASSERT_TRUE(eventually([&] { return available(probe, "shared"); }));
    start("south", {"shared"});
    ASSERT_TRUE(log_says("north", "shared: gateway \"south\" serves it, and it is in this gateway's configuration too"))
        << log("north");
    ASSERT_TRUE(log_says("south", "shared: the broker names gateway \"north\" as serving it")) << log("south");
    EXPECT_TRUE(eventually([&] { return probe.last("tavrix/shared/gateway") == "south" && available(probe, "shared"); }));
    sites_["south"].process->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return probe.last("tavrix/shared/gateway") == "north" && available(probe, "shared"); }))
        << log("north");
}

// A reload that leaves a prefix, a discovery prefix or a broker: nothing
// stays under the old ones, and the module is there under the new.
struct Leaving {
    const char* name;
    std::string mqtt;  // the new [mqtt] lines
    bool other_broker;
    std::vector<std::string> patterns;  // where the old names were, on the old broker
    std::vector<std::string> marks;     // what of them names north or its module
};

void PrintTo(const Leaving& leaving, std::ostream* os) { *os << leaving.name; }

class SitesLeavingTest : public SitesTest, public ::testing::WithParamInterface<Leaving> {};

TEST_P(SitesLeavingTest, LeavesNothingUnderTheOldNames)
{
    const Leaving& c = GetParam();
    std::filesystem::create_directory(directory_ + "/other");
    BrokerProcess other(directory_ + "/other");
    start("north", {"pump"});
    start("south", {"fan"});  // stays online on the old broker, as a fence for what it holds
    {
        MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
        ASSERT_TRUE(eventually([&] { return available(probe, "pump") && available(probe, "fan"); }));
    }
    const std::uint16_t port = c.other_broker ? other.port() : broker_.port();
    ASSERT_TRUE(reload("north", {"pump"}, "", c.mqtt, port));
    ASSERT_TRUE(log_says("north", "MQTT: emptied what this gateway published at 127.0.0.1:" +
                                      std::to_string(broker_.port()) + " under its old names"))
        << log("north");
    EXPECT_EQ(left_of(broker_.port(), c.patterns, "tavrix/gateway/south/availability", c.marks),
              std::vector<std::string>{});
    MqttProbe now(port, {"#"});
    EXPECT_TRUE(eventually([&] {
        for (const auto& message : now.messages())
            if (message.topic.ends_with("/pump/availability") && message.payload == "online")
                return true;
        return false;
    })) << log("north");
}

INSTANTIATE_TEST_SUITE_P(
    Names, SitesLeavingTest,
    ::testing::Values(Leaving{"prefix", "prefix = \"plant\"\n", false, {"tavrix/#", "homeassistant/#"},
                              {"tavrix/pump/", "/tavrix_pump/", "tavrix/gateway/north/"}},
                      Leaving{"discovery_prefix", "discovery_prefix = \"ha2\"\n", false, {"homeassistant/#"},
                              {"/tavrix_pump/"}},
                      Leaving{"broker", "", true, {"#"}, {"tavrix/pump/", "/tavrix_pump/", "tavrix/gateway/north/"}}),
    [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

// The old broker takes nothing more: the farewell is cut short, said, and
// the gateway goes on at the new broker all the same.
TEST_F(SitesTest, LeavingABrokerThatTakesNothingIsCutShortAndSaid)
{
    std::filesystem::create_directory(directory_ + "/other");
    BrokerProcess other(directory_ + "/other");
    start("north", {"pump"});
    {
        MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
        ASSERT_TRUE(eventually([&] { return available(probe, "pump"); }));
    }
    broker_.signal(SIGSTOP);
    struct Continued {
        BrokerProcess& broker;
        ~Continued() { broker.signal(SIGCONT); }
    } continued{broker_};
    ASSERT_TRUE(reload("north", {"pump"}, "", "", other.port()));
    EXPECT_TRUE(log_says("north", "MQTT: left 127.0.0.1:" + std::to_string(broker_.port()) + " after 5 s with "))
        << log("north");
    MqttProbe probe(other.port(), {"tavrix/#", "homeassistant/#"});
    EXPECT_TRUE(eventually([&] { return available(probe, "pump"); })) << log("north");
}

}  // namespace
