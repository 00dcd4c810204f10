#include "net/connection.h"

#include "net/net_error.h"
#include "net/resolve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tavrix::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the device's progress is looked at while something waits for it.
constexpr milliseconds progress_check{100};

std::string limit_text(milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + (limit.count() == 1000 ? " second" : " seconds");
    return std::to_string(limit.count()) + " ms";
}

int milliseconds_until(Clock::time_point deadline)
{
    return static_cast<int>(std::max<milliseconds::rep>(
        std::chrono::ceil<milliseconds>(deadline - Clock::now()).count(), 0));
}

// A link that dies quietly (a pulled cable, a device without power) would
// otherwise look alive for many minutes: the kernel ends the connection when
// sent data stays unacknowledged for 10 s, or, while idle, when keep-alive
// probes after 10 s of silence go unanswered.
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

// The bytes in the socket the device has not acknowledged, and of those the
// ones that have not even left this machine.
struct SocketBacklog {
    std::uint64_t unacknowledged = 0;
    std::uint64_t unsent = 0;
};

SocketBacklog socket_backlog(int fd)
{
    int unacknowledged = 0, unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
        return {};
    return {static_cast<std::uint64_t>(unacknowledged), static_cast<std::uint64_t>(unsent)};
}

std::string socket_error_text(int error_number)
{
    return SocketError(error_number, system_error_text(error_number)).what();
}

// What a name look-up leaves for the connection that asked; the look-up's
// thread holds it as long as it runs.
struct Lookup {
    std::mutex mutex;
    std::uint32_t address = 0;
    std::optional<std::string> error;  // a message, not the error itself: each thread throws its own
    UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

Connection::Connection(std::string host, std::uint16_t port, ConnectionEvents& events, ConnectionLimits limits)
    : host_(std::move(host)), port_(port), events_(events), limits_(limits),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (host_.empty())
        throw NetError("A host is required");
    if (port_ == 0)
        throw NetError("A port is required");
    if (!wake_fd_)
        throw_socket_error(errno);
    thread_ = std::thread([this] { run(); });
}

Connection::~Connection()
{
    stopping_.store(true, std::memory_order_release);
    wake();
    thread_.join();
}

void Connection::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

bool Connection::send(std::string bytes, Origin origin)
{
    {
        std::lock_guard lock(queue_mutex_);
        const bool full = queue_.size() >= limits_.queued_bytes;
        if (origin == Origin::polling && (!open() || full))
            return false;
        if (!open())
            throw ConnectionClosedError();
        if (full)
            throw NetError("Too many requests are waiting for the device; this one was not sent");
        queued_total_ += bytes.size();
        if (origin == Origin::user)
            user_request_end_ = queued_total_;
        if (queue_.empty())
            queue_ = std::move(bytes);
        else
            queue_ += bytes;
        idle_.store(false, std::memory_order_release);
    }
    wake();
    return true;
}

void Connection::resume_reading()
{
    resume_.store(true, std::memory_order_release);
    wake();
}

