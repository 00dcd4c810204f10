#pragma once

#include "net/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavrix::net {

// One bounded attempt to open a TCP connection: name look-up and handshake
// run on a thread of their own, so the caller decides how to wait (the
// window keeps its event loop running meanwhile).
//
// Destroying an unfinished attempt ends it: a handshake in progress is
// cancelled and its thread joined. A name look-up can't be interrupted; its
// thread is left to finish on its own and then ends without touching anything
// but its own state.
class ConnectAttempt {
public:
    ConnectAttempt(std::string host, std::uint16_t port, std::chrono::milliseconds limit);
    ~ConnectAttempt();
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    bool finished() const;

    // Called once, on the attempt's thread, when it has finished; at once if
    // it already has. Replacing it (also with an empty one) waits for a call
    // in progress, so after that the old one is never called again.
    void notify_when_finished(std::function<void()> notify);

    // Blocks until the attempt has finished or its deadline has passed.
    void wait() const;

    // The connected socket (blocking mode). Throws NetError when the attempt
    // failed, or when it has not finished by now: no answer within the limit.
    UniqueFd take();

private:
    struct Shared;

    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace tavrix::net
