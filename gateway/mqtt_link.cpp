#include "gateway/mqtt_link.h"

#include "session/back_off.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>

namespace tavrix::gateway {

struct MqttLink::Attempt {
    mosquitto* client = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Attempt()
    {
        if (thread.joinable())
            thread.join();
        mosquitto_destroy(client);
    }
};

MqttLink::MqttLink(const MqttConfig& config, EventLoop& loop, MqttListener& listener, const Log& log, Time now)
    : config_(config), loop_(loop), listener_(listener), log_(log),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), outage_since_(now)
{
    if (!wake_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    loop_.watch(wake_.get(), EPOLLIN, *this);
    start(now);
}

MqttLink::~MqttLink()
{
    loop_.cancel(*this);
    loop_.unwatch(wake_.get());
    if (attempt_) {
        attempt_->stop = true;
        mosquitto_disconnect(attempt_->client);
        attempt_.reset();
    }
}

void MqttLink::start(Time)
{
    auto attempt = std::make_unique<Attempt>();
    attempt->client = mosquitto_new(nullptr, true, this);
    if (!attempt->client)
        throw std::system_error(errno, std::generic_category(), "mosquitto_new");
    mosquitto* client = attempt->client;
    mosquitto_threaded_set(client, true);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(client, 0);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_publish_callback_set(client, on_publish);
    const std::string will = config_.prefix + "/gateway/availability";
    mosquitto_will_set(client, will.c_str(), 7, "offline", 1, true);
    if (!config_.username.empty())
        mosquitto_username_pw_set(client, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str());
    if (!config_.ca_file.empty()) {
        const int code = mosquitto_tls_set(client, config_.ca_file.c_str(), nullptr,
                                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
        if (code != MOSQ_ERR_SUCCESS)
            log_.error("MQTT: TLS set-up failed: " + std::string(mosquitto_strerror(code)));
    }
    attempt_ = std::move(attempt);
    Attempt& current = *attempt_;
    current.thread = std::thread([this, &current] { run(current); });
}

// On the attempt's thread: the blocking connect, then the client's loop
// until the connection ends or the gateway lets it go.
void MqttLink::run(Attempt& attempt)
{
    int code = mosquitto_connect(attempt.client, config_.host.c_str(), config_.port, 30);
    if (code != MOSQ_ERR_SUCCESS) {
        post({Event::Kind::ended, code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code), {}, false});
        return;
    }
    while (!attempt.stop && (code = mosquitto_loop(attempt.client, 1000, 1)) == MOSQ_ERR_SUCCESS) {
    }
    post({Event::Kind::ended, code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code), {}, false});
}

void MqttLink::post(Event event)
{
    {
        std::lock_guard lock(mutex_);
        inbox_.push_back(std::move(event));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void MqttLink::on_connect(mosquitto*, void* self, int code)
{
    auto* link = static_cast<MqttLink*>(self);
    if (code == 0)
        link->post({Event::Kind::connected, {}, {}, false});
    else
        link->post({Event::Kind::refused, mosquitto_connack_string(code), {}, false});
}

void MqttLink::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<MqttLink*>(self)->post(
        {Event::Kind::message, message->topic,
         std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
         message->retain});
}

void MqttLink::on_publish(mosquitto*, void* self, int) { static_cast<MqttLink*>(self)->post({Event::Kind::published, {}, {}, false}); }

void MqttLink::ready(std::uint32_t, Time now)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    std::vector<Event> events;
    {
        std::lock_guard lock(mutex_);
        events.swap(inbox_);
    }
    for (Event& event : events) {
        switch (event.kind) {
        case Event::Kind::connected:
            connected_ = true;
            was_connected_ = true;
            failure_logged_ = false;
            unacknowledged_ = 0;
            log_.info("MQTT: connected to " + config_.host + ":" + std::to_string(config_.port));
            listener_.mqtt_connected();
            break;
        case Event::Kind::refused:
            log_.error("MQTT: the broker refused the connection: " + event.text);
            failure_logged_ = true;
            break;
        case Event::Kind::message:
            if (connected_)
                listener_.mqtt_message(event.text, event.payload, event.retained);
            break;
        case Event::Kind::published:
            if (unacknowledged_ > 0)
                --unacknowledged_;
            break;
        case Event::Kind::ended:
            if (connected_) {
                log_.warning("MQTT: connection to the broker lost: " + event.text);
                outage_since_ = now;
            } else if (!failure_logged_ && !stopping_) {
                log_.warning("MQTT: cannot connect to " + config_.host + ":" + std::to_string(config_.port) + ": " +
                             event.text);
                failure_logged_ = true;
            }
            end_attempt(now);
            break;
        }
    }
}

void MqttLink::end_attempt(Time now)
{
    connected_ = false;
    unacknowledged_ = 0;
    attempt_.reset();  // its thread has posted its last event
    if (stopping_)
        return;
    using std::chrono::milliseconds;
    loop_.schedule(*this, now + reconnect_pause(std::chrono::duration_cast<milliseconds>(now - outage_since_)));
}

void MqttLink::due(Time now)
{
    if (!attempt_ && !stopping_)
        start(now);
}

void MqttLink::publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (!connected_)
        return;
    const int code = mosquitto_publish(attempt_->client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                       payload.data(), 1, retain);
    if (code == MOSQ_ERR_SUCCESS)
        ++unacknowledged_;
}

void MqttLink::subscribe(const std::string& pattern)
{
    if (connected_)
        mosquitto_subscribe(attempt_->client, nullptr, pattern.c_str(), 1);
}

void MqttLink::disconnect()
{
    stopping_ = true;
    loop_.cancel(*this);
    if (attempt_) {
        attempt_->stop = true;
        mosquitto_disconnect(attempt_->client);
    }
}

bool MqttLink::finished() const { return stopping_ && !attempt_; }

}  // namespace tavrix::gateway
