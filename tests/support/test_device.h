#pragma once

// The simulated device as tests use it: the server, plus a record of what
// each connection received and how it ended, and waits for all of that. The
// program itself keeps no such record.

#include "device/device_server.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class TestDevice : private tavrix::device::ServerEvents {
public:
    explicit TestDevice(tavrix::device::ServerOptions options = {});
    ~TestDevice() override;

    void start() { server_.start(); }
    void stop() { server_.stop(); }
    std::uint16_t port() const { return server_.port(); }
    tavrix::device::DeviceState& state() { return server_.state(); }
    void set_logger(std::function<void(const std::string&)> logger) { server_.set_logger(std::move(logger)); }
    void set_receive_buffer(int bytes) { server_.set_receive_buffer(bytes); }

    void set_answering(bool answering) { server_.set_answering(answering); }
    void set_reading(bool reading) { server_.set_reading(reading); }
    void send(std::string bytes, std::size_t piece = 0) { server_.send(std::move(bytes), piece); }
    void flood(std::string bytes, std::size_t count) { server_.flood(std::move(bytes), count); }
    void close_all() { server_.close_all(); }
    void reset_all() { server_.reset_all(); }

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

    void connected(std::size_t id) override;
    void received(std::size_t id, std::string_view bytes) override;
    void answered(std::size_t id) override;
    void closed(std::size_t id, bool by_client) override;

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
    tavrix::device::DeviceServer server_;  // last: stopped before the record goes
};

}  // namespace testing_support
