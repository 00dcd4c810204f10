#pragma once

#include "device/device_state.h"
#include "net/unique_fd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrix::device {

struct ServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;   // 0: any free port, see DeviceServer::port()
    std::string password;
    int receive_buffer = 0;   // bytes; 0: the system's own
    std::size_t max_clients = 64;
    std::size_t max_unread_answers = 256 * 1024;  // bytes a client may leave unread before it is closed
    int log_lines_per_second = 20;  // request lines; lines about connections always go out
};

// What happens on the connections, for whoever wants to watch (a test); the
// server itself keeps no record. Called on the server's thread.
class ServerEvents {
public:
    virtual ~ServerEvents() = default;
    virtual void connected(std::size_t /*id*/) {}
    virtual void received(std::size_t /*id*/, std::string_view /*bytes*/) {}
    virtual void answered(std::size_t /*id*/) {}  // an answer has gone out whole
    virtual void closed(std::size_t /*id*/, bool /*by_client*/) {}
};

// A simulated Tavrix device on TCP: one thread serves every client from one
// event loop, over one shared device state.
//
// Each connection holds only what it needs now: the start of an unfinished
// request and the answers not yet sent, at most max_unread_answers of them
// (a client that lets more pile up by not reading is closed). At most
// max_clients are served at once; one more is closed at once. When the
// process runs out of descriptors the server pauses accepting for a moment
// instead of spinning. Request lines in the log are limited to
// log_lines_per_second.
//
// Besides, it can misbehave on purpose, for tests: raw bytes, bytes in
// pieces, floods, not reading, not answering, closes and resets. Nothing of
// that happens unless asked for.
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

    // One line at a time, on the server's thread; takes effect before the
    // next thing the server does, also while it runs.
    void set_logger(std::function<void(const std::string&)> logger);
    // Before start().
    void set_events(ServerEvents* events) { events_ = events; }
    void set_receive_buffer(int bytes) { options_.receive_buffer = bytes; }

    // --- Misbehaviour on purpose; each applies to every open connection.
    void set_answering(bool answering);  // off: requests are read but not answered
    void set_reading(bool reading);      // off: nothing is read, the client's sends pile up
    // Sends bytes as they are: at once, or in pieces of `piece` bytes a
    // short pause apart, so that they travel apart.
    void send(std::string bytes, std::size_t piece = 0);
    // Sends `bytes` `count` times, as fast as the client takes them.
    void flood(std::string bytes, std::size_t count);
    void close_all();  // orderly end of stream, after what is queued (a flood ends where it is)
    void reset_all();  // abortive close: the client sees a connection reset

private:
    class Loop;

    // Runs `command` on the server's thread, soon.
    void post(std::function<void(Loop&)> command);

    ServerOptions options_;
    DeviceState state_;
    std::function<void(const std::string&)> logger_;
    ServerEvents* events_ = nullptr;
    std::uint16_t port_ = 0;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace tavrix::device
