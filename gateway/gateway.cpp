#include "gateway/gateway.h"

#include "gateway/command_parser.h"
#include "gateway/metrics_page.h"
#include "gateway/topics.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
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

Gateway::~Gateway()
{
    loop_.cancel(*this);
}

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

namespace {

// Every retained topic of a module, empty.
std::vector<Publish> topics_removed(const MqttConfig& mqtt, const std::string& name)
{
    std::vector<Publish> topics = states_removed(mqtt, name);
    for (Publish& config : discovery_removed(mqtt, name))
        topics.push_back(std::move(config));
    topics.push_back({module_availability(mqtt, name, false).topic, "", true});
    topics.push_back(module_marker(mqtt, name, false));
    return topics;
}

// What the gateway published under one configuration is not where the next
// one publishes it.
bool leaves_names(const MqttConfig& old, const MqttConfig& next)
{
    return old.host != next.host || old.port != next.port || old.prefix != next.prefix ||
           old.discovery_prefix != next.discovery_prefix || old.gateway_name != next.gateway_name;
}

// How long the old connection may take to empty what it published.
constexpr std::chrono::seconds farewell_limit{5};

}  // namespace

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
    if (farewell_) {
        // Read again while the old names are emptied: this file is the next.
        farewell_->next = config.mqtt;
    } else if (mqtt_ && config.mqtt && leaves_names(mqtt_->config(), *config.mqtt)) {
        leave_names(*config.mqtt, now);
    } else if (mqtt_ && !(config.mqtt && *config.mqtt == mqtt_->config())) {
        // The same names on the same broker, reached otherwise: a new
        // connection takes over the removals the old one still owed.
        mqtt_.reset();
        outbox_.keep_only_removals();
        if (!config.mqtt) {
            outbox_ = Outbox();
            rules_.reset();
        }
    }
    if (config.mqtt && !mqtt_)
        start_link(*config.mqtt, now);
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

void Gateway::start_link(const MqttConfig& config, Time now)
{
    mqtt_ = std::make_unique<MqttLink>(config, loop_, static_cast<MqttListener&>(*this), outbox_, log_, now);
    if (rules_ && rules_->self() == config.gateway_name) {
        rules_->disconnected();
    } else {
        rules_.emplace(config.gateway_name);
    }
    rules_connected_ = false;
    // Gateways had one availability topic before they had names.
    send(shared_availability_removed(config));
    for (const auto& [name, module] : modules_)
        announce(*module, now);
}

// A reload that leaves the broker, the prefix, the discovery prefix or the
// gateway's name: what it published under the old ones is emptied through
// the old connection, whose orderly end then drops its last will, before
// the new one is made (its will names the new availability).
void Gateway::leave_names(const MqttConfig& next, Time now)
{
    const MqttConfig old = mqtt_->config();
    rules_->leave_all(now);
    follow_rules(now);
    outbox_.drop_waiting_values();
    // On the same broker, a topic the new names publish as well stays.
    std::set<std::string> staying;
    if (old.host == next.host && old.port == next.port) {
        for (const auto& [name, module] : modules_)
            for (const Publish& topic : topics_removed(next, name))
                staying.insert(topic.topic);
        staying.insert(gateway_availability(next, false).topic);
    }
    for (const auto& [name, module] : modules_) {
        if (!rules_->publishes(name))
            continue;
        for (const Publish& topic : topics_removed(old, name))
            if (!staying.count(topic.topic))
                send(topic);
    }
    if (const Publish availability = gateway_availability(old, false); !staying.count(availability.topic))
        send({availability.topic, "", true});
    rules_.reset();
    farewell_ = Farewell{next, now + farewell_limit};
    log_.info("MQTT: emptying what this gateway published at " + old.host + ":" + std::to_string(old.port) +
              " under its old names before it connects anew");
    loop_.schedule(*this, now);
}

void Gateway::end_farewell(Time now)
{
    const MqttConfig& old = mqtt_->config();
    const std::string where = old.host + ":" + std::to_string(old.port);
    if (!outbox_.settled())
        log_.warning("MQTT: left " + where + " after " + std::to_string(farewell_limit.count()) + " s with " +
                     std::to_string(outbox_.waiting() + outbox_.in_flight()) +
                     " topics of the old names not yet emptied; they may stay retained there");
    else
        log_.info("MQTT: emptied what this gateway published at " + where + " under its old names");
    mqtt_.reset();
    outbox_ = Outbox();
    const std::optional<MqttConfig> next = farewell_->next;
    farewell_.reset();
    if (next)
        start_link(*next, now);
}

