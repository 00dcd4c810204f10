#include "gateway/mqtt_link.h"

#include "gateway/topics.h"
#include "session/back_off.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrix::gateway {
namespace {

std::string error_text(int code)
{
    return code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code);
}

bool connection_gone(int code)
{
    return code == MOSQ_ERR_NO_CONN || code == MOSQ_ERR_CONN_LOST || code == MOSQ_ERR_ERRNO;
}

// What keeps a TLS file of the configuration from use, checked before
// libmosquitto opens it on the loop: one it cannot open it refuses as
// "invalid arguments", naming neither the file nor why, and a FIFO would hold
// the loop in its open until something writes to it.
std::string tls_file_fault(const MqttConfig& config)
{
    for (const std::string* path : {&config.ca_file, &config.cert_file, &config.key_file}) {
        if (path->empty())
            continue;
        const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return *path + ": " + std::strerror(errno);
        struct stat status {};
        const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        ::close(fd);
        if (!regular)
            return *path + ": not a regular file";
    }
    return "";
}

}  // namespace

// What the connect thread leaves. The thread holds it, with the client, as
// long as it runs, so that an attempt given up (the gateway stopping while
// the broker's address takes no connection) need not wait for the connect.
//
// It is also the client's user data: the callbacks of a read reach the link
// through it (on the loop's thread, while the attempt is the link's), and
// the client's log, which it may write on the connect thread, leaves here
// the reason the library gives for a failure (a TLS error above all).
struct MqttLink::Outcome {
    mosquitto* client = nullptr;
    MqttLink* link = nullptr;
    std::mutex mutex;
    std::optional<std::string> result;  // "" when connected
    std::string logged_error;           // the client's last error line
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

MqttLink::MqttLink(const MqttConfig& config, EventLoop& loop, MqttListener& listener, Outbox& outbox,
                   const Log& log, Time now)
    : config_(config), loop_(loop), listener_(listener), outbox_(outbox), log_(log),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!wake_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    loop_.watch(wake_.get(), EPOLLIN, *this);
    start(now);
}

MqttLink::~MqttLink()
{
    end(true);
    loop_.unwatch(wake_.get());
}

std::string MqttLink::where() const { return config_.host + ":" + std::to_string(config_.port); }

// Every call that sets the client up is looked at: a client that is not as
// configured (TLS above all: never plain text instead) does not connect.
bool MqttLink::set_up(mosquitto* client)
{
    const auto fail = [&](const std::string& what, const std::string& why) {
        lose("cannot set up the connection to " + where() + ": " + what + ": " + why, Clock::now());
        return false;
    };
    int code = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (code != MOSQ_ERR_SUCCESS)
        return fail("MQTT 3.1.1", error_text(code));
    // The outbox's window is the limit; the client never queues beyond it.
    code = mosquitto_max_inflight_messages_set(client, 0);
    if (code != MOSQ_ERR_SUCCESS)
        return fail("messages in flight", error_text(code));
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_publish_callback_set(client, on_publish);
    mosquitto_log_callback_set(client, on_log);
    const Publish will = gateway_availability(config_, false);
    code = mosquitto_will_set(client, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), 1,
                              true);
    if (code != MOSQ_ERR_SUCCESS)
        return fail("the last will on " + will.topic, error_text(code));
    if (!config_.username.empty()) {
        code = mosquitto_username_pw_set(client, config_.username.c_str(),
                                         config_.password.empty() ? nullptr : config_.password.c_str());
        if (code != MOSQ_ERR_SUCCESS)
            return fail("the user name", error_text(code));
    }
    if (!config_.ca_file.empty()) {
        if (const std::string fault = tls_file_fault(config_); !fault.empty())
            return fail("TLS", fault);
        code = mosquitto_tls_set(client, config_.ca_file.c_str(), nullptr,
                                 config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                                 config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
        if (code != MOSQ_ERR_SUCCESS)
            return fail("TLS", error_text(code));
    }
    return true;
}

