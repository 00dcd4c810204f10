/*
 * Builds and takes apart the gateway's MQTT topics and payloads, keeping no state beyond the
 * configuration passed in. Topics about a module have the form PREFIX/MODULE/REST, and the
 * gateways' own use the word "gateway" in the module's place. Home Assistant discovery topics have
 * a prefix of their own, and an empty one turns that part off. The parsers read back what the
 * builders write, so a change of layout must be made in both and in the subscription patterns.
 */
#include "gateway/topics.h"

#include "gateway/json.h"
#include "gateway/log.h"

namespace tavrix::gateway {
namespace {

// Indexed by the numeric value of ValueKind, so the order must follow the enumeration. The names
// become part of topics, and the subscription patterns and published_module() spell them out
// again.
const char* const kind_names[] = {"output", "input", "counter"};
constexpr ValueKind kinds[] = {ValueKind::output, ValueKind::input, ValueKind::counter};

std::string module_topic(const MqttConfig& mqtt, std::string_view module, std::string_view rest)
{
    return mqtt.prefix + "/" + std::string(module) + "/" + std::string(rest);
}

std::string state_topic(const MqttConfig& mqtt, std::string_view module, ValueKind kind, int index)
{
    return module_topic(mqtt, module, std::string(kind_names[static_cast<int>(kind)]) + "/" + std::to_string(index));
}

// A Home Assistant node id holds letters, digits, '_' and '-' only.
std::string node_id(const std::string& prefix, std::string_view module)
{
    std::string id = prefix + "_" + std::string(module);
    // Works byte by byte, so prefix "p" and module "io.1" give "p_io_1", and a character of
    // several UTF-8 bytes becomes as many underscores. Underscores are neither merged nor trimmed
    // here, unlike in entity_id_base().
    for (char& c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            c = '_';
    return id;
}

}  // namespace

std::string entity_id_base(const std::string& prefix, std::string_view module)
{
    std::string id;
    bool gap = false;
    // Letters are lowered, and a run of other characters becomes one underscore, written only when
    // a letter or digit follows. Prefix "My--Home" with module "IO 1." gives "my_home_io_1": the
    // final dot sets gap, but nothing comes after it. An underscore at the start is dropped
    // because id is still empty.
    for (const char c : prefix + "_" + std::string(module)) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            if (gap && !id.empty())
                id += '_';
            id += lower;
            gap = false;
        } else {
            gap = true;
        }
    }
    return id;
}

namespace {

struct Entity {
    const char* component;
    ValueKind kind;
    const char* title;
};
// discovery() and discovery_removed() both walk this table, so an entity added here is announced
// and withdrawn alike.
constexpr Entity entities[] = {{"switch", ValueKind::output, "Output"},
                               {"binary_sensor", ValueKind::input, "Input"},
                               {"sensor", ValueKind::counter, "Counter"}};

std::string config_topic(const MqttConfig& mqtt, const Entity& entity, const std::string& node, int index)
{
    // With discovery prefix "ha", node "p_io1" and the first output this gives
    // "ha/switch/p_io1/output_0/config".
    return mqtt.discovery_prefix + "/" + entity.component + "/" + node + "/" + kind_names[static_cast<int>(entity.kind)] +
           "_" + std::to_string(index) + "/config";
}

}  // namespace

Publish gateway_availability(const MqttConfig& mqtt, bool online)
{
    return {mqtt.prefix + "/gateway/" + mqtt.gateway_name + "/availability", online ? "online" : "offline", true};
}

Publish gateway_instance(const MqttConfig& mqtt, std::string_view instance)
{
    return {mqtt.prefix + "/gateway/" + mqtt.gateway_name + "/instance", std::string(instance), false};
}

Publish shared_availability_removed(const MqttConfig& mqtt)
{
    // In MQTT an empty retained payload makes the broker drop the message it holds for the topic.
    // This topic has no gateway name in it, unlike that of gateway_availability().
    return {mqtt.prefix + "/gateway/availability", "", true};
}

Publish module_marker(const MqttConfig& mqtt, std::string_view module, bool serving)
{
    // The marker carries the name of the gateway serving the module; an empty payload takes it
    // back. marker_module() recognises the same topic.
    return {module_topic(mqtt, module, "gateway"), serving ? mqtt.gateway_name : "", true};
}

std::optional<std::string> marker_module(const MqttConfig& mqtt, std::string_view topic)
{
    const std::optional<CommandTopic> split = command_topic(mqtt, topic);
    if (!split || split->rest != "gateway")
        return std::nullopt;
    return split->module;
}

