#pragma once

#include "device/device_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::device {

struct ServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;   // 0: any free port, see DeviceServer::port()
    std::string password;
    int receive_buffer = 0;   // bytes; 0: the system's own (which grows to many MiB)
};

// A simulated Tavrix device on TCP: one thread per client, one shared state.
//
// Besides answering requests it has fault modes for tests: raw bytes, frames
// split into pieces, floods, a peer that stops reading or answering, orderly
// closes and resets. Every connection is kept on record (what it sent, whether
// the client closed it) so that tests can look at it afterwards.
class DeviceServer {
public:
    explicit DeviceServer(ServerOptions options);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Binds and listens; throws std::runtime_error when that fails.
    void start();
    // Before start(): a small receive buffer makes a client's sends back up
    // soon once the device stops reading.
    void set_receive_buffer(int bytes) { options_.receive_buffer = bytes; }
    void stop();

    std::uint16_t port() const { return port_; }
    DeviceState& state() { return state_; }

    // One line per connection and request; the password never appears.
    void set_logger(std::function<void(const std::string&)> logger);

    // --- What the clients did. Connections are numbered from 0 in order of arrival.
    std::size_t connections() const;
    std::size_t open_connections() const;
    std::string received(std::size_t connection) const;
    bool client_closed(std::size_t connection) const;  // end of stream seen from the client
    std::size_t answers_sent() const;

    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_received(std::size_t connection, std::size_t bytes, std::chrono::milliseconds timeout) const;
    bool wait_for_client_closed(std::size_t connection, std::chrono::milliseconds timeout) const;
    bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_answers_sent(std::size_t count, std::chrono::milliseconds timeout) const;

    // --- Fault modes; each applies to every open connection.
    void set_answering(bool answering);  // off: requests are read but not answered
    void set_reading(bool reading);      // off: nothing is read, the client's sends pile up
    // Sends bytes as they are: in one write, or in pieces of `piece` bytes
    // written one after the other with a short pause, so they travel apart.
    void send(std::string bytes, std::size_t piece = 0);
    // Sends `bytes` `count` times, as fast as the client takes them.
    void flood(std::string bytes, std::size_t count);
    void close_all();  // orderly end of stream, after what is queued has been sent
    void reset_all();  // abortive close: the client sees a connection reset

private:
    struct Client;

    void accept_loop();
    void serve(const std::shared_ptr<Client>& client);
    void log(const std::string& line);
    void wake_all();

    ServerOptions options_;
    DeviceState state_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::function<void(const std::string&)> logger_;
    bool answering_ = true;
    bool reading_ = true;
    std::size_t answers_sent_ = 0;
};

}  // namespace tavrix::device