void MqttLink::start(Time now)
{
    auto attempt = std::make_unique<Attempt>();
    attempt->outcome->link = this;
    attempt->client = attempt->outcome->client = mosquitto_new(nullptr, true, attempt->outcome.get());
    attempt->outcome->wake.reset(::dup(wake_.get()));
    if (!attempt->client || !attempt->outcome->wake) {
        lose("cannot make an MQTT client: " + std::string(std::strerror(errno)), now);
        return;
    }
    if (!set_up(attempt->client))
        return;
    try {
        attempt->thread = std::thread([outcome = attempt->outcome, host = config_.host, port = config_.port] {
            const int code = mosquitto_connect(outcome->client, host.c_str(), port,
                                               static_cast<int>(keep_alive.count()));
            std::lock_guard lock(outcome->mutex);
            outcome->result = code == MOSQ_ERR_SUCCESS ? std::string() : error_text(code);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(outcome->wake.get(), &one, sizeof one);
        });
    } catch (const std::system_error& error) {
        lose("cannot start the connect to " + where() + ": " + error.code().message(), now);
        return;
    }
    attempt_ = std::move(attempt);
}

// Whatever fails in the loop's call (a registration, memory) ends this
// connection and is tried again later; it never leaves the loop.
template <class Work>
void MqttLink::guarded(Time now, Work&& work)
{
    try {
        work();
    } catch (const std::exception& error) {
        lose("the connection to " + where() + " failed: " + error.what(), now);
    }
}

void MqttLink::ready(std::uint32_t, Time now)
{
    guarded(now, [&] { take_connect(now); });
}

void MqttLink::take_connect(Time now)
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
        lose("cannot connect to " + where() + ": " + *result + logged_error(), now);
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
    guarded(now, [&] { serve_socket(events, now); });
}

void MqttLink::serve_socket(std::uint32_t events, Time now)
{
    int code = MOSQ_ERR_SUCCESS;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        code = mosquitto_loop_read(attempt_->client, 1);
    after_read(now);
    if (!attempt_)
        return;
    if (code == MOSQ_ERR_SUCCESS && (events & EPOLLOUT))
        code = mosquitto_loop_write(attempt_->client, 1);
    if (code == MOSQ_ERR_SUCCESS)
        pump(now);
    after_io(code, now);
}

// What the client's callbacks noted during a read, now that it has returned.
void MqttLink::after_read(Time now)
{
    if (connack_) {
        const int code = *std::exchange(connack_, std::nullopt);
        if (code == 0) {
            connected_ = true;
            connected_at_ = now;
            acknowledged_ = 0;
            if (!outage_since_ || (said_at_ && !back_said_))
                log_.info("MQTT: connected to " + where());
            back_said_ = outage_since_.has_value();
            own_ids_.clear();
            // The gateway's own availability goes first, beside the outbox:
            // Home Assistant shows no entity while it is offline.
            publish_own(gateway_availability(config_, true));
            if (!attempt_)
                return;
            listener_.mqtt_connected();
        } else {
            std::string cause = "the broker at " + where() + " refused the connection: ";
            if (code == 4)
                cause += "wrong user name or password (see [mqtt] username and password_file)";
            else if (code == 5)  // mosquitto's answer to a wrong password as well
                cause += "not authorised (see [mqtt] username, password_file and the broker's access rules)";
            else
                cause += mosquitto_connack_string(code);
            lose(cause, now);
            return;
        }
    }
    std::vector<Incoming> incoming;
    incoming.swap(incoming_);
    for (const Incoming& message : incoming)
        if (connected_)
            listener_.mqtt_message(message.topic, message.payload, message.retained);
}

