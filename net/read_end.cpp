/*
 * Turns each blocking recv() into a view of the block or an exception, with the shared socket
 * closed by the time it throws.
 */
#include "net/read_end.h"

#include "net/net_error.h"

#include <cerrno>
#include <sys/socket.h>

namespace tavrix::net {

std::span<const std::uint8_t> ReadEnd::receive()
{
    for (;;) {
        if (!socket_->is_open())
            throw ConnectionClosedError();
        const ssize_t n = ::recv(socket_->fd(), block_.data(), block_.size(), 0);
        if (n > 0)
            return {block_.data(), static_cast<std::size_t>(n)};
        if (n < 0 && errno == EINTR)
            continue;
        // Saved before close(), whose shutdown() may overwrite errno; 0 marks the peer's orderly
        // end.
        const int error = n < 0 ? errno : 0;
        socket_->close();
        if (error == 0)
            throw ConnectionClosedError();
        throw_socket_error(error);
    }
}

}  // namespace tavrix::net
