/*
 * The constructor connects, starts the library's network thread and returns once the broker has
 * acknowledged every subscription. From then on that thread runs the callbacks, which store what
 * arrives, while the test's thread reads copies or polls for a payload. Both sides share the
 * connection flag, the counter and the two message stores, all under one mutex.
 */
#pragma once

// A client of the test's broker that subscribes to topics and keeps what
// arrives, with waits for a message; it also publishes commands.

#include "eventually.h"

#include <mosquitto.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

class MqttProbe {
public:
    struct Message {
        std::string topic, payload;
        bool retained = false;
    };

    // Who the probe is to a broker that asks: a user, and TLS with the
    // certificate authority to trust and a client certificate; empty:
    // anonymous, plain text.
    struct Login {
        std::string username, password, ca_file, cert_file, key_file;
    };

    MqttProbe(std::uint16_t port, const std::vector<std::string>& patterns, const Login& login = {})
    {
        mosquitto_lib_init();
        // With no client id given the library makes one up, which a clean session allows. The last
        // argument comes back to each callback as `self`, since these lambdas can capture nothing.
        client_ = mosquitto_new(nullptr, true, this);
        if (!login.username.empty() &&
            mosquitto_username_pw_set(client_, login.username.c_str(), login.password.c_str()) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the probe cannot take the user " + login.username);
        // User and TLS have to be set before the connect. The certificate and key go in as null
        // when empty, so a login with only a CA file checks the broker without presenting a
        // certificate.
        if (!login.ca_file.empty() &&
            mosquitto_tls_set(client_, login.ca_file.c_str(), nullptr,
                              login.cert_file.empty() ? nullptr : login.cert_file.c_str(),
                              login.key_file.empty() ? nullptr : login.key_file.c_str(), nullptr) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the probe cannot take " + login.ca_file + " for TLS");
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<MqttProbe*>(self)->take(m);
        });
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
            auto* probe = static_cast<MqttProbe*>(self);
            std::lock_guard lock(probe->mutex_);
            // Code 0 means accepted; after a refusal the flag stays false and the constructor's
            // wait runs out.
            probe->connected_ = code == 0;
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* probe = static_cast<MqttProbe*>(self);
            std::lock_guard lock(probe->mutex_);
            // One acknowledgement comes for each mosquitto_subscribe call, so the constructor can
            // compare this with the number of patterns; with no patterns the wait is over at once.
            ++probe->subscribed_;
        });
        if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the probe cannot connect to the broker");
        // The callbacks are set before this, as from here on they may run on the library's thread.
        mosquitto_loop_start(client_);
        if (!eventually([&] {
                std::lock_guard lock(mutex_);
                return connected_;
            }))
            throw std::runtime_error("the broker did not accept the probe");
        for (const std::string& pattern : patterns)
            mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1);
        // Subscribed once the constructor returns: what is published after it is seen.
        if (!eventually([&] {
                std::lock_guard lock(mutex_);
                return subscribed_ == patterns.size();
            }))
            throw std::runtime_error("the broker did not take the probe's subscriptions");
    }
    ~MqttProbe()
    {
        // The disconnect comes first because mosquitto_loop_stop without force waits for the
        // network thread to end, which it does only after a disconnect. The client is freed only
        // when no callback can still use it.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    void publish(const std::string& topic, const std::string& payload, bool retain = false)
    {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }

    std::vector<Message> messages() const
    {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so the caller can walk through it while more messages
        // arrive.
        return messages_;
    }
    // The last payload seen on a topic.
    std::optional<std::string> last(const std::string& topic) const
    {
        std::lock_guard lock(mutex_);
        const auto found = last_.find(topic);
        // Nothing seen on the topic gives nullopt, which differs from a message with an empty
        // payload.
        return found == last_.end() ? std::nullopt : std::optional(found->second);
    }
    bool wait_for(const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        // Compares only the newest payload: if "on" is followed by "off" between two looks, a wait
        // for "on" does not see it. The lock is taken inside last() and is free between looks.
        return eventually([&] { return last(topic) == payload; }, timeout);
    }
    // Forgets what arrived so far.
    void clear()
    {
        std::lock_guard lock(mutex_);
        messages_.clear();
        last_.clear();
    }

private:
    void take(const mosquitto_message* m)
    {
        std::lock_guard lock(mutex_);
        // Topic and payload are copied because the library frees the message once the callback
        // returns.
        Message message{m->topic,
                        std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                        m->retain};
        // Has to come before the move below, which empties `message`.
        last_[message.topic] = message.payload;
        messages_.push_back(std::move(message));
    }

    mosquitto* client_ = nullptr;
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::size_t subscribed_ = 0;
    std::vector<Message> messages_;
    std::map<std::string, std::string> last_;
};

}  // namespace testing_support
