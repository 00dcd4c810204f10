/*
 * Checks the topics, payloads and retain flags a gateway sends over MQTT, and how it reads
 * incoming topics back into a gateway, a module or a command. The functions under test take a
 * configuration or plain strings and return values, so no broker is involved and the tests can run
 * in any order. Cases of the same shape are rows of parameterised tests, with the whole expected
 * value written out. The topic cases share three constant configurations: a one-level prefix, a
 * two-level prefix, and one with discovery switched off by an empty discovery prefix.
 */
#include "gateway/topics.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavrix::gateway {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Publish; without it a failed comparison would not show the message in this form. The payload is
// written as it is, so quotes inside JSON appear unescaped.
void PrintTo(const Publish& message, std::ostream* out)
{
    *out << "{" << message.topic << ", \"" << message.payload << "\", " << (message.retained ? "retained" : "once") << "}";
}

}  // namespace tavrix::gateway

namespace {

using namespace tavrix::gateway;
using namespace std::chrono;

// Every configuration gets the gateway name "north", which is why that level appears in the
// expected gateway topics and as the payload of a marker. Fields not set here keep the defaults of
// MqttConfig.
MqttConfig with_prefix(std::string prefix, std::string discovery_prefix = "homeassistant")
{
    MqttConfig mqtt;
    mqtt.prefix = std::move(prefix);
    mqtt.discovery_prefix = std::move(discovery_prefix);
    mqtt.gateway_name = "north";
    return mqtt;
}

const MqttConfig plain = with_prefix("tavrix");
const MqttConfig nested = with_prefix("site/tavrix");
const MqttConfig no_discovery = with_prefix("tavrix", "");

struct Message {
    // Becomes the last part of the test's name, so it has to be unique within its suite and hold
    // only letters, digits and underscores. The same goes for the name field of the other row
    // types below.
    const char* name;
    // Filled by calling the function under test while the rows are being built, so the test body
    // only compares.
    Publish made;
    Publish expected;
};

class MessageTest : public ::testing::TestWithParam<Message> {};

TEST_P(MessageTest, HasItsTopicPayloadAndRetainFlag)
{
    EXPECT_EQ(GetParam().made, GetParam().expected);
}

// Midnight UTC plus 20 minutes and 123 milliseconds, which the error row expects as
// 2026-12-16T00:20:00.123Z. The odd milliseconds show that the fraction is kept and not rounded to
// a second.
const auto error_time = sys_days{2026y / 12 / 16} + 20min + 123ms;

// Availability, markers and states are retained, so a client that subscribes later gets the last
// value at once. An empty retained payload makes the broker drop what it holds for that topic,
// which is how the "emptied" rows take a value back. Two rows also pin text handling: a counter
// value goes out exactly as given ("0x1F" is not turned into 31), and quotes inside an error are
// escaped so that the JSON stays valid.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageTest,
    ::testing::Values(
        Message{"gateway_online", gateway_availability(plain, true), {"tavrix/gateway/north/availability", "online", true}},
        Message{"gateway_offline", gateway_availability(nested, false),
                {"site/tavrix/gateway/north/availability", "offline", true}},
        // Who the gateway is, at each connect, for another of its name to see live; never kept.
        Message{"gateway_instance", gateway_instance(plain, "host 12 ab"), {"tavrix/gateway/north/instance", "host 12 ab", false}},
        Message{"shared_availability_emptied", shared_availability_removed(plain), {"tavrix/gateway/availability", "", true}},
        Message{"marker", module_marker(plain, "pump", true), {"tavrix/pump/gateway", "north", true}},
        Message{"marker_emptied", module_marker(nested, "pump", false), {"site/tavrix/pump/gateway", "", true}},
        Message{"module_online", module_availability(plain, "pump", true), {"tavrix/pump/availability", "online", true}},
        Message{"module_offline", module_availability(nested, "pump", false),
                {"site/tavrix/pump/availability", "offline", true}},
        Message{"output_on", state(plain, "pump", ValueKind::output, 1, on_off(true)), {"tavrix/pump/output/1", "ON", true}},
        Message{"input_off", state(plain, "pump", ValueKind::input, 0, on_off(false)), {"tavrix/pump/input/0", "OFF", true}},
        Message{"counter_as_sent", state(nested, "pump", ValueKind::counter, 1, "0x1F"),
                {"site/tavrix/pump/counter/1", "0x1F", true}},
        // Commands come and go: an error kept by the broker would be news to every later client.
        Message{"error_once", command_error(plain, "pump", "output/2/set ON", "no output \"2\": outputs are 0 and 1", error_time),
                {"tavrix/pump/error",
                 "{\"time\": \"2026-12-16T00:20:00.123Z\", \"command\": \"output/2/set ON\", "
                 "\"error\": \"no output \\\"2\\\": outputs are 0 and 1\"}",
                 false}}),
    [](const ::testing::TestParamInfo<Message>& info) { return std::string(info.param.name); });