std::string MqttLink::loss_cause(int code, Time now) const
{
    if (code == MOSQ_ERR_KEEPALIVE)
        return "the broker at " + where() + " did not answer within the keep-alive (" +
               std::to_string(keep_alive.count()) + " s)";
    if (!connected_)
        return "the connection to " + where() + " ended before the broker accepted it: " + error_text(code) +
               logged_error();
    // MQTT 3.1.1 gives no reason for a close; one within seconds of the
    // CONNACK, or before the broker took anything of the outbox, is its
    // answer to what it was sent.
    const auto stood = now - connected_at_;
    if (stood < std::chrono::seconds(5) || (acknowledged_ == 0 && stood < keep_alive))
        return "the broker at " + where() +
               " ended the connection right after accepting it (a packet limit or an access rule are the usual causes)";
    if (code == MOSQ_ERR_CONN_LOST)
        return "the broker at " + where() + " closed the connection";
    return "the connection to the broker at " + where() + " failed: " + error_text(code);
}

// After the client did something: what waits goes out, and the socket is
// watched for room while the client has something unwritten.
void MqttLink::after_io(int code, Time now)
{
    if (!attempt_ || !socket_)
        return;
    if (code == MOSQ_ERR_SUCCESS && mosquitto_want_write(attempt_->client))
        code = mosquitto_loop_write(attempt_->client, 1);
    if (code != MOSQ_ERR_SUCCESS) {
        lose(loss_cause(code, now), now);
        return;
    }
    socket_->set(mosquitto_socket(attempt_->client), mosquitto_want_write(attempt_->client));
}

// Hands the client what the outbox's window allows: a few messages, whatever waits.
void MqttLink::pump(Time now)
{
    if (!connected_ || !attempt_)
        return;
    while (std::optional<Outbox::Message> message = outbox_.next()) {
        int id = 0;
        const int code = mosquitto_publish(attempt_->client, &id, message->topic.c_str(),
                                           static_cast<int>(message->payload.size()), message->payload.data(), 1,
                                           message->retained);
        if (code == MOSQ_ERR_SUCCESS) {
            if (!outbox_.handed(*message, id) || own_ids_.count(id)) {
                id_clash(id, message->topic, now);
                return;
            }
            if (message->arrival)
                listener_.mqtt_handed(*message->arrival);
        } else if (connection_gone(code)) {
            return;  // the socket tells; the value goes again on the next connection
        } else {
            warn_now_and_then("MQTT: cannot publish " + message->topic + ": " + error_text(code), now);
        }
    }
}

void MqttLink::publish_own(const Publish& message)
{
    if (!connected_ || !attempt_)
        return;
    int id = 0;
    const int code = mosquitto_publish(attempt_->client, &id, message.topic.c_str(),
                                       static_cast<int>(message.payload.size()), message.payload.data(), 1,
                                       message.retained);
    if (code == MOSQ_ERR_SUCCESS) {
        if (own_ids_.count(id) || outbox_.holds(id))
            id_clash(id, message.topic, Clock::now());
        else
            own_ids_.insert(id);
    } else if (!connection_gone(code)) {
        warn_now_and_then("MQTT: cannot publish " + message.topic + ": " + error_text(code), Clock::now());
    }
}

// The client numbers its messages itself and wraps at 65,535: an id it gives
// while another message still waits under it would leave one of the two
// unacknowledged for good, so the connection starts anew and everything goes again.
void MqttLink::id_clash(int id, const std::string& topic, Time now)
{
    log_.warning("MQTT: the client gave message id " + std::to_string(id) + " to " + topic +
                 " while another message still waits under it; connecting anew");
    lose("the connection to " + where() + " was renewed after a message id was given twice", now);
}

void MqttLink::outbox_changed()
{
    if (pump_deferred_ || !connected_)
        return;
    pump_deferred_ = true;
    loop_.defer([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired())
            return;
        pump_deferred_ = false;
        const Time now = Clock::now();
        guarded(now, [&] {
            pump(now);
            after_io(MOSQ_ERR_SUCCESS, now);
        });
    });
}

