/*
 * Opens one TCP connection on a thread of its own, within a deadline that covers look-up and
 * handshake together. The thread and the ConnectAttempt share a Shared block, through which the
 * socket or the error comes back and a cancel is sent. The thread ends with finish(), unless it
 * finds the attempt abandoned after the look-up; the owner learns of the end by finished(), wait()
 * or a callback, then calls take(). The destructor joins the thread or, during a look-up, detaches
 * it.
 */
#include "net/connect_attempt.h"

#include "net/net_error.h"
#include "net/resolve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tavrix::net {

namespace {

std::string limit_text(std::chrono::milliseconds limit)
{
    // Gives "1 second" for 1000, "3 seconds" for 3000 and "2500 ms" for 2500.
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + (limit.count() == 1000 ? " second" : " seconds");
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

// Owned jointly through a shared_ptr, since a detached thread can outlive the attempt. The mutex
// guards all members but the condition variable and cancel, whose descriptor stays the same from
// construction on.
struct ConnectAttempt::Shared {
    std::mutex mutex;
    mutable std::condition_variable finished_changed;
    bool finished = false;
    bool resolving = true;
    bool abandoned = false;
    UniqueFd result;
    std::exception_ptr error;
    std::function<void()> notify;
    UniqueFd cancel{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void finish(UniqueFd fd, std::exception_ptr failure)
    {
        // The lock is held during notify(), which is why replacing the callback waits for a call
        // in progress. The callback must therefore not call finished(), take() or anything else
        // that locks this mutex, or it would deadlock.
        std::lock_guard lock(mutex);
        result = std::move(fd);
        error = std::move(failure);
        finished = true;
        finished_changed.notify_all();
        if (notify)
            notify();
    }
};

namespace {

// A link that dies quietly (a pulled cable, a device without power) would
// otherwise look alive for many minutes: the kernel ends the connection when
// sent data stays unacknowledged for 10 s, or, while idle, when keep-alive
// probes after 10 s of silence go unanswered (the reader then sees the end).
void end_dead_links_early(int fd)
{
    const int on = 1, idle_s = 10, interval_s = 2, probes = 3;
    const unsigned unacknowledged_ms = 10000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
}

// The handshake, until it completes, fails, runs out of time or is cancelled.
// Returns an empty descriptor when cancelled or out of time.
UniqueFd handshake(const sockaddr_in& address, std::chrono::steady_clock::time_point deadline, int cancel)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        throw_socket_error(errno);
    end_dead_links_early(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Both values mean that the handshake goes on in the background; its outcome is read from
        // SO_ERROR later.
        if (errno != EINPROGRESS && errno != EINTR)
            throw_socket_error(errno);
        for (;;) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms rather than 0, which would
            // count as out of time. The rest is worked out anew after each interrupted or empty
            // poll.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cancel, POLLIN, 0}};
            const int ready = ::poll(p, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR)
                throw_socket_error(errno);
            if (ready <= 0)
                continue;
            // Looked at first, so a cancel wins over a handshake that completes at the same
            // moment.
            if (p[1].revents != 0)
                return {};
            if (p[0].revents != 0)
                break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            throw_socket_error(error);
    }
    // The connection's own reads and writes decide for themselves whether to wait.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

ConnectAttempt::ConnectAttempt(std::string host, std::uint16_t port, std::chrono::milliseconds limit)
    : host_(std::move(host)), port_(port), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit),
      shared_(std::make_shared<Shared>())
{
    if (!shared_->cancel)
        throw_socket_error(errno);
    // Captures copies and the shared block, never this, because the attempt may be destroyed while
    // the look-up still runs.
    std::thread([shared = shared_, host = host_, port, deadline = deadline_] {
        try {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = resolve_ipv4(host);
            {
                // Testing abandoned and clearing resolving under one lock settles who ends the
                // thread: either the destructor came first and the thread returns here, or it will
                // find resolving false, then cancel and join.
                std::lock_guard lock(shared->mutex);
                if (shared->abandoned)
                    return;
                shared->resolving = false;
            }
            shared->finish(handshake(address, deadline, shared->cancel.get()), nullptr);
        } catch (...) {
            shared->finish({}, std::current_exception());
        }
    }).swap(thread_);
}

ConnectAttempt::~ConnectAttempt()
{
    bool resolving = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abandoned = true;
        shared_->notify = nullptr;
        // A failed look-up leaves resolving true but sets finished; the thread is then about to
        // end and can be joined.
        resolving = shared_->resolving && !shared_->finished;
    }
    if (resolving) {
        // The look-up will return in its own time; the thread then sees the
        // attempt abandoned and ends.
        thread_.detach();
        return;
    }
    // The eventfd keeps its count, so a handshake that has not reached poll() yet still sees the
    // cancel.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(shared_->cancel.get(), &one, sizeof one);
    thread_.join();
}

bool ConnectAttempt::finished() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
}

void ConnectAttempt::notify_when_finished(std::function<void()> notify)
{
    std::lock_guard lock(shared_->mutex);
    shared_->notify = std::move(notify);
    // When the attempt has already finished, the callback runs on the caller's thread, with the
    // lock held.
    if (shared_->finished && shared_->notify)
        shared_->notify();
}

void ConnectAttempt::wait() const
{
    std::unique_lock lock(shared_->mutex);
    // Returns nothing about the outcome: after a time-out take() throws, unless the attempt has
    // finished in between.
    shared_->finished_changed.wait_until(lock, deadline_, [&] { return shared_->finished; });
}

UniqueFd ConnectAttempt::take()
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->error)
        std::rethrow_exception(shared_->error);
    // An empty result without an error is how handshake() reports that time ran out, so it gets
    // the same message as an attempt still running.
    if (!shared_->finished || !shared_->result)
        throw NetError("No answer from " + host_ + ", port " + std::to_string(port_) + ", within " +
                       limit_text(limit_));
    return std::move(shared_->result);
}

}  // namespace tavrix::net
