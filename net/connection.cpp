#include "net/connection.h"

#include "net/net_error.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrix::net {

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection()
{
    close();
    ::close(fd_);
}

bool Connection::close()
{
    if (!open_.exchange(false, std::memory_order_acq_rel))
        return false;
    ::shutdown(fd_, SHUT_RDWR);
    return true;
}

bool Connection::peer_has_ended() const
{
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::uint8_t Connection::refill_and_read()
{
    for (;;) {
        if (!is_open())
            throw ConnectionClosedError();
        const ssize_t n = ::recv(fd_, queue_.data(), queue_.size(), 0);
        if (n > 0) {
            next_ = 1;
            end_ = static_cast<std::size_t>(n);
            return queue_[0];
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n < 0 ? errno : 0;
        close();
        if (error == 0)
            throw ConnectionClosedError();
        throw_socket_error(error);
    }
}

void Connection::write_all(std::string_view bytes, std::chrono::milliseconds timeout)
{
    if (!is_open() || peer_has_ended())
        throw ConnectionClosedError();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            close();
            throw_socket_error(error);
        }
        // The peer's receive window is shut: wait for room, but not forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            close();
            throw SendTimeoutError(timeout.count());
        }
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            const int error = errno;
            close();
            throw_socket_error(error);
        }
        if (!is_open())
            throw ConnectionClosedError();
    }
}

}  // namespace tavrix::net
