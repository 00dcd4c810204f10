#include "gateway/gateway.h"

#include "gateway/json.h"
#include "gateway/metrics_text.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace tavrix::gateway {
namespace {

const char* const kind_names[] = {"output", "input", "counter"};

// A Home Assistant node id holds letters, digits, '_' and '-' only.
std::string node_id(const std::string& prefix, const std::string& module)
{
    std::string id = prefix + "_" + module;
    for (char& c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            c = '_';
    return id;
}

std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> parts;
    for (std::size_t slash; (slash = text.find('/')) != text.npos; text.remove_prefix(slash + 1))
        parts.emplace_back(text.substr(0, slash));
    parts.emplace_back(text);
    return parts;
}

// A payload as a log line or an error names it: quoted, short, escaped.
std::string quoted(std::string_view payload)
{
    return json_string(payload.substr(0, 64)) + (payload.size() > 64 ? "..." : "");
}

}  // namespace

Gateway::Gateway(EventLoop& loop, const Log& log) : loop_(loop), log_(log) {}

Gateway::~Gateway() = default;

std::string Gateway::topic(const std::string& module, const std::string& rest) const
{
    return mqtt_->config().prefix + "/" + module + "/" + rest;
}

void Gateway::apply(const Config& config, Time now)
{
    if (mqtt_ && (!config.mqtt || !(*config.mqtt == mqtt_->config()))) {
        offline_everything();
        mqtt_.reset();
    }
    if (metrics_ && (!config.prometheus || !(*config.prometheus == metrics_->config())))
        metrics_.reset();

    std::set<std::string> wanted;
    for (const ModuleConfig& module : config.modules)
        wanted.insert(module.name);
    std::vector<std::string> gone;
    for (const auto& [name, module] : modules_)
        if (!wanted.count(name))
            gone.push_back(name);
    for (const std::string& name : gone) {
        log_.info(name + ": removed");
        stop_module(name, true, now);
    }
    for (const ModuleConfig& module : config.modules) {
        const auto found = modules_.find(module.name);
        if (found != modules_.end() && found->second->config() == module)
            continue;
        if (found != modules_.end()) {
            log_.info(module.name + ": changed; starting again");
            stop_module(module.name, false, now);
        }
        start_module(module, now);
    }

    if (config.mqtt && !mqtt_)
        mqtt_ = std::make_unique<MqttLink>(*config.mqtt, loop_, static_cast<MqttListener&>(*this), log_, now);
    if (config.prometheus && !metrics_) {
        metrics_ = std::make_unique<MetricsServer>(*config.prometheus, loop_, [this] { return metrics(); });
        const std::string& address = config.prometheus->address;
        log_.info("metrics at http://" + (address.find(':') != address.npos ? "[" + address + "]" : address) + ":" +
                  std::to_string(metrics_->port()) + "/metrics");
    }
}

void Gateway::start_module(const ModuleConfig& config, Time now)
{
    to_clear_.erase(config.name);
    auto module = std::make_unique<Module>(config, loop_, static_cast<ModuleObserver&>(*this), log_, now);
    Module& added = *module;
    modules_[config.name] = std::move(module);
    if (mqtt_ && mqtt_->connected()) {
        publish_discovery(config.name, false);
        publish_module(added);
    }
}

void Gateway::stop_module(const std::string& name, bool remove_topics, Time now)
{
    const auto found = modules_.find(name);
    std::unique_ptr<Module> module = std::move(found->second);
    modules_.erase(found);
    module->stop(now);
    if (mqtt_) {
        mqtt_->publish(topic(name, "availability"), "offline", true);
        if (remove_topics) {
            if (mqtt_->connected())
                clear_topics(name);
            else
                to_clear_.insert(name);
        }
    }
    // A later event of this wake-up may still name it.
    loop_.defer([gone = std::shared_ptr<Module>(std::move(module))] {});
}

void Gateway::clear_topics(const std::string& name)
{
    for (const char* kind : kind_names)
        for (int index = 0; index < 2; ++index)
            mqtt_->publish(topic(name, std::string(kind) + "/" + std::to_string(index)), "", true);
    publish_discovery(name, true);
}

void Gateway::retire(std::unique_ptr<DeviceSession> session)
{
    retired_.push_back(std::make_unique<RetiredSession>(std::move(session), loop_, [this] {
        loop_.defer([this] { retired_.remove_if([](const auto& retired) { return retired->finished(); }); });
    }));
}

void Gateway::begin_shutdown(Time now)
{
    shutting_down_ = true;
    std::vector<std::string> names;
    for (const auto& [name, module] : modules_)
        names.push_back(name);
    for (const std::string& name : names)
        stop_module(name, false, now);
    offline_everything();
}