void MqttLink::lose(const std::string& cause, Time now)
{
    connected_ = false;
    connack_.reset();
    incoming_.clear();
    outbox_.connection_lost();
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
    if (!outage_since_)
        outage_since_ = now;
    say(cause, now);
    using std::chrono::milliseconds;
    next_attempt_ = now + reconnect_pause(std::chrono::duration_cast<milliseconds>(now - *outage_since_));
    loop_.schedule(*this, next_attempt_);
}

// An outage's cause: once, and then once a minute while it lasts.
void MqttLink::say(const std::string& cause, Time now)
{
    if (said_at_ && now - *said_at_ < std::chrono::minutes(1))
        return;
    log_.warning("MQTT: " + cause);
    said_at_ = now;
}

void MqttLink::warn_now_and_then(const std::string& text, Time now)
{
    if (warned_at_ && now - *warned_at_ < std::chrono::minutes(1))
        return;
    log_.warning(text);
    warned_at_ = now;
}

void MqttLink::due(Time now)
{
    guarded(now, [&] { keep_up(now); });
}

void MqttLink::keep_up(Time now)
{
    if (!attempt_ && !stopping_ && now >= next_attempt_) {
        next_attempt_ = Time::max();
        start(now);
        return;
    }
    if (attempt_ && socket_ && now >= next_misc_) {
        // A connection that has stood for a keep-alive ends the outage.
        if (connected_ && outage_since_ && now - connected_at_ >= keep_alive) {
            outage_since_.reset();
            said_at_.reset();
            back_said_ = false;
        }
        next_misc_ = now + std::chrono::seconds(1);
        loop_.schedule(*this, next_misc_);
        after_io(mosquitto_loop_misc(attempt_->client), now);
    }
}

// The client's callbacks only take note: the link acts once the client has
// returned, so that nothing calls back into the client from inside it.
void MqttLink::on_connect(mosquitto*, void* self, int code)
{
    static_cast<Outcome*>(self)->link->connack_ = code;
}

void MqttLink::on_message(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<Outcome*>(self)->link->incoming_.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
         message->retain});
}

void MqttLink::on_publish(mosquitto*, void* self, int mid)
{
    auto* link = static_cast<Outcome*>(self)->link;
    if (link->own_ids_.erase(mid))
        return;
    link->outbox_.acknowledged(mid);
    ++link->acknowledged_;
}

void MqttLink::on_log(mosquitto*, void* self, int level, const char* text)
{
    if (!(level & MOSQ_LOG_ERR) || !text)
        return;
    auto* outcome = static_cast<Outcome*>(self);
    std::lock_guard lock(outcome->mutex);
    outcome->logged_error = text;
}

// The library's own words for what failed, when it logged any.
std::string MqttLink::logged_error() const
{
    if (!attempt_)
        return {};
    std::lock_guard lock(attempt_->outcome->mutex);
    return attempt_->outcome->logged_error.empty() ? std::string() : " (" + attempt_->outcome->logged_error + ")";
}

void MqttLink::subscribe(const std::string& pattern)
{
    if (!connected_)
        return;
    const int code = mosquitto_subscribe(attempt_->client, nullptr, pattern.c_str(), 1);
    if (code != MOSQ_ERR_SUCCESS && !connection_gone(code))
        log_.warning("MQTT: cannot subscribe to " + pattern + ": " + error_text(code));
}

void MqttLink::unsubscribe(const std::string& pattern)
{
    if (!connected_)
        return;
    const int code = mosquitto_unsubscribe(attempt_->client, nullptr, pattern.c_str());
    if (code != MOSQ_ERR_SUCCESS && !connection_gone(code))
        log_.warning("MQTT: cannot unsubscribe from " + pattern + ": " + error_text(code));
}

void MqttLink::end(bool orderly)
{
    stopping_ = true;
    loop_.cancel(*this);
    if (attempt_ && socket_) {
        socket_->forget();
        socket_.reset();
        if (connected_ && orderly)
            mosquitto_disconnect(attempt_->client);
        connected_ = false;
    }
    attempt_.reset();
}

}  // namespace tavrix::gateway
