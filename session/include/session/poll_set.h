#pragma once

#include "session/device_session.h"

#include <poll.h>
#include <sys/epoll.h>

namespace tavrix {

// How a driver's loop watches what a session wants (DeviceSession::interest()),
// for the two kinds of loop the programs have: a poll() set and an epoll set.

// The session's entry of a poll() set; fd -1 (ignored by poll()) when it wants nothing.
inline pollfd poll_entry(const Interest& interest) { return {interest.fd, interest.events, 0}; }

// poll()'s timeout for `deadline`: -1 for none, 0 when due, otherwise the
// milliseconds to it, rounded up so that a wake-up never comes early, and at
// most a day.
int poll_timeout(TimePoint deadline, TimePoint now);

// Steps the session after a poll() whose entry for it was `entry`: with what
// the descriptor reported, or 0 when it reported nothing.
void step_polled(DeviceSession& session, const pollfd& entry, TimePoint now);

// The events of an epoll set for a session's POLLIN and POLLOUT, and back.
constexpr std::uint32_t epoll_events(short events)
{
    return ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
}
constexpr short poll_events(std::uint32_t events)
{
    return static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0) |
                              ((events & EPOLLERR) ? POLLERR : 0) | ((events & EPOLLHUP) ? POLLHUP : 0));
}

}  // namespace tavrix
