#pragma once

#include "net/unique_fd.h"
#include "session/device_session.h"

#include <csignal>

namespace tavrix::cli {

// tavrix-cli's one loop, on the main thread: a poll() over a session's
// descriptor, a signalfd for SIGINT and SIGTERM and, when asked, one more
// descriptor, until the session's deadline or the caller's.
class SessionLoop {
public:
    // Takes SIGINT and SIGTERM into the signalfd, except a signal ignored at
    // start (a background job's SIGINT), which stays ignored.
    SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    int signal() const { return signal_; }  // the signal that came; 0: none

    // Waits once, until something happens or `until`, and steps `session`
    // (may be null or finished). True when `other` (-1: none) is readable.
    bool wait(DeviceSession* session, TimePoint until, int other = -1);

    // The owner's end of `session`: what has begun to go out is finished and
    // unread answers drained, within the session's drain, nothing new sent.
    void close(DeviceSession& session);

    // Ends the program by the signal that came, as its caller expects
    // (status 128 + its number).
    [[noreturn]] void end_by_signal() const;

private:
    sigset_t taken_;
    net::UniqueFd signals_;
    int signal_ = 0;
};

}  // namespace tavrix::cli