std::optional<std::string> gateway_of_availability(const MqttConfig& mqtt, std::string_view topic)
{
    const std::string start = mqtt.prefix + "/gateway/";
    const std::string_view end = "/availability";
    // The size test demands at least one character of name and keeps start and end from sharing a
    // slash. With prefix "p" they take 10 and 13 characters, so "p/gateway/availability", at 22,
    // is refused although it matches at both ends.
    if (topic.size() <= start.size() + end.size() || !topic.starts_with(start) || !topic.ends_with(end))
        return std::nullopt;
    const std::string_view name = topic.substr(start.size(), topic.size() - start.size() - end.size());
    // A name is a single topic level, just as the + in subscriptions() matches only one.
    if (name.find('/') != name.npos)
        return std::nullopt;
    return std::string(name);
}

std::vector<std::string> module_subscriptions(const MqttConfig& mqtt, std::string_view module)
{
    // Exact counter topics: counter/+ would take the clear command as well.
    std::vector<std::string> patterns{module_topic(mqtt, module, "availability"), module_topic(mqtt, module, "output/+"),
                                      module_topic(mqtt, module, "input/+"), module_topic(mqtt, module, "counter/0"),
                                      module_topic(mqtt, module, "counter/1")};
    // The component and object levels are wildcards, so one pattern covers the configurations of
    // all kinds and both indexes. published_module() parses what arrives on these patterns.
    if (!mqtt.discovery_prefix.empty())
        patterns.push_back(mqtt.discovery_prefix + "/+/" + node_id(mqtt.prefix, module) + "/+/config");
    return patterns;
}

std::optional<std::string> published_module(const MqttConfig& mqtt, std::string_view topic)
{
    // A topic under PREFIX/ is decided in this block and never tried as a discovery topic.
    if (const std::optional<CommandTopic> split = command_topic(mqtt, topic)) {
        if (split->module == "gateway")  // the gateways' own, no module's
            return std::nullopt;
        const std::string& rest = split->rest;
        // True for a kind, a slash and one digit, 0 or 1. In "output/1" the slash is at 6 and the
        // size is 8; "output/1/set" is too long, so commands are not taken for states. An empty
        // rest fails the first test, so back() is not reached.
        const bool state = rest.size() == rest.find('/') + 2 &&
                           (rest.starts_with("output/") || rest.starts_with("input/") || rest.starts_with("counter/")) &&
                           (rest.back() == '0' || rest.back() == '1');
        if (rest == "availability" || state)
            return split->module;
        return std::nullopt;
    }
    // DISCOVERY/COMPONENT/NODE/OBJECT/config, NODE being PREFIX_MODULE.
    if (mqtt.discovery_prefix.empty() || !topic.starts_with(mqtt.discovery_prefix + "/") || !topic.ends_with("/config"))
        return std::nullopt;
    topic.remove_prefix(mqtt.discovery_prefix.size() + 1);
    const std::size_t component = topic.find('/');
    if (component == topic.npos)
        return std::nullopt;
    topic.remove_prefix(component + 1);
    // An empty module leaves the part every node id starts with, such as "p_", with the prefix's
    // characters replaced in the same way as when the topic was built.
    const std::string node = node_id(mqtt.prefix, "");
    if (!topic.starts_with(node))
        return std::nullopt;
    topic.remove_prefix(node.size());
    const std::size_t end = topic.find('/');
    if (end == topic.npos || end == 0)
        return std::nullopt;
    // This is the module's name as node_id() spells it: "ha/switch/p_io_1/output_0/config" gives
    // "io_1", also for a module called "io.1".
    return std::string(topic.substr(0, end));
}

Publish module_availability(const MqttConfig& mqtt, std::string_view module, bool online)
{
    return {module_topic(mqtt, module, "availability"), online ? "online" : "offline", true};
}

std::string on_off(bool on)
{
    // discovery() announces these same words as the payloads of outputs and inputs, so both places
    // must agree.
    return on ? "ON" : "OFF";
}

Publish state(const MqttConfig& mqtt, std::string_view module, ValueKind kind, int index, std::string payload)
{
    return {state_topic(mqtt, module, kind, index), std::move(payload), true};
}

std::vector<Publish> states_removed(const MqttConfig& mqtt, std::string_view module)
{
    std::vector<Publish> removed;
    // Covers the same three kinds and two indexes as the entities table, six messages in all, each
    // with an empty payload.
    for (ValueKind kind : kinds)
        for (int index = 0; index < 2; ++index)
            removed.push_back(state(mqtt, module, kind, index, ""));
    return removed;
}

Publish command_error(const MqttConfig& mqtt, std::string_view module, std::string_view command, std::string_view error,
                      std::chrono::system_clock::time_point time)
{
    return {module_topic(mqtt, module, "error"),
            "{\"time\": " + json_string(iso_time(time)) + ", \"command\": " + json_string(command) +
                ", \"error\": " + json_string(error) + "}",
            false};
}

