#include "net/write_end.h"

#include "net/net_error.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace tavrix::net {

void WriteEnd::write_all(std::string_view bytes, std::chrono::milliseconds timeout)
{
    if (!is_open())
        throw ConnectionClosedError();
    const int fd = socket_->fd();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            socket_->close();
            throw_socket_error(error);
        }
        // The peer's receive window is shut: wait for room, but not forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            socket_->close();
            throw SendTimeoutError(timeout.count());
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            const int error = errno;
            socket_->close();
            throw_socket_error(error);
        }
        if (!socket_->is_open())
            throw ConnectionClosedError();
    }
}

}  // namespace tavrix::net