TEST(TopicsTest, ARemovedModuleLeavesEveryStateEmptyAndRetained)
{
    // Vectors compare in order, so this fixes the sequence too: outputs, inputs, then counters,
    // each with index 0 before 1.
    const std::vector<Publish> expected{
        {"tavrix/pump/output/0", "", true}, {"tavrix/pump/output/1", "", true}, {"tavrix/pump/input/0", "", true},
        {"tavrix/pump/input/1", "", true},  {"tavrix/pump/counter/0", "", true}, {"tavrix/pump/counter/1", "", true}};
    EXPECT_EQ(states_removed(plain, "pump"), expected);
}

TEST(TopicsTest, SubscriptionsAreTheCommandTopicsTheGatewaysTheMarkersTheOwnInstanceAndHomeAssistantsStatus)
{
    // A "+" matches exactly one level, so "counter/+/clear" does not cover "counter/clear" and
    // both filters are needed. The instance filter names this gateway alone, while the
    // availability filter takes in all gateways.
    EXPECT_EQ(subscriptions(nested),
              (std::vector<std::string>{"site/tavrix/+/output/+/set", "site/tavrix/+/counter/+/clear",
                                        "site/tavrix/+/counter/clear", "site/tavrix/gateway/+/availability",
                                        "site/tavrix/+/gateway", "site/tavrix/gateway/" + nested.gateway_name + "/instance",
                                        "homeassistant/status"}));
    // With an empty discovery prefix the status topic drops out, leaving six filters instead of
    // seven.
    EXPECT_EQ(subscriptions(no_discovery),
              (std::vector<std::string>{"tavrix/+/output/+/set", "tavrix/+/counter/+/clear", "tavrix/+/counter/clear",
                                        "tavrix/gateway/+/availability", "tavrix/+/gateway",
                                        "tavrix/gateway/" + no_discovery.gateway_name + "/instance"}));
    // The module is the single level between the prefix and a final "gateway". A topic with
    // "gateway" directly after the prefix belongs to a gateway and gives no module.
    EXPECT_EQ(marker_module(nested, "site/tavrix/pump/gateway"), "pump");
    EXPECT_EQ(marker_module(nested, "site/tavrix/pump/output/0"), std::nullopt);
    EXPECT_EQ(marker_module(nested, "site/tavrix/gateway/north/availability"), std::nullopt);
    EXPECT_TRUE(is_discovery_status(plain, "homeassistant/status"));
    // The status topic has to match as a whole; a longer topic that starts the same way does not
    // count.
    EXPECT_FALSE(is_discovery_status(plain, "homeassistant/status/x"));
    // Joining an empty prefix with "/status" would give exactly this topic, so the empty prefix
    // has to be ruled out before comparing.
    EXPECT_FALSE(is_discovery_status(no_discovery, "/status"));
}