short Connection::wait(int fd, short events, int timeout_ms)
{
    pollfd p[2] = {{wake_fd_.get(), POLLIN, 0}, {fd, events, 0}};
    const int ready = ::poll(p, 2, timeout_ms);
    if (stopping_.load(std::memory_order_acquire))
        throw Stopped{};
    if (ready <= 0)
        return 0;
    if (p[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
    }
    return p[1].revents;
}

void Connection::run()
{
    UniqueFd fd;
    try {
        fd = connect_socket();
    } catch (const Stopped&) {
        return;
    } catch (const std::exception& error) {
        events_.connect_failed(error.what());
        return;
    }
    {
        std::lock_guard lock(queue_mutex_);
        open_.store(true, std::memory_order_release);
    }
    events_.connected();

    std::optional<ConnectionEnd> end;
    try {
        end = serve(fd.get());
    } catch (const Stopped&) {
    } catch (const std::exception& error) {
        // Whatever stops the reading (say a failed allocation) ends the
        // connection, and the owner hears of it.
        end = ConnectionEnd{error.what(), true};
    }
    open_.store(false, std::memory_order_release);
    ::shutdown(fd.get(), SHUT_RDWR);  // an orderly end, whatever is still queued
    fd.reset();
    if (end && !stopping_.load(std::memory_order_acquire))
        events_.ended(*end);
}

std::uint32_t Connection::look_up(Clock::time_point deadline)
{
    if (const std::optional<std::uint32_t> address = ipv4_without_lookup(host_))
        return *address;
    // The system's look-up can't be interrupted: it runs on a thread of its
    // own, which an attempt that ends first leaves to finish by itself.
    auto lookup = std::make_shared<Lookup>();
    if (!lookup->done)
        throw_socket_error(errno);
    std::thread([lookup, host = host_] {
        std::lock_guard lock(lookup->mutex);
        try {
            lookup->address = resolve_ipv4(host);
        } catch (const std::exception& error) {
            lookup->error = error.what();
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(lookup->done.get(), &one, sizeof one);
    }).detach();
    while (!(wait(lookup->done.get(), POLLIN, milliseconds_until(deadline)) & POLLIN)) {
        if (Clock::now() >= deadline)
            return 0;
    }
    std::lock_guard lock(lookup->mutex);
    if (lookup->error)
        throw LookupError(*lookup->error);
    return lookup->address;
}

UniqueFd Connection::connect_socket()
{
    const auto deadline = Clock::now() + limits_.connect;
    const NetError no_answer("No answer from " + host_ + ", port " + std::to_string(port_) + ", within " +
                             limit_text(limits_.connect));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = look_up(deadline);
    if (Clock::now() >= deadline)
        throw no_answer;

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        throw_socket_error(errno);
    end_dead_links_early(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            throw_socket_error(errno);
        while (!wait(fd.get(), POLLOUT, milliseconds_until(deadline))) {
            if (Clock::now() >= deadline)
                throw no_answer;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            throw_socket_error(error);
    }
    // The socket reports room only once nothing in it is unsent, so that the
    // connection knows when a request has left this machine.
    const int unsent_low_water = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_low_water, sizeof unsent_low_water);
    return fd;
}

ConnectionEnd Connection::serve(int fd)
{
    std::string out;  // requests taken from the queue, being written
    std::size_t out_at = 0;
    std::uint64_t sent = 0, acknowledged = 0;
    // Since when something waits and the device has taken none of it; never
    // while nothing waits.
    constexpr Clock::time_point never = Clock::time_point::max();
    Clock::time_point waiting_since = never;
    bool paused = false, hung_up = false;

    auto end = [&](std::string message, bool stalled = false) {
        std::lock_guard lock(queue_mutex_);
        open_.store(false, std::memory_order_release);
        const SocketBacklog backlog = socket_backlog(fd);
        acknowledged = std::max(acknowledged, sent - std::min(sent, backlog.unacknowledged));
        return ConnectionEnd{std::move(message), stalled || user_request_end_ > acknowledged};
    };

    for (;;) {
        if (resume_.exchange(false, std::memory_order_acq_rel) && paused) {
            paused = !events_.received({});
            hung_up = false;
        }
        // While idle nothing is queued: no lock to take in a flood of answers.
        if (out_at == out.size() && !idle_.load(std::memory_order_acquire)) {
            out.clear();
            out_at = 0;
            std::lock_guard lock(queue_mutex_);
            out.swap(queue_);
        }
        while (out_at < out.size()) {
            const ssize_t n = ::send(fd, out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out_at += static_cast<std::size_t>(n);
                sent += static_cast<std::uint64_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                return end(socket_error_text(errno));
            }
        }

        const auto now = Clock::now();
        const SocketBacklog backlog = sent > acknowledged ? socket_backlog(fd) : SocketBacklog{};
        const bool progress = sent - backlog.unacknowledged > acknowledged;
        acknowledged = sent - backlog.unacknowledged;
        const bool unsent = out_at < out.size() || backlog.unsent > 0;
        if (!unsent) {
            waiting_since = never;
            if (!idle_.load(std::memory_order_acquire)) {
                std::lock_guard lock(queue_mutex_);
                if (!queue_.empty())
                    continue;
                idle_.store(true, std::memory_order_release);
            }
        } else if (waiting_since == never || progress) {
            waiting_since = now;
        }
        // Bytes sent but unacknowledged mean a slow or dead path, which the
        // kernel's own time-out ends; a stall is a device that takes nothing.
        if (waiting_since != never && now - waiting_since >= limits_.stalled &&
            backlog.unacknowledged == backlog.unsent)
            return end(SendTimeoutError(std::chrono::duration_cast<milliseconds>(now - waiting_since).count()).what(),
                       true);

        short events = paused ? 0 : POLLIN;
        if (unsent)
            events |= POLLOUT;
        const int timeout =
            waiting_since != never ? std::clamp(milliseconds_until(waiting_since + limits_.stalled), 1,
                                       static_cast<int>(progress_check.count()))
                          : -1;
        const short ready = wait(paused && hung_up ? -1 : fd, events, timeout);
        if (!(ready & (POLLIN | POLLERR | POLLHUP)))
            continue;
        if (paused) {
            hung_up = true;  // looked at again once reading goes on
            continue;
        }
        // A read that fills the block leaves more to read: read on at once.
        for (ssize_t n = static_cast<ssize_t>(block_.size()); n == static_cast<ssize_t>(block_.size()) && !paused;) {
            n = ::recv(fd, block_.data(), block_.size(), MSG_DONTWAIT);
            if (n > 0)
                paused = !events_.received({block_.data(), static_cast<std::size_t>(n)});
            else if (n == 0)
                return end(ConnectionClosedError().what());
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return end(socket_error_text(errno));
        }
    }
}

}  // namespace tavrix::net
