#pragma once

#include "net/tcp_client.h"
#include "net/thread_component.h"
#include "protocol/frame_parser.h"
#include "protocol/request.h"
#include "reader/hand_off.h"
#include "reader/response_reader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrix::cli {

// The connection could not be made, or broke; the message names address,
// port and cause.
class LinkFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection to the device: requests out as the window sends them, and
// the results of the device's frames, read by the same reader the window
// uses, waited for by kind.
class DeviceLink {
public:
    using Clock = std::chrono::steady_clock;

    // Connects within `timeout` (which also bounds each send). Throws LinkFailed.
    DeviceLink(const std::string& host, std::uint16_t port, std::u16string password,
               std::chrono::milliseconds timeout);
    ~DeviceLink();

    void send(const Request& request);

    // The next result that `wanted` accepts, skipping the others; nothing when
    // the deadline passes or `interrupted` turns true first. Throws
    // LinkFailed when the link ends.
    std::optional<ParseResult> await(const std::function<bool(const ParseResult&)>& wanted,
                                     Clock::time_point deadline, const std::atomic<bool>& interrupted);

private:
    [[noreturn]] void fail(const char* what, const std::string& cause) const;

    std::string host_;
    std::uint16_t port_;
    std::u16string password_;
    net::TcpClient client_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wake_ = false;
    HandOff hand_off_;
    std::unique_ptr<ResponseReader> reader_;
    net::ThreadComponent thread_;
    std::deque<ParseResult> unclaimed_;
    Batch taken_;
};

}  // namespace tavrix::cli