void Gateway::due(Time now)
{
    if (farewell_) {
        if (outbox_.settled() || now >= farewell_->until)
            end_farewell(now);
        else
            loop_.schedule(*this, std::min(farewell_->until, now + std::chrono::milliseconds(50)));
        return;
    }
    if (!rules_)
        return;
    // Nothing is judged on what a lost connection said last.
    if (rules_connected_ && !(mqtt_ && mqtt_->connected())) {
        rules_->disconnected();
        rules_connected_ = false;
    }
    rules_->due(now);
    follow_rules(now);
}

void Gateway::start_module(const ModuleConfig& config, Time now)
{
    auto module = std::make_unique<Module>(config, loop_, static_cast<ModuleObserver&>(*this), log_, now);
    Module& added = *module;
    modules_[config.name] = std::move(module);
    announce(added, now);
}

// The claim goes first: the module's topics only once it came back from the broker.
void Gateway::announce(const Module& module, Time now)
{
    if (!mqtt_ || !rules_)
        return;
    watch_topics(module.name(), true);
    rules_->serve(module.name(), now);
    follow_rules(now);
}

// What the rules ask for, carried out, and their next deadline.
void Gateway::follow_rules(Time now)
{
    if (!rules_)
        return;
    const MqttConfig& mqtt = mqtt_->config();
    using Kind = MarkerRules::Action::Kind;
    for (const MarkerRules::Action& action : rules_->take_actions()) {
        const std::string& name = action.module;
        const std::string other = "gateway " + quoted(action.other);
        switch (action.kind) {
        case Kind::claim: send(module_marker(mqtt, name, true)); break;
        case Kind::publish:
            if (const auto found = modules_.find(name); found != modules_.end()) {
                send(discovery(mqtt, name));
                publish_module(*found->second);
            }
            break;
        case Kind::withdraw:
            forget_topics(name);
            others_log_.warning(name + ": " + other + " serves it, and it is in this gateway's configuration too; this one "
                         "publishes nothing of it while that one is online (give each module to one gateway)");
            break;
        case Kind::shared:
            others_log_.warning(name + ": the broker names " + other + " as serving it; this gateway takes it over (if that "
                         "one keeps it in its configuration too, give each module to one gateway)");
            break;
        case Kind::empty:
            forget_topics(name);
            send(topics_removed(mqtt, name));
            log_.info(name + ": no gateway serves it now; its topics are emptied");
            break;
        case Kind::handed_over:
            forget_topics(name);
            others_log_.info(name + ": " + other + " serves it now; its topics stay");
            break;
        case Kind::empty_marker:
            send(module_marker(mqtt, name, false));
            others_log_.info(name + ": the broker names this gateway as serving it, which it does not; that marker is emptied");
            break;
        case Kind::claim_unseen:
            others_log_.warning(name + ": the broker did not send back this gateway's claim " + quoted(module_marker(mqtt, name, true).topic) +
                         " within " + std::to_string(MarkerRules::claim_unseen_after.count()) +
                         " s (do its access rules let this gateway publish it?); the module's topics wait for it");
            break;
        }
    }
    const std::optional<Time> next = rules_->next_due();
    loop_.schedule(*this, next ? std::max(*next, now) : Time::max());
}

void Gateway::watch_topics(const std::string& name, bool watch)
{
    for (const std::string& pattern : module_subscriptions(mqtt_->config(), name)) {
        if (watch)
            mqtt_->subscribe(pattern);
        else
            mqtt_->unsubscribe(pattern);
    }
}

// Nothing more of the module goes from here, not even what waits.
void Gateway::forget_topics(const std::string& name)
{
    for (const Publish& topic : topics_removed(mqtt_->config(), name))
        outbox_.forget(topic.topic);
}

