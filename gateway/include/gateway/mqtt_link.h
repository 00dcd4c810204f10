#pragma once

#include "gateway/config.h"
#include "gateway/event_loop.h"
#include "gateway/log.h"
#include "gateway/outbox.h"
#include "net/unique_fd.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // A new value of the outbox went to the client; it arrived at `arrival`.
    virtual void mqtt_handed(Time arrival) = 0;
};

// The connection to the broker. libmosquitto's connect blocks (look-up, TCP,
// TLS), so it runs on a thread of its own, which hands the connected client
// to the loop through an eventfd and ends; from then on the loop drives the
// client's socket like any other. Each attempt is a new client; what the
// broker should hold is in the gateway's Outbox, which the link empties a
// window at a time while it is connected and which keeps every topic's
// newest value while it is not.
//
// An outage lasts until a connection has stood for a keep-alive: a broker
// that ends each connection at once (a packet limit, an access rule) is
// tried ever more rarely, as a lost module is, and its cause is logged once
// per outage and then once a minute.
class MqttLink final : private EventLoop::Watcher, private EventLoop::Timer {
public:
    static constexpr std::chrono::seconds keep_alive{30};

    MqttLink(const MqttConfig& config, EventLoop& loop, MqttListener& listener, Outbox& outbox, const Log& log,
             Time now);
    ~MqttLink() override;  // an orderly end when connected (no last will); never waits for a connect under way
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    bool connected() const { return connected_; }
    // Something was put in the outbox: it goes once this turn of the loop is over.
    void outbox_changed();
    void subscribe(const std::string& pattern);
    // A message of the gateway's own, beside the outbox and ahead of it
    // (its availability, its instance): sent now if connected, never kept.
    void publish_own(const Publish& message);
    void unsubscribe(const std::string& pattern);
    // At the end. Orderly: DISCONNECT, so the broker drops the last will.
    // Otherwise the connection is just closed, so that the broker publishes
    // the last will (the gateway offline) whatever it did not get.
    void end(bool orderly);
    const MqttConfig& config() const { return config_; }

private:
    struct Outcome;
    struct Attempt;
    class SocketWatcher;

    void ready(std::uint32_t events, Time now) override;  // the connect thread's hand-off
    void due(Time now) override;
    template <class Work>
    void guarded(Time now, Work&& work);
    void take_connect(Time now);
    void serve_socket(std::uint32_t events, Time now);
    void keep_up(Time now);
    void start(Time now);
    bool set_up(mosquitto* client);
    void socket_ready(std::uint32_t events, Time now);
    void after_read(Time now);
    void after_io(int code, Time now);
    void pump(Time now);
    void id_clash(int id, const std::string& topic, Time now);
    void lose(const std::string& cause, Time now);
    void say(const std::string& cause, Time now);
    void warn_now_and_then(const std::string& text, Time now);
    std::string where() const;
    std::string loss_cause(int code, Time now) const;

    static void on_connect(mosquitto*, void* self, int code);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_log(mosquitto*, void* self, int level, const char* text);
    std::string logged_error() const;

    const MqttConfig config_;
    EventLoop& loop_;
    MqttListener& listener_;
    Outbox& outbox_;
    const Log& log_;
    net::UniqueFd wake_;
    std::unique_ptr<Attempt> attempt_;
    std::unique_ptr<SocketWatcher> socket_;
    std::shared_ptr<int> alive_ = std::make_shared<int>();  // for work deferred to the end of a turn
    bool connected_ = false;
    bool stopping_ = false;
    bool pump_deferred_ = false;
    Time connected_at_{};
    std::uint64_t acknowledged_ = 0;  // of the outbox's messages by the broker, on this connection
    // Ids of the link's own messages (publish_own) not yet acknowledged.
    std::set<int> own_ids_;

    // What the client's callbacks noted, handled once it has returned.
    std::optional<int> connack_;
    struct Incoming {
        std::string topic, payload;
        bool retained;
    };
    std::vector<Incoming> incoming_;

    std::optional<Time> outage_since_;  // none while a connection has stood for a keep-alive
    std::optional<Time> said_at_;       // the outage's cause, last logged
    bool back_said_ = false;            // "connected" logged in this outage
    std::optional<Time> warned_at_;     // other failures, once a minute
    Time next_misc_ = Time::max();      // keep-alive
    Time next_attempt_ = Time::max();
};

}  // namespace tavrix::gateway