void Gateway::offline_everything()
{
    if (!mqtt_)
        return;
    for (const auto& [name, module] : modules_)
        mqtt_->publish(topic(name, "availability"), "offline", true);
    mqtt_->publish(mqtt_->config().prefix + "/gateway/availability", "offline", true);
}

bool Gateway::done() const
{
    return retired_.empty() && (!mqtt_ || !mqtt_->connected() || mqtt_->unacknowledged() == 0);
}

void Gateway::end_shutdown()
{
    if (mqtt_)
        mqtt_->disconnect();
    mqtt_.reset();
    metrics_.reset();
    retired_.clear();
}

void Gateway::value_changed(Module& module, ValueKind kind, int index, Time arrival)
{
    if (!mqtt_ || !mqtt_->connected())
        return;
    publish_value(module, kind, index);
    const double delay = std::chrono::duration<double>(Clock::now() - arrival).count();
    const auto bucket = std::lower_bound(delay_bounds.begin(), delay_bounds.end(), delay) - delay_bounds.begin();
    ++delay_counts_[static_cast<std::size_t>(bucket)];
    delay_sum_ += delay;
}

void Gateway::publish_value(const Module& module, ValueKind kind, int index)
{
    std::string payload;
    switch (kind) {
    case ValueKind::output:
        if (!module.output(index))
            return;
        payload = *module.output(index) ? "ON" : "OFF";
        break;
    case ValueKind::input:
        if (!module.input(index))
            return;
        payload = *module.input(index) ? "ON" : "OFF";
        break;
    case ValueKind::counter:
        if (!module.counter(index))
            return;
        payload = *module.counter(index);
        break;
    }
    mqtt_->publish(topic(module.name(), std::string(kind_names[static_cast<int>(kind)]) + "/" + std::to_string(index)),
                   payload, true);
}

void Gateway::availability_changed(Module& module)
{
    if (mqtt_)
        mqtt_->publish(topic(module.name(), "availability"), module.available() ? "online" : "offline", true);
}

void Gateway::publish_module(const Module& module)
{
    mqtt_->publish(topic(module.name(), "availability"), module.available() ? "online" : "offline", true);
    for (ValueKind kind : {ValueKind::output, ValueKind::input, ValueKind::counter})
        for (int index = 0; index < 2; ++index)
            publish_value(module, kind, index);
}

void Gateway::command_done(Module& module, const Command& command, const std::string& error)
{
    if (error.empty()) {
        log_.info(module.name() + ": " + command.text + ": done");
        return;
    }
    log_.warning(module.name() + ": " + command.text + ": " + error);
    publish_error(module.name(), command.text, error);
}

void Gateway::publish_error(const std::string& module, const std::string& command, const std::string& error)
{
    if (mqtt_)
        mqtt_->publish(topic(module, "error"),
                       "{\"time\": " + json_string(iso_time(std::chrono::system_clock::now())) + ", \"command\": " + json_string(command) +
                           ", \"error\": " + json_string(error) + "}",
                       false);
}

void Gateway::publish_discovery(const std::string& name, bool remove)
{
    const MqttConfig& mqtt = mqtt_->config();
    if (mqtt.discovery_prefix.empty())
        return;
    const std::string node = node_id(mqtt.prefix, name);
    const std::string availability = "\"availability\": [{\"topic\": " +
                                     json_string(mqtt.prefix + "/gateway/availability") + "}, {\"topic\": " +
                                     json_string(topic(name, "availability")) +
                                     "}], \"availability_mode\": \"all\", \"payload_available\": \"online\", "
                                     "\"payload_not_available\": \"offline\"";
    const std::string device = "\"device\": {\"identifiers\": [" + json_string(node) +
                               "], \"name\": " + json_string(name) +
                               ", \"manufacturer\": \"Tavrix\", \"model\": \"network I/O module\"}";
    struct Entity {
        const char* component;
        const char* kind;
        const char* title;
    };
    for (const Entity& entity : {Entity{"switch", "output", "Output"}, Entity{"binary_sensor", "input", "Input"},
                                 Entity{"sensor", "counter", "Counter"}}) {
        for (int index = 0; index < 2; ++index) {
            const std::string object = std::string(entity.kind) + "_" + std::to_string(index);
            const std::string config_topic =
                mqtt.discovery_prefix + "/" + entity.component + "/" + node + "/" + object + "/config";
            if (remove) {
                mqtt_->publish(config_topic, "", true);
                continue;
            }
            const std::string state = topic(name, std::string(entity.kind) + "/" + std::to_string(index));
            std::string payload = "{\"name\": " + json_string(std::string(entity.title) + " " + std::to_string(index)) +
                                  ", \"unique_id\": " + json_string(node + "_" + object) +
                                  ", \"object_id\": " + json_string(node + "_" + object) +
                                  ", \"state_topic\": " + json_string(state) + ", ";
            if (std::string_view(entity.kind) == "output")
                payload += "\"command_topic\": " + json_string(state + "/set") +
                           ", \"payload_on\": \"ON\", \"payload_off\": \"OFF\", \"state_on\": \"ON\", "
                           "\"state_off\": \"OFF\", \"optimistic\": false, ";
            else if (std::string_view(entity.kind) == "input")
                payload += "\"payload_on\": \"ON\", \"payload_off\": \"OFF\", ";
            else
                payload += "\"state_class\": \"total_increasing\", ";
            payload += availability + ", " + device + "}";
            mqtt_->publish(config_topic, payload, true);
        }
    }
}

