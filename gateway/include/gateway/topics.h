#pragma once

#include "gateway/config.h"
#include "gateway/module.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The gateway's MQTT topics and Home Assistant's discovery configs, as
// messages for the link to publish: PREFIX/MODULE/KIND/INDEX holds a state,
// PREFIX/MODULE/availability and PREFIX/gateway/NAME/availability say who answers.
namespace tavrix::gateway {

struct Publish {
    std::string topic;
    std::string payload;
    bool retained = true;
    bool operator==(const Publish&) const = default;
};

// PREFIX/gateway/NAME/availability: this gateway's, and its last will.
Publish gateway_availability(const MqttConfig& mqtt, bool online);
// PREFIX/gateway/NAME/instance: who this gateway is (host, process), sent at
// each connect and not retained, so that two live gateways of one name see
// each other.
Publish gateway_instance(const MqttConfig& mqtt, std::string_view instance);
// The availability all gateways shared before they had names, emptied.
Publish shared_availability_removed(const MqttConfig& mqtt);
// PREFIX/MODULE/gateway: the name of the gateway that serves the module
// (empty: none), so that gateways on one broker can hand a module over.
Publish module_marker(const MqttConfig& mqtt, std::string_view module, bool serving);
Publish module_availability(const MqttConfig& mqtt, std::string_view module, bool online);
// `payload`: on_off() of an output or input, the device's text for a counter.
std::string on_off(bool on);
Publish state(const MqttConfig& mqtt, std::string_view module, ValueKind kind, int index, std::string payload);
// Empty retained states, so that the broker forgets a removed module's.
std::vector<Publish> states_removed(const MqttConfig& mqtt, std::string_view module);
Publish command_error(const MqttConfig& mqtt, std::string_view module, std::string_view command, std::string_view error,
                      std::chrono::system_clock::time_point time);

// What the gateway subscribes to: the command topics, the markers, its own
// availability and instance, and Home Assistant's status.
std::vector<std::string> subscriptions(const MqttConfig& mqtt);
bool is_discovery_status(const MqttConfig& mqtt, std::string_view topic);

// A topic below the prefix, split at its module: "tavrix/beta/output/1/set"
// is "beta" and "output/1/set". Nothing for a topic outside the prefix.
struct CommandTopic {
    std::string module;
    std::string rest;
    bool operator==(const CommandTopic&) const = default;
};
std::optional<CommandTopic> command_topic(const MqttConfig& mqtt, std::string_view topic);
// The module of a marker topic.
std::optional<std::string> marker_module(const MqttConfig& mqtt, std::string_view topic);
// The gateway whose availability `topic` is (PREFIX/gateway/NAME/availability).
std::optional<std::string> gateway_of_availability(const MqttConfig& mqtt, std::string_view topic);
// What a gateway subscribes to of a module it serves: the topics it
// publishes of it but the marker, to see another client empty them.
std::vector<std::string> module_subscriptions(const MqttConfig& mqtt, std::string_view module);
// The module a topic of module_subscriptions() belongs to.
std::optional<std::string> published_module(const MqttConfig& mqtt, std::string_view topic);

// How a module's entity ids begin ("tavrix_pump_house" of
// "switch.tavrix_pump_house_output_0"), as Home Assistant makes them of the
// ids the gateway suggests: lower-case, every run of characters other than
// letters and digits one '_', none at either end. Two modules that give one
// are told apart by Home Assistant with a "_2".
std::string entity_id_base(const std::string& prefix, std::string_view module);

// A module's six entities for Home Assistant; none when discovery is off.
std::vector<Publish> discovery(const MqttConfig& mqtt, std::string_view module);
std::vector<Publish> discovery_removed(const MqttConfig& mqtt, std::string_view module);

}  // namespace tavrix::gateway
