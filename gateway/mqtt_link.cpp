#include "gateway/mqtt_link.h"

#include "session/back_off.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>

namespace tavrix::gateway {
namespace {

std::string error_text(int code)
{
    return code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code);
}

}  // namespace

// What the connect thread leaves. The thread holds it, with the client, as
// long as it runs, so that an attempt given up (the gateway stopping while
// the broker's address takes no connection) need not wait for the connect.
struct MqttLink::Outcome {
    mosquitto* client = nullptr;
    std::mutex mutex;
    std::optional<std::string> result;  // "" when connected
    net::UniqueFd wake;                 // the link's wake-up, its own copy
    ~Outcome() { mosquitto_destroy(client); }
};

struct MqttLink::Attempt {
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    mosquitto* client = nullptr;
    std::thread thread;  // the blocking connect; joined before the loop touches the client
    ~Attempt()
    {
        if (thread.joinable())
            thread.detach();
    }
};

// The client's socket in the loop, once it is connected.
class MqttLink::SocketWatcher final : public EventLoop::Watcher {
public:
    SocketWatcher(MqttLink& link, EventLoop& loop) : link_(link), registration_(loop, *this) {}
    void ready(std::uint32_t events, Time now) override { link_.socket_ready(events, now); }
    void set(int fd, bool write) { registration_.set(fd, EPOLLIN | (write ? EPOLLOUT : 0u)); }
    void forget() { registration_.set(-1, 0); }

private:
    MqttLink& link_;
    Registration registration_;
};

MqttLink::MqttLink(const MqttConfig& config, EventLoop& loop, MqttListener& listener, const Log& log, Time now)
    : config_(config), loop_(loop), listener_(listener), log_(log),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), outage_since_(now)
{
    if (!wake_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    loop_.watch(wake_.get(), EPOLLIN, *this);
    start();
}

MqttLink::~MqttLink()
{
    loop_.cancel(*this);
    loop_.unwatch(wake_.get());
    socket_.reset();
    if (attempt_ && connected_)
        mosquitto_disconnect(attempt_->client);
    attempt_.reset();
}

void MqttLink::start()
{
    auto attempt = std::make_unique<Attempt>();
    attempt->client = attempt->outcome->client = mosquitto_new(nullptr, true, this);
    attempt->outcome->wake.reset(::dup(wake_.get()));
    if (!attempt->client || !attempt->outcome->wake)
        throw std::system_error(errno, std::generic_category(), "mosquitto_new");
    mosquitto* client = attempt->client;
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
            log_.error("MQTT: TLS set-up failed: " + error_text(code));
    }
    attempt_ = std::move(attempt);
    attempt_->thread = std::thread([outcome = attempt_->outcome, host = config_.host, port = config_.port] {
        const int code = mosquitto_connect(outcome->client, host.c_str(), port, 30);
        std::lock_guard lock(outcome->mutex);
        outcome->result = code == MOSQ_ERR_SUCCESS ? std::string() : error_text(code);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(outcome->wake.get(), &one, sizeof one);
    });
}

void MqttLink::ready(std::uint32_t, Time now)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    if (!attempt_)
        return;
    std::optional<std::string> result;
    {
        std::lock_guard lock(attempt_->outcome->mutex);
        result.swap(attempt_->outcome->result);
    }
    if (!result)
        return;
    attempt_->thread.join();
    if (!result->empty()) {
        if (!failure_logged_ && !stopping_)
            log_.warning("MQTT: cannot connect to " + config_.host + ":" + std::to_string(config_.port) + ": " +
                         *result);
        failure_logged_ = true;
        lose(*result, now);
        return;
    }
    // The CONNECT packet is on its way; the broker's answer comes on the socket.
    socket_ = std::make_unique<SocketWatcher>(*this, loop_);
    socket_->set(mosquitto_socket(attempt_->client), mosquitto_want_write(attempt_->client));
    next_misc_ = now + std::chrono::seconds(1);
    loop_.schedule(*this, next_misc_);
}

void MqttLink::socket_ready(std::uint32_t events, Time now)
{
    int code = MOSQ_ERR_SUCCESS;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        code = mosquitto_loop_read(attempt_->client, 1);
    if (code == MOSQ_ERR_SUCCESS && attempt_ && (events & EPOLLOUT))
        code = mosquitto_loop_write(attempt_->client, 1);
    after_io(code, now);
}