std::vector<std::string> subscriptions(const MqttConfig& mqtt)
{
    // The + stands for exactly one level, so clearing one counter and clearing them all need
    // separate patterns. From gateway_instance() only the topic is used, which keeps the
    // subscription the same as the topic published to.
    std::vector<std::string> topics{mqtt.prefix + "/+/output/+/set", mqtt.prefix + "/+/counter/+/clear",
                                    mqtt.prefix + "/+/counter/clear", mqtt.prefix + "/gateway/+/availability",
                                    mqtt.prefix + "/+/gateway", gateway_instance(mqtt, "").topic};
    if (!mqtt.discovery_prefix.empty())
        topics.push_back(mqtt.discovery_prefix + "/status");
    return topics;
}

bool is_discovery_status(const MqttConfig& mqtt, std::string_view topic)
{
    // Without the first test an empty discovery prefix would match the topic "/status".
    return !mqtt.discovery_prefix.empty() && topic == mqtt.discovery_prefix + "/status";
}

std::optional<CommandTopic> command_topic(const MqttConfig& mqtt, std::string_view topic)
{
    // The slash after the prefix is checked too, or prefix "p" would also accept
    // "pq/io1/output/0/set". The prefix is compared as a whole and may itself contain slashes.
    if (topic.size() <= mqtt.prefix.size() || topic.substr(0, mqtt.prefix.size()) != mqtt.prefix ||
        topic[mqtt.prefix.size()] != '/')
        return std::nullopt;
    topic.remove_prefix(mqtt.prefix.size() + 1);
    const std::size_t slash = topic.find('/');
    // A topic with no further level is still a match, with an empty rest; the callers here then
    // refuse it. "p/io1/output/0/set" gives module "io1" and rest "output/0/set".
    if (slash == topic.npos)
        return CommandTopic{std::string(topic), ""};
    return CommandTopic{std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1))};
}

std::vector<Publish> discovery(const MqttConfig& mqtt, std::string_view module)
{
    std::vector<Publish> configs;
    if (mqtt.discovery_prefix.empty())
        return configs;
    const std::string node = node_id(mqtt.prefix, module);
    const std::string id_base = entity_id_base(mqtt.prefix, module);
    // Mode "all" makes an entity available only while both the gateway and the module report
    // "online". The true arguments don't matter, as only the topics are used.
    const std::string availability = "\"availability\": [{\"topic\": " + json_string(gateway_availability(mqtt, true).topic) +
                                     "}, {\"topic\": " + json_string(module_availability(mqtt, module, true).topic) +
                                     "}], \"availability_mode\": \"all\", \"payload_available\": \"online\", "
                                     "\"payload_not_available\": \"offline\"";
    // The shared identifier makes Home Assistant group the module's six entities under one device.
    const std::string device = "\"device\": {\"identifiers\": [" + json_string(node) + "], \"name\": " +
                               json_string(module) + ", \"manufacturer\": \"Tavrix\", \"model\": \"network I/O module\"}";
    for (const Entity& entity : entities) {
        for (int index = 0; index < 2; ++index) {
            const std::string suffix = std::string("_") + kind_names[static_cast<int>(entity.kind)] + "_" + std::to_string(index);
            const std::string object = node + suffix;
            const std::string state = state_topic(mqtt, module, entity.kind, index);
            std::string payload = "{\"name\": " + json_string(std::string(entity.title) + " " + std::to_string(index)) +
                                  ", \"unique_id\": " + json_string(object) + ", \"default_entity_id\": " +
                                  json_string(std::string(entity.component) + "." + id_base + suffix) +
                                  ", \"state_topic\": " + json_string(state) + ", ";
            // Each case ends with a comma and a space, because the availability text follows
            // directly. Only outputs get a command topic, and its "/set" ending has to match the
            // pattern in subscriptions(). With "optimistic" false, the switch shows what the state
            // topic reports, not what was last asked for.
            switch (entity.kind) {
            case ValueKind::output:
                payload += "\"command_topic\": " + json_string(state + "/set") +
                           ", \"payload_on\": \"ON\", \"payload_off\": \"OFF\", \"state_on\": \"ON\", "
                           "\"state_off\": \"OFF\", \"optimistic\": false, ";
                break;
            case ValueKind::input: payload += "\"payload_on\": \"ON\", \"payload_off\": \"OFF\", "; break;
            case ValueKind::counter: payload += "\"state_class\": \"total_increasing\", "; break;
            }
            configs.push_back({config_topic(mqtt, entity, node, index), payload + availability + ", " + device + "}", true});
        }
    }
    return configs;
}

std::vector<Publish> discovery_removed(const MqttConfig& mqtt, std::string_view module)
{
    std::vector<Publish> removed;
    if (mqtt.discovery_prefix.empty())
        return removed;
    // Node and topic come from the same helpers as in discovery(), so the empty payloads reach
    // exactly the topics announced there under the same configuration.
    const std::string node = node_id(mqtt.prefix, module);
    for (const Entity& entity : entities)
        for (int index = 0; index < 2; ++index)
            removed.push_back({config_topic(mqtt, entity, node, index), "", true});
    return removed;
}

}  // namespace tavrix::gateway