// What a gateway watches of a module it publishes, and never a command.
TEST(TopicsTest, AModulesSubscriptionsAreItsPublishedTopicsButTheMarker)
{
    // Counters are listed one by one because "counter/+" would also match the command topic
    // "counter/clear". "output/+" is no such problem: "output/1/set" is a level deeper and does
    // not match.
    EXPECT_EQ(module_subscriptions(nested, "pump-1"),
              (std::vector<std::string>{"site/tavrix/pump-1/availability", "site/tavrix/pump-1/output/+",
                                        "site/tavrix/pump-1/input/+", "site/tavrix/pump-1/counter/0",
                                        "site/tavrix/pump-1/counter/1",
                                        "homeassistant/+/site_tavrix_pump-1/+/config"}));
    // The discovery filter is the one that goes, leaving five of the six.
    EXPECT_EQ(module_subscriptions(no_discovery, "pump").size(), 5u);
}

// A topic and what both lookups must say of it. No row expects a gateway and a module together,
// and std::nullopt means the topic is not of that kind.
struct Owner {
    const char* name;
    MqttConfig mqtt;
    std::string topic;
    std::optional<std::string> gateway;  // gateway_of_availability
    std::optional<std::string> module;   // published_module
};

class TopicOwnerTest : public ::testing::TestWithParam<Owner> {};

TEST_P(TopicOwnerTest, NamesTheGatewayOrTheModuleATopicIsOf)
{
    EXPECT_EQ(gateway_of_availability(GetParam().mqtt, GetParam().topic), GetParam().gateway);
    EXPECT_EQ(published_module(GetParam().mqtt, GetParam().topic), GetParam().module);
}

// A gateway name is one level, so "a/b" is refused, and the shared availability topic has no name
// to give. That shared topic also has the shape of a module's availability, yet "gateway" is not
// taken for a module. Commands do not count as published, even "counter/clear", which has as many
// levels as "counter/1". In a discovery topic the module is what follows the prefix in the node
// id: "site_tavrix_pump-1" without "site_tavrix_" leaves "pump-1".
INSTANTIATE_TEST_SUITE_P(
    Rows, TopicOwnerTest,
    ::testing::Values(Owner{"gateway", plain, "tavrix/gateway/north/availability", "north", std::nullopt},
                      Owner{"shared_gateway", plain, "tavrix/gateway/availability", std::nullopt, std::nullopt},
                      Owner{"gateway_deeper", plain, "tavrix/gateway/a/b/availability", std::nullopt, std::nullopt},
                      Owner{"availability", nested, "site/tavrix/pump/availability", std::nullopt, "pump"},
                      Owner{"state", plain, "tavrix/pump/counter/1", std::nullopt, "pump"},
                      Owner{"command", plain, "tavrix/pump/output/1/set", std::nullopt, std::nullopt},
                      Owner{"clear", plain, "tavrix/pump/counter/clear", std::nullopt, std::nullopt},
                      Owner{"marker", plain, "tavrix/pump/gateway", std::nullopt, std::nullopt},
                      Owner{"discovery", nested, "homeassistant/sensor/site_tavrix_pump-1/counter_0/config",
                            std::nullopt, "pump-1"},
                      Owner{"other_prefix_discovery", plain, "homeassistant/sensor/other_pump/counter_0/config",
                            std::nullopt, std::nullopt},
                      Owner{"status", plain, "homeassistant/status", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<Owner>& info) { return std::string(info.param.name); });

// The expected split, or std::nullopt when the topic is not below the prefix.
struct Split {
    const char* name;
    MqttConfig mqtt;
    std::string topic;
    std::optional<CommandTopic> expected;
};

class CommandTopicTest : public ::testing::TestWithParam<Split> {};

TEST_P(CommandTopicTest, SplitsAtTheModule)
{
    EXPECT_EQ(command_topic(GetParam().mqtt, GetParam().topic), GetParam().expected);
}

// The level after the prefix is the module and the rest stays in one piece, slashes included.
// Splitting does not validate: "tavrix/beta" gives an empty rest and "tavrix//output/0/set" an
// empty module, both still values, so a caller has to deal with them. The prefix must end at a
// slash, which is why "tavrixx/beta/output/0/set" gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandTopicTest,
    ::testing::Values(Split{"set", plain, "tavrix/beta/output/1/set", CommandTopic{"beta", "output/1/set"}},
                      Split{"nested_prefix", nested, "site/tavrix/beta/counter/clear", CommandTopic{"beta", "counter/clear"}},
                      Split{"module_only", plain, "tavrix/beta", CommandTopic{"beta", ""}},
                      Split{"empty_module", plain, "tavrix//output/0/set", CommandTopic{"", "output/0/set"}},
                      Split{"prefix_alone", plain, "tavrix", std::nullopt},
                      Split{"longer_first_level", plain, "tavrixx/beta/output/0/set", std::nullopt},
                      Split{"other_prefix", plain, "homeassistant/status", std::nullopt}),
    [](const ::testing::TestParamInfo<Split>& info) { return std::string(info.param.name); });

