#pragma once

#include "net/unique_fd.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace tavrix::net {

// How a connection ended, when its owner did not end it.
struct ConnectionEnd {
    std::string message;        // the cause, as the user reads it
    bool request_lost = false;  // a request of the user's did not reach the device
};

// What a connection reports, on its own thread and in this order: connected()
// or connect_failed() once; after connected(), received() any number of times
// and then ended() once. Once the owner has begun to destroy the connection,
// nothing more is reported. No call waits for anything.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    virtual void connected() = 0;
    virtual void connect_failed(const std::string& message) = 0;
    // The bytes of one read, valid during the call. Returning false pauses
    // reading until resume_reading(), which calls received() with no bytes.
    virtual bool received(std::span<const std::uint8_t> bytes) = 0;
    virtual void ended(const ConnectionEnd& end) = 0;
};

struct ConnectionLimits {
    std::chrono::milliseconds connect{5000};  // name look-up and handshake together
    std::chrono::milliseconds stalled{5000};  // a device that takes no byte of what waits this long is given up
    std::size_t queued_bytes = 1 << 20;       // a request that finds this much waiting is refused
};

// Who made a request: what the user asked for must reach the device or be
// reported; polling may lose a request quietly, the next tick asks again.
enum class Origin { user, polling };

// One IPv4 TCP connection to a device, from the look-up to the close, run by
// a thread of its own that alone holds the socket.
//
// The thread looks the host up, connects (both within limits.connect), then
// reads whatever arrives and writes queued requests whole and in order as the
// socket takes them. It ends the connection when the device closes it, the
// socket fails, or the device takes none of the waiting bytes for
// limits.stalled; the socket is closed before ended() is reported. A name
// look-up runs on a helper thread that is left to finish on its own when the
// attempt ends first; it holds nothing of the connection.
class Connection {
public:
    // Starts the attempt. Throws NetError without a host or a port.
    Connection(std::string host, std::uint16_t port, ConnectionEvents& events, ConnectionLimits limits = {});
    // Ends the connection (the device sees an orderly end and nothing that was
    // still queued), then waits the moment its thread takes to finish.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connected and not ended. Never waits.
    bool open() const { return open_.load(std::memory_order_acquire); }

    // Nothing of an earlier request waits, neither here nor unsent in the
    // socket: a request queued now goes out at once, behind nothing.
    bool idle() const { return idle_.load(std::memory_order_acquire); }

    // Queues a request; it goes out whole, after those queued before it.
    // Returns false, queuing nothing, when the connection is not open and the
    // request is a poll. Throws ConnectionClosedError for a user's request on
    // a connection that is not open, and NetError when too much waits already.
    bool send(std::string bytes, Origin origin);

    // After received() returned false: reading goes on.
    void resume_reading();

private:
    struct Stopped {};

    void run();
    UniqueFd connect_socket();
    std::uint32_t look_up(std::chrono::steady_clock::time_point deadline);
    ConnectionEnd serve(int fd);
    // Waits until the socket or the wake descriptor is ready or `timeout_ms`
    // has passed; throws Stopped once the owner is ending the connection.
    short wait(int fd, short events, int timeout_ms);
    void wake();

    const std::string host_;
    const std::uint16_t port_;
    ConnectionEvents& events_;
    const ConnectionLimits limits_;
    UniqueFd wake_fd_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resume_{false};
    std::atomic<bool> open_{false};
    std::atomic<bool> idle_{true};

    std::mutex queue_mutex_;
    std::string queue_;                 // requests not yet taken by the thread
    std::uint64_t queued_total_ = 0;    // bytes ever queued
    std::uint64_t user_request_end_ = 0;  // queued_total_ after the user's last request

    std::array<std::uint8_t, 32768> block_{};  // one read
    std::thread thread_;                // last: started once everything else is there
};

}  // namespace tavrix::net