void Gateway::mqtt_connected()
{
    const MqttConfig& mqtt = mqtt_->config();
    mqtt_->publish(mqtt.prefix + "/gateway/availability", "online", true);
    mqtt_->subscribe(mqtt.prefix + "/+/output/+/set");
    mqtt_->subscribe(mqtt.prefix + "/+/counter/+/clear");
    mqtt_->subscribe(mqtt.prefix + "/+/counter/clear");
    if (!mqtt.discovery_prefix.empty())
        mqtt_->subscribe(mqtt.discovery_prefix + "/status");
    for (const std::string& name : to_clear_) {
        mqtt_->publish(topic(name, "availability"), "offline", true);
        clear_topics(name);
    }
    to_clear_.clear();
    for (const auto& [name, module] : modules_) {
        publish_discovery(name, false);
        publish_module(*module);
    }
}

void Gateway::mqtt_message(const std::string& topic_name, const std::string& payload, bool retained)
{
    const MqttConfig& mqtt = mqtt_->config();
    if (!mqtt.discovery_prefix.empty() && topic_name == mqtt.discovery_prefix + "/status") {
        if (payload == "online") {
            log_.info("MQTT: Home Assistant is online; sending the discovery configs again");
            for (const auto& [name, module] : modules_)
                publish_discovery(name, false);
        }
        return;
    }
    if (shutting_down_ || topic_name.compare(0, mqtt.prefix.size() + 1, mqtt.prefix + "/") != 0)
        return;
    const std::vector<std::string> parts = split(std::string_view(topic_name).substr(mqtt.prefix.size() + 1));
    const auto found = modules_.find(parts[0]);
    if (found == modules_.end()) {
        log_.warning("MQTT: a command for no module of this gateway: " + quoted(topic_name));
        return;
    }
    Module& module = *found->second;
    // A command kept by the broker would be carried out again at every connect.
    if (retained) {
        log_.warning(module.name() + ": a retained command is ignored: " + quoted(topic_name) +
                     "; commands must be published without the retain flag");
        return;
    }
    const std::string rest = topic_name.substr(std::min(topic_name.size(), mqtt.prefix.size() + parts[0].size() + 2));
    Command command;
    std::string fault;
    const bool indexed = parts.size() == 4 && (parts[2] == "0" || parts[2] == "1");
    command.index = indexed ? parts[2][0] - '0' : 0;
    if (parts.size() == 4 && parts[1] == "output" && parts[3] == "set") {
        command.kind = Command::Kind::set_output;
        command.text = rest + " " + payload.substr(0, 64);
        if (!indexed)
            fault = "no output " + quoted(parts[2]) + ": outputs are 0 and 1";
        else if (payload != "ON" && payload != "OFF")
            fault = "the payload must be ON or OFF, not " + quoted(payload);
        command.on = payload == "ON";
    } else if (parts.size() == 4 && parts[1] == "counter" && parts[3] == "clear") {
        command.kind = Command::Kind::clear_counter;
        command.text = rest;
        if (!indexed)
            fault = "no counter " + quoted(parts[2]) + ": counters are 0 and 1";
    } else if (parts.size() == 3 && parts[1] == "counter" && parts[2] == "clear") {
        command.kind = Command::Kind::clear_counters;
        command.text = rest;
    } else {
        command.text = rest;
        fault = "not a command topic";
    }
    if (!fault.empty()) {
        module.count_malformed();
        log_.warning(module.name() + ": malformed command " + quoted(rest) + ": " + fault + "; not sent");
        publish_error(module.name(), command.text, fault);
        return;
    }
    log_.info(module.name() + ": " + command.text);
    module.command(command, Clock::now());
}