// As Home Assistant reads them (default_entity_id since 2025.10, which replaced object_id): any change here changes
// its entities.
TEST(DiscoveryTest, SixEntitiesOfAModuleAreWhatHomeAssistantReads)
{
    // The end shared by all six payloads. With availability mode "all", Home Assistant shows an
    // entity as available only while both the gateway and the module are online. The last two
    // braces close the device and then the whole object.
    const std::string tail = "\"availability\": [{\"topic\": \"tavrix/gateway/north/availability\"}, {\"topic\": "
                             "\"tavrix/alpha/availability\"}], \"availability_mode\": \"all\", \"payload_available\": "
                             "\"online\", \"payload_not_available\": \"offline\", \"device\": {\"identifiers\": "
                             "[\"tavrix_alpha\"], \"name\": \"alpha\", \"manufacturer\": \"Tavrix\", \"model\": \"network "
                             "I/O module\"}}";
    // Builds one full payload. For index 0 and kind "output" the id is "tavrix_alpha_output_0",
    // and the default entity id puts "switch." before it. The middle part is pasted in directly
    // before the tail, so it has to end with a comma and a space.
    const auto entity = [&](int index, const std::string& domain, const std::string& kind, const std::string& title,
                            const std::string& middle) {
        const std::string id = "tavrix_alpha_" + kind + "_" + std::to_string(index);
        return "{\"name\": \"" + title + " " + std::to_string(index) + "\", \"unique_id\": \"" + id +
               "\", \"default_entity_id\": \"" + domain + "." + id + "\", \"state_topic\": \"tavrix/alpha/" + kind +
               "/" + std::to_string(index) + "\", " + middle + tail;
    };
    // Only outputs carry a command topic, since inputs and counters are read and not switched.
    const auto output = [&](int index) {
        return entity(index, "switch", "output", "Output",
                      "\"command_topic\": \"tavrix/alpha/output/" + std::to_string(index) +
                          "/set\", \"payload_on\": \"ON\", \"payload_off\": \"OFF\", \"state_on\": \"ON\", \"state_off\": "
                          "\"OFF\", \"optimistic\": false, ");
    };
    const std::string input = "\"payload_on\": \"ON\", \"payload_off\": \"OFF\", ";
    const std::string counter = "\"state_class\": \"total_increasing\", ";
    // Payloads are compared as text, so key order and spacing count as well as the values.
    const std::vector<Publish> expected{
        {"homeassistant/switch/tavrix_alpha/output_0/config", output(0), true},
        {"homeassistant/switch/tavrix_alpha/output_1/config", output(1), true},
        {"homeassistant/binary_sensor/tavrix_alpha/input_0/config", entity(0, "binary_sensor", "input", "Input", input), true},
        {"homeassistant/binary_sensor/tavrix_alpha/input_1/config", entity(1, "binary_sensor", "input", "Input", input), true},
        {"homeassistant/sensor/tavrix_alpha/counter_0/config", entity(0, "sensor", "counter", "Counter", counter), true},
        {"homeassistant/sensor/tavrix_alpha/counter_1/config", entity(1, "sensor", "counter", "Counter", counter), true}};
    EXPECT_EQ(discovery(plain, "alpha"), expected);
}

