/*
 * Runs a device session and the stop signals through a single poll loop. The constructor routes
 * SIGINT and SIGTERM to a descriptor, wait() notes the first signal and steps the session, and
 * close() repeats wait() until the session has finished. A noted signal does not cut close()
 * short; end_by_signal() is what ends the process by it.
 */
#include "cli/session_loop.h"

#include "net/net_error.h"
#include "session/poll_set.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tavrix::cli {

SessionLoop::SessionLoop()
{
    sigemptyset(&taken_);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction before {};
        // A signal that was ignored when the program started stays ignored.
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaddset(&taken_, signal);
    }
    ::sigprocmask(SIG_BLOCK, &taken_, nullptr);
    signals_.reset(::signalfd(-1, &taken_, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_)
        net::throw_socket_error(errno);
}

bool SessionLoop::wait(DeviceSession* session, TimePoint until, int other)
{
    if (session && session->finished())
        session = nullptr;
    // poll() skips negative descriptors, so without a session the middle entry does nothing.
    pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {-1, 0, 0}, {other, POLLIN, 0}};
    if (session) {
        fds[1] = poll_entry(session->interest());
        until = std::min(until, session->deadline());
    }
    if (::poll(fds, 3, poll_timeout(until, SessionClock::now())) < 0 && errno != EINTR)
        net::throw_socket_error(errno);
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) && ::read(signals_.get(), &info, sizeof info) == sizeof info && signal_ == 0)
        signal_ = static_cast<int>(info.ssi_signo);
    if (session)
        step_polled(*session, fds[1], SessionClock::now());
    return fds[2].revents != 0;
}

void SessionLoop::close(DeviceSession& session)
{
    session.close(SessionClock::now());
    while (!session.finished())
        wait(&session, TimePoint::max());
}

// Needs a noted signal. The default action is restored before the signal is unblocked and raised,
// so the parent sees a death by signal; the exit status, 130 for SIGINT, is only the fallback.
void SessionLoop::end_by_signal() const
{
    ::signal(signal_, SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &taken_, nullptr);
    ::raise(signal_);
    ::_exit(128 + signal_);
}

}  // namespace tavrix::cli