// After the client did something: what a callback queued goes out, and the
// socket is watched for room while something waits.
void MqttLink::after_io(int code, Time now)
{
    if (!attempt_ || !socket_)
        return;
    if (code == MOSQ_ERR_SUCCESS && mosquitto_want_write(attempt_->client))
        code = mosquitto_loop_write(attempt_->client, 1);
    if (code != MOSQ_ERR_SUCCESS) {
        if (connected_)
            log_.warning("MQTT: connection to the broker lost: " + error_text(code));
        else if (!failure_logged_ && !stopping_)
            log_.warning("MQTT: the connection to " + config_.host + ":" + std::to_string(config_.port) +
                         " ended: " + error_text(code));
        lose(error_text(code), now);
        return;
    }
    socket_->set(mosquitto_socket(attempt_->client), mosquitto_want_write(attempt_->client));
}

void MqttLink::lose(const std::string&, Time now)
{
    if (connected_)
        outage_since_ = now;
    connected_ = false;
    unacknowledged_ = 0;
    // Let go of the number before the client closes it; the watcher itself
    // may be the caller, so it goes once the loop's round is over.
    if (socket_) {
        socket_->forget();
        loop_.defer([gone = std::shared_ptr<SocketWatcher>(std::move(socket_))] {});
    }
    attempt_.reset();
    next_misc_ = Time::max();
    if (stopping_) {
        loop_.cancel(*this);
        return;
    }
    using std::chrono::milliseconds;
    next_attempt_ = now + reconnect_pause(std::chrono::duration_cast<milliseconds>(now - outage_since_));
    loop_.schedule(*this, next_attempt_);
}

void MqttLink::due(Time now)
{
    if (!attempt_ && !stopping_ && now >= next_attempt_) {
        next_attempt_ = Time::max();
        start();
        return;
    }
    if (attempt_ && socket_ && now >= next_misc_) {
        next_misc_ = now + std::chrono::seconds(1);
        loop_.schedule(*this, next_misc_);
        after_io(mosquitto_loop_misc(attempt_->client), now);
    }
}

// The client's callbacks only take note: the gateway acts once the client
// has returned, so that nothing calls back into the client from inside it.
void MqttLink::on_connect(mosquitto*, void* self, int code)
{
    auto* link = static_cast<MqttLink*>(self);
    if (code != 0) {
        link->log_.error(std::string("MQTT: the broker refused the connection: ") + mosquitto_connack_string(code));
        link->failure_logged_ = true;
        return;
    }
    link->loop_.defer([link] {
        if (!link->attempt_ || !link->socket_)
            return;  // lost again at once
        link->connected_ = true;
        link->failure_logged_ = false;
        link->unacknowledged_ = 0;
        link->log_.info("MQTT: connected to " + link->config_.host + ":" + std::to_string(link->config_.port));
        link->listener_.mqtt_connected();
    });
}

void MqttLink::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* link = static_cast<MqttLink*>(self);
    link->loop_.defer(
        [link, topic = std::string(message->topic),
         payload = std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
         retained = message->retain] {
            if (link->connected_)
                link->listener_.mqtt_message(topic, payload, retained);
        });
}

void MqttLink::on_publish(mosquitto*, void* self, int)
{
    auto* link = static_cast<MqttLink*>(self);
    if (link->unacknowledged_ > 0)
        --link->unacknowledged_;
}

void MqttLink::publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (!connected_)
        return;
    const int code = mosquitto_publish(attempt_->client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                       payload.data(), 1, retain);
    if (code == MOSQ_ERR_SUCCESS)
        ++unacknowledged_;
    // Outside a callback the client wrote what it could; the rest waits for room.
    if (socket_)
        socket_->set(mosquitto_socket(attempt_->client), mosquitto_want_write(attempt_->client));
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
    if (attempt_ && socket_) {
        socket_.reset();
        mosquitto_disconnect(attempt_->client);
        connected_ = false;
        attempt_.reset();
    }
}

}  // namespace tavrix::gateway
