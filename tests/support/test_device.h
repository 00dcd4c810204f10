#pragma once

// The simulated device as tests use it: the server, plus a record of what
// each connection received and how it ended, waits for all of that, and
// misbehaviour on purpose through the server's hooks. The program itself has
// none of this.

#include "device/device_server.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class TestDevice : private tavrix::device::ServerHooks {
public:
    explicit TestDevice(tavrix::device::ServerOptions options = {});
    ~TestDevice() override;

    void start() { server_.start(); }
    void stop() { server_.stop(); }
    std::uint16_t port() const { return server_.port(); }
    tavrix::device::DeviceState& state() { return server_.state(); }
    void set_logger(std::function<void(const std::string&)> logger) { server_.set_logger(std::move(logger)); }
    void set_receive_buffer(int bytes) { server_.set_receive_buffer(bytes); }

    // --- Misbehaviour on purpose; each applies to every open connection.
    void set_answering(bool answering);  // off: requests are read and carried out, not answered
    // How a switch or a clear is taken (reads as ever): as the program does,
    // carried out without an answer, or ignored, with `instead` run on the
    // state in its place (on the server's thread, before the next request).
    void set_commands(tavrix::device::Handling handling,
                      std::function<void(tavrix::device::DeviceState&)> instead = nullptr);
    void drop_answers(std::size_t count);  // the next `count` requests are carried out, not answered
    void set_reading(bool reading);      // off: nothing is read, the client's sends pile up
    // Sends bytes as they are: at once, or in pieces of `piece` bytes a
    // short pause apart, so that they travel apart.
    void send(std::string bytes, std::size_t piece = 0);
    // Sends `bytes` `count` times, as fast as the client takes them.
    void flood(std::string bytes, std::size_t count);
    void close_all();  // orderly end of stream, after what is queued (a flood ends where it is)
    void reset_all();  // abortive close: the client sees a connection reset

    // Connections are numbered from 0 in the order they were accepted.
    std::size_t connections() const;
    std::size_t open_connections() const;
    std::string received(std::size_t connection) const;
    bool client_closed(std::size_t connection) const;  // ended by the client's side
    std::size_t answers_sent() const;

    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_received(std::size_t connection, std::size_t bytes, std::chrono::milliseconds timeout) const;
    bool wait_for_client_closed(std::size_t connection, std::chrono::milliseconds timeout) const;
    bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_answers_sent(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Record {
        std::string received;
        bool open = true;
        bool client_closed = false;
    };

    // Bytes to send on one connection: `bytes` once, or for a flood over
    // and over until `left` bytes have gone.
    struct Chunk {
        std::string bytes;
        std::chrono::milliseconds pause{0};
        bool flood = false;
        std::size_t left = 0;
    };

    struct Misbehaviour {
        std::deque<Chunk> queue;
        bool closing = false;
        bool resetting = false;
    };

    void connected(std::size_t id) override;
    void received(std::size_t id, std::string_view bytes) override;
    void answered(std::size_t id) override;
    void closed(std::size_t id, bool by_client) override;
    bool reading(std::size_t id) override;
    tavrix::device::Handling handling(std::size_t id, const tavrix::Request& request) override;
    bool extra(std::size_t id, std::string& bytes, std::chrono::milliseconds& pause_after) override;
    tavrix::device::Ending ending(std::size_t id) override;

    // Changes what every open connection does, then lets the server see it.
    void for_each_open(const std::function<void(Misbehaviour&)>& change);

    template <typename Condition>
    bool wait(std::chrono::milliseconds timeout, Condition condition) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, condition);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_;
    std::map<std::size_t, std::size_t> index_of_;  // server's id -> record
    std::size_t answers_ = 0;
    std::map<std::size_t, Misbehaviour> misbehaviour_;  // of each open connection, by the server's id
    bool reading_ = true;
    bool answering_ = true;
    tavrix::device::Handling commands_ = tavrix::device::Handling::answered;
    std::function<void(tavrix::device::DeviceState&)> instead_;
    std::size_t to_drop_ = 0;
    tavrix::device::DeviceServer server_;  // last: stopped before the record goes
};

}  // namespace testing_support