// A topic of this gateway's that another client emptied: that one goes again.
void Gateway::republish(const std::string& topic)
{
    const MqttConfig& mqtt = mqtt_->config();
    const std::optional<std::string> name = published_module(mqtt, topic);
    const auto found = name ? modules_.find(*name) : modules_.end();
    if (found == modules_.end())
        return;
    const Module& module = *found->second;
    for (const Publish& config : discovery(mqtt, module.name()))
        if (config.topic == topic)
            return send(config);
    if (topic == module_availability(mqtt, module.name(), true).topic)
        return send(module_availability(mqtt, module.name(), module.available()));
    for (ValueKind kind : {ValueKind::output, ValueKind::input, ValueKind::counter})
        for (int index = 0; index < 2; ++index)
            if (state(mqtt, module.name(), kind, index, "").topic == topic)
                return publish_value(module, kind, index, std::nullopt);
}

void Gateway::stop_module(const std::string& name, bool remove_topics, Time now)
{
    const auto found = modules_.find(name);
    std::unique_ptr<Module> module = std::move(found->second);
    modules_.erase(found);
    module->stop(now);
    if (rules_) {
        if (remove_topics) {
            // Nothing of it waits to go: its topics stay as they are until it is judged.
            forget_topics(name);
            watch_topics(name, false);
            rules_->stop(name, now);
            follow_rules(now);
        } else if (rules_->publishes(name)) {
            send(module_availability(mqtt_->config(), name, false));
        }
    }
    // A later event of this wake-up may still name it.
    loop_.defer([gone = std::shared_ptr<Module>(std::move(module))] {});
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
    if (rules_)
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
    loop_.cancel(*this);
    if (mqtt_)
        mqtt_->end(outbox_.settled());
    mqtt_.reset();
    metrics_.reset();
    retired_.clear();
}

void Gateway::value_changed(Module& module, ValueKind kind, int index, Time arrival)
{
    if (rules_ && rules_->publishes(module.name()))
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
    if (rules_ && rules_->publishes(module.name()))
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
    if (!rules_)
        return;
    const MqttConfig& mqtt = mqtt_->config();
    for (const std::string& topic : subscriptions(mqtt))
        mqtt_->subscribe(topic);
    // After the subscriptions: another live gateway of this name answers it.
    mqtt_->publish_own(gateway_instance(mqtt, instance_));
    for (const auto& [name, module] : modules_)
        watch_topics(name, true);
    // The broker sends its retained markers and availabilities again.
    const Time now = Clock::now();
    rules_->disconnected();
    rules_->connected(now);
    rules_connected_ = true;
    follow_rules(now);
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
    if (!rules_)
        return;
    const MqttConfig& mqtt = mqtt_->config();
    if (topic == gateway_availability(mqtt, true).topic) {
        own_availability_seen(payload);
        return;
    }
    if (topic == gateway_instance(mqtt, "").topic) {
        instance_seen(payload, retained);
        return;
    }
    const Time now = Clock::now();
    if (is_discovery_status(mqtt, topic)) {
        if (payload == "online") {
            others_log_.info("MQTT: Home Assistant is online; sending the discovery configs again");
            outbox_.put_again(mqtt.discovery_prefix + "/");
            mqtt_->outbox_changed();
        }
        return;
    }
    if (const std::optional<std::string> gateway = gateway_of_availability(mqtt, topic)) {
        rules_->gateway_seen(*gateway, payload == "online", now);
        follow_rules(now);
        return;
    }
    if (const std::optional<std::string> module = marker_module(mqtt, topic)) {
        if (rules_->publishes(*module) && !payload.empty() && payload != mqtt.gateway_name && !rules_->live(payload))
            others_log_.info(*module + ": the broker names gateway " + quoted(payload) +
                             ", which is not online, as serving it; this gateway claims it back");
        rules_->marker_seen(*module, payload, now);
        follow_rules(now);
        return;
    }
    // The gateway's own topics come back to it: only an emptied one is news.
    if (const std::optional<std::string> module = published_module(mqtt, topic)) {
        if (payload.empty() && rules_->publishes(*module)) {
            others_log_.info(*module + ": " + quoted(topic) + " was emptied by another client; publishing it again");
            republish(topic);
        }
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
    // Another gateway publishes it, and takes its commands.
    if (!rules_->publishes(target->module))
        return;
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
    module.command(std::get<Command>(command), now);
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
