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

    void write_config(const std::string& site, const std::vector<std::string>& modules, std::string name = "") const
    {
        std::ofstream file(config_path(site));
        file << "[gateway]\nname = \"" << (name.empty() ? site : name) << "\"\n\n[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker_.port() << "\n";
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
    bool reload(const std::string& site, const std::vector<std::string>& modules, const std::string& name = "")
    {
        ChildProcess& process = *sites_.at(site).process;
        const std::size_t before = count(process.log(), "configuration read again");
        write_config(site, modules, name);
        process.signal(SIGHUP);
        return eventually([&] { return count(process.log(), "configuration read again") > before; });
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
    EXPECT_TRUE(available(probe, "pump"));
    EXPECT_NE(sites_["north"].process->log().find("publishing \"online\" again"), std::string::npos)
        << sites_["north"].process->log();
}

INSTANTIATE_TEST_SUITE_P(Ends, SitesNamesakeTest,
                         ::testing::Values(Namesake{"stopped", SIGTERM}, Namesake{"killed", SIGKILL}),
                         [](const ::testing::TestParamInfo<Namesake>& info) { return std::string(info.param.name); });

// Which gateway's reload comes first when a module moves from north to south.
struct Move {
    const char* name;
    bool removed_first;
};

class SitesMoveTest : public SitesTest, public ::testing::WithParamInterface<Move> {};

TEST_P(SitesMoveTest, AModuleMovedByTwoReloadsEndsPublishedByItsNewGatewayOnly)
{
    start("north", {"pump", "mover"});
    start("south", {"fan"});
    {
        MqttProbe probe(broker_.port(), {"tavrix/#", "homeassistant/#"});
        ASSERT_TRUE(eventually([&] { return available(probe, "mover") && available(probe, "fan"); }));
        ASSERT_EQ(probe.last("tavrix/mover/gateway"), "north");
        if (GetParam().removed_first) {
            ASSERT_TRUE(reload("north", {"pump"}));
            ASSERT_TRUE(probe.wait_for("tavrix/mover/gateway", ""));  // emptied on the broker
            ASSERT_TRUE(reload("south", {"fan", "mover"}));
        } else {
            ASSERT_TRUE(reload("south", {"fan", "mover"}));
            ASSERT_TRUE(probe.wait_for("tavrix/mover/gateway", "south"));
            ASSERT_TRUE(eventually([&] { return sites_["north"].process->log().find("mover: the broker names gateway \"south\"") != std::string::npos; }))
                << sites_["north"].process->log();
            ASSERT_TRUE(reload("north", {"pump"}));
        }
        // Both gateways are done with it once north's last word on it is in the log.
        ASSERT_TRUE(eventually([&] {
            const std::string log = sites_["north"].process->log();
            return log.find("mover: removed") != std::string::npos;
        }));
        EXPECT_TRUE(eventually([&] { return probe.last("tavrix/mover/gateway") == "south" && available(probe, "mover"); }))
            << sites_["north"].process->log() << sites_["south"].process->log();
    }
    // What the broker holds, as a client that comes afterwards finds it.
    MqttProbe later(broker_.port(), {"tavrix/#", "homeassistant/#"});
    EXPECT_TRUE(eventually([&] { return available(later, "mover") && later.last("tavrix/mover/output/0") == "OFF"; }));
    EXPECT_EQ(later.last("tavrix/mover/gateway"), "south");
    const auto config = later.last("homeassistant/switch/tavrix_mover/output_0/config");
    ASSERT_TRUE(config.has_value());
    EXPECT_NE(config->find("tavrix/gateway/south/availability"), std::string::npos) << *config;
    EXPECT_EQ(later.last("tavrix/pump/gateway"), "north");
    // Handed over by the marker, not mended afterwards: north left south's topics alone.
    EXPECT_EQ(sites_["south"].process->log().find("emptied by another gateway"), std::string::npos)
        << sites_["south"].process->log();
    EXPECT_EQ(sites_["north"].process->log().find("mover: gateway \"south\" serves it now; its topics stay") !=
                  std::string::npos,
              !GetParam().removed_first)
        << sites_["north"].process->log();
}

INSTANTIATE_TEST_SUITE_P(Orders, SitesMoveTest,
                         ::testing::Values(Move{"removed_then_added", true}, Move{"added_then_removed", false}),
                         [](const ::testing::TestParamInfo<Move>& info) { return std::string(info.param.name); });

}  // namespace
