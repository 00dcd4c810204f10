#include "gateway/gateway.h"

#include "gateway/command_parser.h"
#include "gateway/metrics_page.h"
#include "gateway/topics.h"

namespace tavrix::gateway {

Gateway::Gateway(EventLoop& loop, const Log& log) : loop_(loop), log_(log) {}

Gateway::~Gateway() = default;

void Gateway::send(const Publish& message)
{
    mqtt_->publish(message.topic, message.payload, message.retained);
}

void Gateway::send(const std::vector<Publish>& messages)
{
    for (const Publish& message : messages)
        send(message);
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
        send(discovery(mqtt_->config(), config.name));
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
        send(module_availability(mqtt_->config(), name, false));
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
    send(states_removed(mqtt_->config(), name));
    send(discovery_removed(mqtt_->config(), name));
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
        send(module_availability(mqtt_->config(), name, false));
    send(gateway_availability(mqtt_->config(), false));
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
    delays_.record(std::chrono::duration<double>(Clock::now() - arrival).count());
}

void Gateway::publish_value(const Module& module, ValueKind kind, int index)
{
    const MqttConfig& mqtt = mqtt_->config();
    if (kind == ValueKind::output && module.output(index))
        send(state(mqtt, module.name(), kind, index, on_off(*module.output(index))));
    else if (kind == ValueKind::input && module.input(index))
        send(state(mqtt, module.name(), kind, index, on_off(*module.input(index))));
    else if (kind == ValueKind::counter && module.counter(index))
        send(state(mqtt, module.name(), kind, index, *module.counter(index)));
}

void Gateway::availability_changed(Module& module)
{
    if (mqtt_)
        send(module_availability(mqtt_->config(), module.name(), module.available()));
}

void Gateway::publish_module(const Module& module)
{
    send(module_availability(mqtt_->config(), module.name(), module.available()));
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
        send(command_error(mqtt_->config(), module, command, error, std::chrono::system_clock::now()));
}

void Gateway::mqtt_connected()
{
    const MqttConfig& mqtt = mqtt_->config();
    send(gateway_availability(mqtt, true));
    for (const std::string& topic : subscriptions(mqtt))
        mqtt_->subscribe(topic);
    for (const std::string& name : to_clear_) {
        send(module_availability(mqtt, name, false));
        clear_topics(name);
    }
    to_clear_.clear();
    for (const auto& [name, module] : modules_) {
        send(discovery(mqtt, name));
        publish_module(*module);
    }
}

void Gateway::mqtt_message(const std::string& topic, const std::string& payload, bool retained)
{
    const MqttConfig& mqtt = mqtt_->config();
    if (is_discovery_status(mqtt, topic)) {
        if (payload == "online") {
            log_.info("MQTT: Home Assistant is online; sending the discovery configs again");
            for (const auto& [name, module] : modules_)
                send(discovery(mqtt, name));
        }
        return;
    }
    const std::optional<CommandTopic> target = command_topic(mqtt, topic);
    if (shutting_down_ || !target)
        return;
    const auto found = modules_.find(target->module);
    if (found == modules_.end()) {
        log_.warning("MQTT: a command for no module of this gateway: " + quoted(topic));
        return;
    }
    Module& module = *found->second;
    // A command kept by the broker would be carried out again at every connect.
    if (retained) {
        log_.warning(module.name() + ": a retained command is ignored: " + quoted(topic) +
                     "; commands must be published without the retain flag");
        return;
    }
    const auto command = parse_command(target->rest, payload);
    if (const auto* fault = std::get_if<CommandFault>(&command)) {
        module.count_malformed();
        log_.warning(module.name() + ": malformed command " + quoted(target->rest) + ": " + fault->error + "; not sent");
        publish_error(module.name(), fault->command, fault->error);
        return;
    }
    log_.info(module.name() + ": " + std::get<Command>(command).text);
    module.command(std::get<Command>(command), Clock::now());
}

std::string Gateway::metrics() const
{
    GatewayFigures figures{.modules = {}, .mqtt_connected = mqtt_ && mqtt_->connected(), .delays = delays_};
    figures.modules.reserve(modules_.size());
    for (const auto& [name, m] : modules_) {
        const auto last = m->last_answer();
        figures.modules.push_back({
            .name = name,
            .up = m->available(),
            .outputs = {m->output(0), m->output(1)},
            .inputs = {m->input(0), m->input(1)},
            .counters = {m->counter(0), m->counter(1)},
            .last_answer = last ? std::optional(std::chrono::duration<double>(last->time_since_epoch()).count())
                                : std::nullopt,
            .polls = m->counts().polls,
            .missed_polls = m->counts().missed_polls,
            .skipped_polls = m->counts().skipped_polls,
            .connections_lost = m->counts().connections_lost,
            .commands_ok = m->counts().commands_ok,
            .commands_failed = m->counts().commands_failed,
            .commands_malformed = m->counts().commands_malformed,
        });
    }
    return metrics_page(figures);
}

}  // namespace tavrix::gateway
