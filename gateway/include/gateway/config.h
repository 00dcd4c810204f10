#pragma once

#include "session/answer_policy.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::gateway {

struct MqttConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    std::string prefix = "tavrix";
    std::string discovery_prefix = "homeassistant";  // empty: no discovery
    std::string username;
    std::string password;  // the broker's, as UTF-8
    std::string ca_file, cert_file, key_file;
    // [gateway] name: whose availability the modules' entities follow, and
    // whose marker says which gateway serves a module.
    std::string gateway_name = "gateway";
    bool operator==(const MqttConfig&) const = default;
};

// The name a gateway has unless its file gives one: the host's short name,
// lower-cased, with anything but letters, digits, '-' and '_' made '-'.
std::string default_gateway_name(std::string_view host_name);

struct PrometheusConfig {
    std::string address = "127.0.0.1";  // IPv4 literal or an IPv6 literal
    std::uint16_t port = 9874;
    bool operator==(const PrometheusConfig&) const = default;
};

struct ModuleConfig {
    std::string name;
    std::string host;
    std::uint16_t port = 42280;
    std::u16string password;  // as the window's password box would hold it
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds timeout = default_answer_timeout;
    // Polls in a row without a complete answer before the module is offline
    // and its connection renewed (fewer than 2 count as 2); 0: never.
    int max_missed = default_max_missed;
    bool operator==(const ModuleConfig&) const = default;
};

struct Config {
    std::optional<MqttConfig> mqtt;
    std::optional<PrometheusConfig> prometheus;
    std::vector<ModuleConfig> modules;
    std::vector<std::string> warnings;  // "FILE:LINE: KEY: what": usable, but said in the log
};

// A file that can't be used, said in one line: "FILE:LINE: KEY: what is wrong".
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the whole file; `environment` looks up password_env.
Config load_config(const std::string& path);

}  // namespace tavrix::gateway
