#pragma once

#include "protocol/frame_parser.h"
#include "protocol/request.h"
#include "reader/link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

// The window's link to the device, waited on from the command line: each wait
// looks at `interrupted` at least every 50 ms and gives up once it is set.
class DeviceLink : private LinkListener {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the attempt; `timeout` bounds it, and how long the device may
    // take none of a request.
    DeviceLink(const std::string& host, std::uint16_t port, std::u16string password,
               std::chrono::milliseconds timeout);

    // Until the connection is open (true) or the wait was interrupted (false).
    // Throws LinkFailed when the attempt fails.
    bool wait_until_connected(const std::atomic<int>& interrupted);

    // Queues the request. Throws LinkFailed when the link has ended.
    void send(const Request& request);

    // The next result that `wanted` accepts, skipping the others; nothing when
    // the deadline passes or `interrupted` is set first. Throws LinkFailed
    // when the link ends.
    std::optional<ParseResult> await(const std::function<bool(const ParseResult&)>& wanted,
                                     Clock::time_point deadline, const std::atomic<int>& interrupted);

private:
    void link_connected() override;
    void link_failed(const std::string& message) override;
    void results_ready() override;

    // Waits until `until` is set, the attempt failed, the deadline or the
    // next look at `interrupted`.
    void nap(Clock::time_point deadline, bool DeviceLink::*until);
    [[noreturn]] void fail(const char* what, const std::string& cause) const;

    const std::string host_;
    const std::uint16_t port_;
    const std::u16string password_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool connected_ = false;
    bool ready_ = false;
    std::optional<std::string> failure_;
    std::deque<ParseResult> unclaimed_;
    Batch taken_;
    Link link_;  // last: ended before the rest goes
};

}  // namespace tavrix::cli
