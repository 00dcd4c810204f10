#pragma once

#include "device/device_state.h"
#include "device/server_hooks.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrix::device {

struct ServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;   // 0: any free port, see DeviceServer::port()
    std::string password;
    int receive_buffer = 0;   // bytes; 0: the system's own
    std::size_t max_clients = 64;
    // Bytes of answers a client may leave unsent before its further requests
    // wait unread (TCP then slows it down) until it has taken some.
    std::size_t max_unsent_answers = 256 * 1024;
    // A request must arrive whole within this from its first byte.
    std::chrono::milliseconds request_time_limit{10'000};
    // A client that neither sends nor takes anything for this long is
    // closed; 0: never.
    std::chrono::milliseconds idle_timeout{300'000};
    // With every place taken, a new client takes the place of the one idle
    // longest, when that one has been idle for at least this long.
    std::chrono::milliseconds idle_to_make_room{1'000};
    int log_lines_per_second = 20;  // of request lines, and of connection lines
};

// A simulated Tavrix device on TCP: one thread serves every client from one
// event loop, over one shared device state.
//
// Each connection holds only what it needs now: the start of an unfinished
// request and the answers not yet sent. A client that does not take its
// answers is not read from until it does, so memory stays bounded by
// max_unsent_answers per client, and a client that never reads stalls alone.
// At most max_clients are served at once; no client holds a place for ever
// (see the time limits above). When the process runs out of descriptors the
// server pauses accepting for a moment instead of spinning. Memory freed by
// a connection that held much is given back to the system.
class DeviceServer {
public:
    explicit DeviceServer(ServerOptions options);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Binds, listens and starts serving; throws std::runtime_error (and holds
    // nothing) when that fails.
    void start();
    void stop();

    std::uint16_t port() const { return port_; }
    DeviceState& state() { return state_; }

    // Log lines (see LogLimiter), one at a time on the server's thread; takes
    // effect before the next thing the server does, also while it runs. An
    // empty logger logs nothing.
    void set_logger(std::function<void(const std::string&)> logger);
    // Before start(); the hooks must outlive the server's run.
    void set_hooks(ServerHooks* hooks) { hooks_ = hooks; }
    void set_receive_buffer(int bytes) { options_.receive_buffer = bytes; }

    // Asks the loop for a turn, in which it asks the hooks again.
    void wake();

    // Why the server stopped serving on its own; nothing while it serves or
    // after stop().
    std::optional<std::string> failure() const;

private:
    class Loop;

    ServerOptions options_;
    DeviceState state_;
    std::function<void(const std::string&)> initial_logger_;
    ServerHooks* hooks_ = nullptr;
    std::uint16_t port_ = 0;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
    mutable std::mutex failure_mutex_;
    std::optional<std::string> failure_;
};

}  // namespace tavrix::device
