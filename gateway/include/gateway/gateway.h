#pragma once

#include "gateway/config.h"
#include "gateway/event_loop.h"
#include "gateway/limited_log.h"
#include "gateway/log.h"
#include "gateway/marker_rules.h"
#include "gateway/metrics_page.h"
#include "gateway/metrics_server.h"
#include "gateway/module.h"
#include "gateway/mqtt_link.h"
#include "gateway/outbox.h"
#include "gateway/retired_session.h"
#include "gateway/topics.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrix::gateway {

// The whole service on one loop: the modules of the configuration, the MQTT
// link that publishes them and takes their commands, and the metrics page.
class Gateway final : private ModuleObserver, private MqttListener, private EventLoop::Timer {
public:
    Gateway(EventLoop& loop, const Log& log);
    ~Gateway() override;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The first configuration, or a new one read again: modules added start,
    // removed ones stop, changed ones restart, the others go on untouched.
    // Throws std::runtime_error when the metrics page can't listen.
    void apply(const Config& config, Time now);
    // Stops every module and publishes them and the gateway offline; done()
    // says when that has reached the broker and the sessions have closed.
    void begin_shutdown(Time now);
    bool done() const;
    void end_shutdown();

    std::string metrics() const;
    std::uint16_t metrics_port() const { return metrics_ ? metrics_->port() : 0; }

private:
    void value_changed(Module& module, ValueKind kind, int index, Time arrival) override;
    void availability_changed(Module& module) override;
    void command_done(Module& module, const Command& command, const std::string& error) override;
    void retire(std::unique_ptr<DeviceSession> session) override;
    void mqtt_connected() override;
    void mqtt_message(const std::string& topic, const std::string& payload, bool retained) override;
    void mqtt_handed(Time arrival) override;
    void due(Time now) override;

    void start_module(const ModuleConfig& config, Time now);
    void stop_module(const std::string& name, bool remove_topics, Time now);
    void publish_module(const Module& module);
    // `arrival`: of a new value; none when the value goes again as it is.
    void publish_value(const Module& module, ValueKind kind, int index, std::optional<Time> arrival);
    void start_link(const MqttConfig& config, Time now);
    void leave_names(const MqttConfig& next, Time now);
    void end_farewell(Time now);
    void announce(const Module& module, Time now);
    void follow_rules(Time now);
    void watch_topics(const std::string& name, bool watch);
    void republish(const std::string& topic);
    void forget_topics(const std::string& name);
    void own_availability_seen(const std::string& payload);
    void instance_seen(const std::string& payload, bool retained);
    void publish_error(const std::string& module, const std::string& command, const std::string& error);
    void send(const Publish& message);
    void send(const std::vector<Publish>& messages);

    EventLoop& loop_;
    const Log& log_;
    LimitedLog others_log_;  // lines that commands and the broker's messages cause
    std::map<std::string, std::unique_ptr<Module>> modules_;
    std::list<std::unique_ptr<RetiredSession>> retired_;
    Outbox outbox_;  // outlives a link: what a new connection owes the broker
    std::unique_ptr<MqttLink> mqtt_;
    std::unique_ptr<MetricsServer> metrics_;
    std::optional<Time> dropped_said_at_;
    // Which modules this gateway publishes, under the link's names; none
    // while it empties what it published under names it leaves.
    std::optional<MarkerRules> rules_;
    bool rules_connected_ = false;
    // Leaving a broker, a prefix or a name: the old link empties what the
    // gateway published under them, then the next configuration connects.
    struct Farewell {
        std::optional<MqttConfig> next;  // none: MQTT is off in the file read since
        Time until;
    };
    std::optional<Farewell> farewell_;
    bool shutting_down_ = false;
    // Who this gateway is to another of its name (host, process, a random part).
    const std::string instance_;
    // Other gateways of this name seen live, each said once (a bounded number).
    std::set<std::string> namesakes_;
    PublishDelays delays_;
};

}  // namespace tavrix::gateway
