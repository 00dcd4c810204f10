#pragma once

#include "gateway/config.h"
#include "gateway/event_loop.h"
#include "gateway/log.h"
#include "net/unique_fd.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace tavrix::gateway {

// What the link tells the gateway, on the loop's thread.
class MqttListener {
public:
    virtual ~MqttListener() = default;
    virtual void mqtt_connected() = 0;
    // `retained`: a message the broker kept, not one just sent.
    virtual void mqtt_message(const std::string& topic, const std::string& payload, bool retained) = 0;
};

// The connection to the broker. libmosquitto's connect blocks (look-up, TCP,
// TLS), so it runs on a thread of its own, which hands the connected client
// to the loop through an eventfd and ends; from then on the loop drives the
// client's socket like any other. Each attempt is a new client: what was
// published for a connection that is gone goes with it, nothing is queued
// for the next, and the gateway publishes the current state when the next
// one is made.
class MqttLink final : private EventLoop::Watcher, private EventLoop::Timer {
public:
    MqttLink(const MqttConfig& config, EventLoop& loop, MqttListener& listener, const Log& log, Time now);
    ~MqttLink() override;  // ends the connection at once (waits for a connect under way)
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    bool connected() const { return connected_; }
    // QoS 1; dropped when not connected.
    void publish(const std::string& topic, const std::string& payload, bool retain);
    void subscribe(const std::string& pattern);
    // Publishes not yet acknowledged by the broker.
    std::size_t unacknowledged() const { return unacknowledged_; }
    // An orderly end (no last will).
    void disconnect();
    const MqttConfig& config() const { return config_; }

private:
    struct Outcome;
    struct Attempt;
    class SocketWatcher;

    void ready(std::uint32_t events, Time now) override;  // the connect thread's hand-off
    void due(Time now) override;
    void start();
    void socket_ready(std::uint32_t events, Time now);
    void after_io(int code, Time now);
    void lose(const std::string& cause, Time now);

    static void on_connect(mosquitto*, void* self, int code);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);
    static void on_publish(mosquitto*, void* self, int mid);

    const MqttConfig config_;
    EventLoop& loop_;
    MqttListener& listener_;
    const Log& log_;
    net::UniqueFd wake_;
    std::unique_ptr<Attempt> attempt_;
    std::unique_ptr<SocketWatcher> socket_;
    bool connected_ = false;
    bool stopping_ = false;
    bool failure_logged_ = false;
    std::size_t unacknowledged_ = 0;
    Time outage_since_;
    Time next_misc_ = Time::max();   // keep-alive
    Time next_attempt_ = Time::max();
};

}  // namespace tavrix::gateway