std::string Gateway::metrics() const
{
    MetricsText text;
    auto each = [this](auto&& write) {
        for (const auto& [name, module] : modules_)
            write(name, *module);
    };
    text.family("tavrix_up", "gauge", "1 while the module answers, 0 while it does not.");
    each([&](const std::string& name, const Module& m) {
        text.sample("tavrix_up", {{"module", name}}, m.available() ? 1ull : 0ull);
    });
    text.family("tavrix_output_on", "gauge", "1 while the output is on, as the module reports it.");
    each([&](const std::string& name, const Module& m) {
        for (int i = 0; i < 2; ++i)
            if (m.output(i))
                text.sample("tavrix_output_on", {{"module", name}, {"output", i ? "1" : "0"}}, *m.output(i) ? 1ull : 0ull);
    });
    text.family("tavrix_input_active", "gauge", "1 while the input is active, as the module reports it.");
    each([&](const std::string& name, const Module& m) {
        for (int i = 0; i < 2; ++i)
            if (m.input(i))
                text.sample("tavrix_input_active", {{"module", name}, {"input", i ? "1" : "0"}}, *m.input(i) ? 1ull : 0ull);
    });
    text.family("tavrix_pulses_total", "counter", "The module's pulse counter; a clear resets it to zero.");
    each([&](const std::string& name, const Module& m) {
        for (int i = 0; i < 2; ++i) {
            if (!m.counter(i))
                continue;
            const std::string& value = *m.counter(i);
            unsigned long long number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (!value.empty() && error == std::errc() && end == value.data() + value.size())
                text.sample("tavrix_pulses_total", {{"module", name}, {"channel", i ? "1" : "0"}}, number);
        }
    });
    text.family("tavrix_last_answer_timestamp_seconds", "gauge", "When the module last answered a whole poll.");
    each([&](const std::string& name, const Module& m) {
        if (m.last_answer())
            text.sample("tavrix_last_answer_timestamp_seconds", {{"module", name}},
                        std::chrono::duration<double>(m.last_answer()->time_since_epoch()).count());
    });
    text.family("tavrix_polls_total", "counter", "Polls sent to the module.");
    each([&](const std::string& name, const Module& m) {
        text.sample("tavrix_polls_total", {{"module", name}}, static_cast<unsigned long long>(m.counts().polls));
    });
    text.family("tavrix_missed_polls_total", "counter", "Polls left without a complete answer within the timeout.");
    each([&](const std::string& name, const Module& m) {
        text.sample("tavrix_missed_polls_total", {{"module", name}},
                    static_cast<unsigned long long>(m.counts().missed_polls));
    });
    text.family("tavrix_polls_skipped_total", "counter", "Polling ticks that found the previous poll still waiting.");
    each([&](const std::string& name, const Module& m) {
        text.sample("tavrix_polls_skipped_total", {{"module", name}},
                    static_cast<unsigned long long>(m.counts().skipped_polls));
    });
    text.family("tavrix_connections_lost_total", "counter", "Times the module stopped answering after it had answered.");
    each([&](const std::string& name, const Module& m) {
        text.sample("tavrix_connections_lost_total", {{"module", name}},
                    static_cast<unsigned long long>(m.counts().connections_lost));
    });
    text.family("tavrix_commands_total", "counter",
                "Commands from MQTT: ok (the module reported the commanded state), failed, malformed (not sent).");
    each([&](const std::string& name, const Module& m) {
        text.sample("tavrix_commands_total", {{"module", name}, {"result", "ok"}},
                    static_cast<unsigned long long>(m.counts().commands_ok));
        text.sample("tavrix_commands_total", {{"module", name}, {"result", "failed"}},
                    static_cast<unsigned long long>(m.counts().commands_failed));
        text.sample("tavrix_commands_total", {{"module", name}, {"result", "malformed"}},
                    static_cast<unsigned long long>(m.counts().commands_malformed));
    });
    text.family("tavrix_gateway_mqtt_connected", "gauge", "1 while the gateway is connected to its MQTT broker.");
    text.sample("tavrix_gateway_mqtt_connected", {}, mqtt_ && mqtt_->connected() ? 1ull : 0ull);
    text.family("tavrix_gateway_modules", "gauge", "Modules in the gateway's configuration.");
    text.sample("tavrix_gateway_modules", {}, static_cast<unsigned long long>(modules_.size()));
    text.family("tavrix_gateway_publish_delay_seconds", "histogram",
                "From a frame's arrival to the MQTT publish of the value it changed.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < delay_bounds.size(); ++i) {
        cumulative += delay_counts_[i];
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", delay_bounds[i]);
        text.sample("tavrix_gateway_publish_delay_seconds_bucket", {{"le", bound}},
                    static_cast<unsigned long long>(cumulative));
    }
    cumulative += delay_counts_.back();
    text.sample("tavrix_gateway_publish_delay_seconds_bucket", {{"le", "+Inf"}},
                static_cast<unsigned long long>(cumulative));
    text.sample("tavrix_gateway_publish_delay_seconds_sum", {}, delay_sum_);
    text.sample("tavrix_gateway_publish_delay_seconds_count", {}, static_cast<unsigned long long>(cumulative));
    return text.take();
}

}  // namespace tavrix::gateway
