#pragma once

// The server's event loop: one thread, one poll() over the listener, a wake
// descriptor and every connection.

#include "device/device_server.h"
#include "device/log_limiter.h"
#include "device/request_matcher.h"
#include "net/unique_fd.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrix::device {

class DeviceServer::Loop {
public:
    using Clock = std::chrono::steady_clock;

    Loop(const ServerOptions& options, DeviceState& state, ServerHooks* hooks, net::UniqueFd listener);

    // Runs until stop(); throws when the loop itself cannot go on.
    void run();

    // From any thread.
    void stop();
    void wake();
    void set_logger(std::function<void(const std::string&)> logger);

private:
    // Why a connection ends; none while it goes on.
    enum class End { none, by_client, by_device, after_sending, reset };

    struct Connection {
        Connection(std::size_t id, net::UniqueFd fd, const std::string& password, Clock::time_point now);

        std::size_t unsent() const { return out.size() - out_sent; }
        void ends(End how, std::string note);

        const std::size_t id;
        const std::string tag;  // "[id] " in the log
        net::UniqueFd fd;
        RequestMatcher matcher;
        std::string out;                   // bytes to send; the first out_sent of them have gone
        std::size_t out_sent = 0;
        std::size_t pause_at = 0;          // with a pause: where the extra bytes that ask for it end in `out`
        std::chrono::milliseconds pause{0};
        std::deque<std::size_t> answer_ends;  // with hooks: where each answer ends in `out`
        Clock::time_point quiet_until{};   // no sending before this (after a pause)
        Clock::time_point last_activity;   // bytes either way, or the connect
        std::optional<Clock::time_point> request_started;  // the first byte of an unfinished request
        End end = End::none;
        std::string end_note;    // the log line's reason once it ends
        bool peer_done = false;  // the client has ended its side
    };

    void run_commands();
    void accept_all(Clock::time_point now);
    bool make_room(Clock::time_point now);
    bool may_read(const Connection& c) const;
    void read_from(Connection& c, Clock::time_point now);
    void answer(Connection& c, const MatchedRequest& match, Clock::time_point now);
    void write_to(Connection& c, Clock::time_point now);
    // What the hooks ask of a connection: bytes besides its answers, an end.
    void steer(Connection& c);
    void check_limits(Connection& c, Clock::time_point now);
    void finish(Connection& c);
    int poll_timeout(Clock::time_point now) const;
    void log(LogLimiter::Kind kind, const std::string& line);

    const ServerOptions& options_;
    DeviceState& state_;
    ServerHooks* const hooks_;
    net::UniqueFd listener_;
    net::UniqueFd wake_;
    LogLimiter log_;

    std::mutex commands_mutex_;
    std::vector<std::function<void()>> commands_;
    bool stopping_ = false;

    std::vector<std::unique_ptr<Connection>> connections_;
    std::size_t next_id_ = 0;
    Clock::time_point accept_paused_until_{};
    bool out_of_descriptors_said_ = false;
    std::size_t released_ = 0;  // bytes of buffers freed since memory was last given back
    std::vector<char> buffer_ = std::vector<char>(65536);
};

}  // namespace tavrix::device
