#include "gateway/gateway.h"

#include "gateway/command_parser.h"
#include "gateway/metrics_page.h"
#include "gateway/topics.h"

#include <cstdio>
#include <random>
#include <unistd.h>

namespace tavrix::gateway {

namespace {

std::string new_instance()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::random_device random;
    char tail[32];
    std::snprintf(tail, sizeof tail, " pid %ld %08x", static_cast<long>(::getpid()), random());
    return host + std::string(tail);
}

}  // namespace

Gateway::Gateway(EventLoop& loop, const Log& log)
    : loop_(loop), log_(log), others_log_(log, loop), instance_(new_instance())
{
}

Gateway::~Gateway() = default;

// Retained topics go through the outbox's cache, newest value only; the
// link sends them at the broker's pace, now or at the next connection.
void Gateway::send(const Publish& message)
{
    outbox_.put(message);
    if (mqtt_)
        mqtt_->outbox_changed();
}

void Gateway::send(const std::vector<Publish>& messages)
{
    for (const Publish& message : messages)
        send(message);
}

void Gateway::apply(const Config& config, Time now)
{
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
    // A new broker connection takes over what the old one still owed: the
    // removals just made (a removed module's availability too) and any not
    // yet acknowledged. The modules' topics are put again under the new settings.
    const bool renew = mqtt_ && (!config.mqtt || !(*config.mqtt == mqtt_->config()));
    if (renew) {
        const Publish availability = gateway_availability(mqtt_->config(), false);
        mqtt_.reset();
        outbox_.keep_only_removals();
        // A gateway renamed (or moved to another prefix) leaves no availability of its old name behind.
        if (config.mqtt && availability.topic != gateway_availability(*config.mqtt, false).topic)
            outbox_.put({availability.topic, "", true}, now);
    }
    if (config.mqtt && !mqtt_) {
        mqtt_ = std::make_unique<MqttLink>(*config.mqtt, loop_, static_cast<MqttListener&>(*this), outbox_, log_, now);
        // Gateways had one availability topic before they had names.
        send(shared_availability_removed(mqtt_->config()));
        for (const auto& [name, module] : modules_)
            announce(*module);
    } else if (!config.mqtt) {
        outbox_ = Outbox();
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

    if (config.prometheus && !metrics_) {
        metrics_ = std::make_unique<MetricsServer>(*config.prometheus, loop_, [this] { return metrics(); });
        const std::string& address = config.prometheus->address;
        log_.info("metrics at http://" + (address.find(':') != address.npos ? "[" + address + "]" : address) + ":" +
                  std::to_string(metrics_->port()) + "/metrics");
    }
}

void Gateway::start_module(const ModuleConfig& config, Time now)
{
    auto module = std::make_unique<Module>(config, loop_, static_cast<ModuleObserver&>(*this), log_, now);
    Module& added = *module;
    modules_[config.name] = std::move(module);
    pending_removals_.erase(config.name);
    if (mqtt_)
        announce(added);
}

// Everything the broker holds of a module: its discovery configs, states,
// availability, and the marker that names this gateway as its own.
void Gateway::announce(const Module& module)
{
    send(discovery(mqtt_->config(), module.name()));
    publish_module(module);
    send(module_marker(mqtt_->config(), module.name(), true));
    markers_[module.name()] = {mqtt_->config().gateway_name, false};
}

void Gateway::stop_module(const std::string& name, bool remove_topics, Time now)
{
    const auto found = modules_.find(name);
    std::unique_ptr<Module> module = std::move(found->second);
    modules_.erase(found);
    module->stop(now);
    if (mqtt_) {
        if (remove_topics)
            release(name);
        else
            send(module_availability(mqtt_->config(), name, false));
    }
    // A later event of this wake-up may still name it.
    loop_.defer([gone = std::shared_ptr<Module>(std::move(module))] {});
}

// Every retained topic of a module, empty.
std::vector<Publish> Gateway::module_topics_removed(const std::string& name) const
{
    const MqttConfig& mqtt = mqtt_->config();
    std::vector<Publish> topics = states_removed(mqtt, name);
    for (Publish& config : discovery_removed(mqtt, name))
        topics.push_back(std::move(config));
    topics.push_back({module_availability(mqtt, name, false).topic, "", true});
    topics.push_back(module_marker(mqtt, name, false));
    return topics;
}

// A removed module leaves nothing on the broker, its availability and marker
// included, but only while its marker names this gateway: a module moved to
// another gateway stays as that one publishes it, whichever reload came
// first. A marker not seen yet is waited for (at the next connection).
void Gateway::release(const std::string& name)
{
    const std::string& self = mqtt_->config().gateway_name;
    const auto marker = markers_.find(name);
    const std::string owner = marker != markers_.end() ? marker->second.owner : std::string();
    if (marker != markers_.end())
        markers_.erase(marker);
    for (const Publish& topic : module_topics_removed(name))
        outbox_.forget(topic.topic);
    if (owner == self)
        send(module_topics_removed(name));
    else if (!owner.empty())
        others_log_.info(name + ": gateway " + quoted(owner) + " serves it now; its topics stay");
    else
        pending_removals_.insert(name);
}

// A module's marker as the broker holds it.
void Gateway::marker_seen(const std::string& name, const std::string& owner)
{
    const std::string& self = mqtt_->config().gateway_name;
    const auto served = modules_.find(name);
    if (served == modules_.end()) {
        if (pending_removals_.erase(name) && owner == self)
            send(module_topics_removed(name));
        return;
    }
    Marker& known = markers_[name];
    // What the broker sent before this gateway's own claim came back to it
    // is older than the claim: only another gateway's name there is news.
    if (!known.confirmed) {
        if (owner == self)
            known = {owner, true};
        else if (!owner.empty())
            others_log_.warning(name + ": the broker names gateway " + quoted(owner) +
                                " as serving it, and this gateway serves it too; give each module to one gateway");
        return;
    }
    if (owner.empty()) {
        // Emptied by a gateway that served it before and saw this one's claim too late.
        others_log_.info(name + ": its topics were emptied by another gateway; publishing them again");
        announce(*served->second);
        return;
    }
    if (owner != self && owner != known.owner)
        others_log_.warning(name + ": the broker names gateway " + quoted(owner) +
                            " as serving it, and this gateway serves it too; give each module to one gateway");
    known.owner = owner;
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
    // Only the offline messages (and removals owed) matter now.
    outbox_.drop_waiting_values();
    std::vector<std::string> names;
    for (const auto& [name, module] : modules_)
        names.push_back(name);
    for (const std::string& name : names)
        stop_module(name, false, now);
    if (mqtt_)
        send(gateway_availability(mqtt_->config(), false));
}

bool Gateway::done() const
{
    return retired_.empty() && (!mqtt_ || !mqtt_->connected() || outbox_.settled());
}

// DISCONNECT only once the broker has acknowledged everything offline;
// otherwise the connection is just dropped and the broker publishes the
// last will, so that no module stays online for Home Assistant.
void Gateway::end_shutdown()
{
    if (mqtt_)
        mqtt_->end(outbox_.settled());
    mqtt_.reset();
    metrics_.reset();
    retired_.clear();
}

void Gateway::value_changed(Module& module, ValueKind kind, int index, Time arrival)
{
    if (mqtt_)
        publish_value(module, kind, index, arrival);
}

void Gateway::publish_value(const Module& module, ValueKind kind, int index, std::optional<Time> arrival)
{
    const MqttConfig& mqtt = mqtt_->config();
    std::optional<Publish> message;
    if (kind == ValueKind::output && module.output(index))
        message = state(mqtt, module.name(), kind, index, on_off(*module.output(index)));
    else if (kind == ValueKind::input && module.input(index))
        message = state(mqtt, module.name(), kind, index, on_off(*module.input(index)));
    else if (kind == ValueKind::counter && module.counter(index))
        message = state(mqtt, module.name(), kind, index, *module.counter(index));
    if (!message)
        return;
    outbox_.put(*message, arrival);
    mqtt_->outbox_changed();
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
            publish_value(module, kind, index, std::nullopt);
}

void Gateway::command_done(Module& module, const Command& command, const std::string& error)
{
    if (error.empty()) {
        others_log_.info(module.name() + ": " + command.text + ": done");
        return;
    }
    others_log_.warning(module.name() + ": " + command.text + ": " + error);
    publish_error(module.name(), command.text, error);
}

// Errors are events, each of its own: a bounded number wait for the
// broker, and what does not fit is counted and said now and then.
void Gateway::publish_error(const std::string& module, const std::string& command, const std::string& error)
{
    if (!mqtt_)
        return;
    const Time now = Clock::now();
    if (outbox_.event(command_error(mqtt_->config(), module, command, error, std::chrono::system_clock::now()))) {
        mqtt_->outbox_changed();
    } else if (!dropped_said_at_ || now - *dropped_said_at_ >= std::chrono::minutes(1)) {
        log_.warning("MQTT: too many command errors wait for the broker; " + std::to_string(outbox_.events_dropped()) +
                     " not published so far (tavrix_gateway_mqtt_events_dropped_total)");
        dropped_said_at_ = now;
    }
}

// Everything the broker should hold is queued in the outbox already (again,
// after a lost connection); it goes a window at a time.
void Gateway::mqtt_connected()
{
    const MqttConfig& mqtt = mqtt_->config();
    for (const std::string& topic : subscriptions(mqtt))
        mqtt_->subscribe(topic);
    // After the subscriptions: another live gateway of this name answers it.
    mqtt_->publish_own(gateway_instance(mqtt, instance_));
}

// This gateway's availability says something else than "online" while it is
// connected: another gateway of its name stopped (or an old connection's last
// will came late). Its modules' entities follow this topic, so it is put right at once.
void Gateway::own_availability_seen(const std::string& payload)
{
    if (payload == "online" || shutting_down_ || !mqtt_->connected())
        return;
    others_log_.info("MQTT: the broker says this gateway is " + quoted(payload) + "; publishing \"online\" again");
    mqtt_->publish_own(gateway_availability(mqtt_->config(), true));
}

// Another live gateway with this one's name: both publish one availability
// and one last will, so that the stop of either makes the other's modules
// unavailable. Each says it once per other instance and answers with its
// own, so that the one that connected later sees the earlier one too.
void Gateway::instance_seen(const std::string& payload, bool retained)
{
    constexpr std::size_t most = 16;
    if (retained || payload.empty() || payload == instance_ || namesakes_.count(payload) || namesakes_.size() >= most)
        return;
    namesakes_.insert(payload);
    others_log_.warning("MQTT: another gateway named " + quoted(mqtt_->config().gateway_name) +
                        " is connected to this broker (" + quoted(payload) + "; this one is " + quoted(instance_) +
                        "); give each gateway a name of its own ([gateway] name)");
    mqtt_->publish_own(gateway_instance(mqtt_->config(), instance_));
}

void Gateway::mqtt_handed(Time arrival)
{
    delays_.record(std::chrono::duration<double>(Clock::now() - arrival).count());
}

void Gateway::mqtt_message(const std::string& topic, const std::string& payload, bool retained)
{
    const MqttConfig& mqtt = mqtt_->config();
    if (topic == gateway_availability(mqtt, true).topic) {
        own_availability_seen(payload);
        return;
    }
    if (topic == gateway_instance(mqtt, "").topic) {
        instance_seen(payload, retained);
        return;
    }
    if (is_discovery_status(mqtt, topic)) {
        if (payload == "online") {
            others_log_.info("MQTT: Home Assistant is online; sending the discovery configs again");
            outbox_.put_again(mqtt.discovery_prefix + "/");
            mqtt_->outbox_changed();
        }
        return;
    }
    if (const std::optional<std::string> module = marker_module(mqtt, topic)) {
        marker_seen(*module, payload);
        return;
    }
    const std::optional<CommandTopic> target = command_topic(mqtt, topic);
    if (shutting_down_ || !target)
        return;
    const auto found = modules_.find(target->module);
    if (found == modules_.end()) {
        others_log_.warning("MQTT: a command for no module of this gateway: " + quoted(topic));
        return;
    }
    Module& module = *found->second;
    // A command kept by the broker would be carried out again at every connect.
    if (retained) {
        others_log_.warning(module.name() + ": a retained command is ignored: " + quoted(topic) +
                            "; commands must be published without the retain flag");
        return;
    }
    const auto command = parse_command(target->rest, payload);
    if (const auto* fault = std::get_if<CommandFault>(&command)) {
        module.count_malformed();
        others_log_.warning(module.name() + ": malformed command " + quoted(target->rest) + ": " + fault->error +
                            "; not sent");
        publish_error(module.name(), fault->command, fault->error);
        return;
    }
    // A command's text is a known topic and ON or OFF: nothing of the sender's.
    others_log_.info(module.name() + ": " + std::get<Command>(command).text);
    module.command(std::get<Command>(command), Clock::now());
}

std::string Gateway::metrics() const
{
    GatewayFigures figures{.modules = {},
                           .mqtt_connected = mqtt_ && mqtt_->connected(),
                           .delays = delays_,
                           .mqtt_waiting = outbox_.waiting(),
                           .mqtt_in_flight = outbox_.in_flight(),
                           .mqtt_events_dropped = outbox_.events_dropped(),
                           .loop_longest_turn = std::chrono::duration<double>(loop_.longest_turn(Clock::now())).count()};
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