TEST(DiscoveryTest, APrefixWithASlashMakesANodeIdWithAnUnderscore)
{
    const std::vector<Publish> configs = discovery(nested, "pump-1");
    // Stops the test here if the count is wrong, since the checks below index into the vector.
    ASSERT_EQ(configs.size(), 6u);
    EXPECT_EQ(configs[0].topic, "homeassistant/switch/site_tavrix_pump-1/output_0/config");
    // The unique id turns the slash of the prefix into an underscore but keeps the dash of the
    // module, while the entity id below has an underscore for both.
    EXPECT_NE(configs[0].payload.find("\"unique_id\": \"site_tavrix_pump-1_output_0\""), std::string::npos);
    // The entity id as Home Assistant makes it of what it is given.
    EXPECT_NE(configs[0].payload.find("\"default_entity_id\": \"switch.site_tavrix_pump_1_output_0\""), std::string::npos);
    // Real topics keep the slash; only the ids are rewritten.
    EXPECT_NE(configs[0].payload.find("\"command_topic\": \"site/tavrix/pump-1/output/0/set\""), std::string::npos);
    EXPECT_NE(configs[0].payload.find("\"identifiers\": [\"site_tavrix_pump-1\"], \"name\": \"pump-1\""), std::string::npos);
}

// A prefix and module, and the entity id text they give before the domain, kind and index are
// added.
struct EntityId {
    const char* name;
    std::string prefix, module, base;
};

class EntityIdTest : public ::testing::TestWithParam<EntityId> {};

TEST_P(EntityIdTest, IsWhatHomeAssistantMakesOfIt)
{
    EXPECT_EQ(entity_id_base(GetParam().prefix, GetParam().module), GetParam().base);
}

// Letters become lower case, other characters become underscores, runs of underscores shrink to
// one and a trailing one is dropped. "site/Tavrix" with "_pump" would have two underscores where
// they join, and comes out as "site_tavrix_pump". Different modules can share a base: "Tank-1" and
// "tank__1" both give "tavrix_tank_1".
INSTANTIATE_TEST_SUITE_P(
    Rows, EntityIdTest,
    ::testing::Values(EntityId{"plain", "tavrix", "pump", "tavrix_pump"},
                      EntityId{"dash", "tavrix", "pump-house", "tavrix_pump_house"},
                      EntityId{"capitals", "tavrix", "Tank-1", "tavrix_tank_1"},
                      EntityId{"underscores_in_a_row", "tavrix", "tank__1", "tavrix_tank_1"},
                      EntityId{"underscore_at_the_end", "tavrix", "tank_", "tavrix_tank"},
                      EntityId{"nested_prefix", "site/Tavrix", "_pump", "site_tavrix_pump"}),
    [](const ::testing::TestParamInfo<EntityId>& info) { return std::string(info.param.name); });

TEST(DiscoveryTest, RemovalEmptiesTheSameSixConfigTopics)
{
    // The expected topics come from discovery() itself, so a config topic added or renamed there
    // without its removal fails here; otherwise the broker would go on holding the old config.
    const std::vector<Publish> configs = discovery(plain, "alpha");
    const std::vector<Publish> removed = discovery_removed(plain, "alpha");
    // Equal sizes have to be certain before the loop, which indexes both vectors with one counter.
    ASSERT_EQ(removed.size(), configs.size());
    for (std::size_t i = 0; i < removed.size(); ++i)
        EXPECT_EQ(removed[i], (Publish{configs[i].topic, "", true}));
}

TEST(DiscoveryTest, IsNothingWhenItsPrefixIsEmpty)
{
    // An empty prefix has to give no messages at all, rather than topics that begin with a slash.
    EXPECT_TRUE(discovery(no_discovery, "alpha").empty());
    EXPECT_TRUE(discovery_removed(no_discovery, "alpha").empty());
}

}  // namespace
