#include "net/write_end.h"

#include "net/net_error.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace tavrix::net {

namespace {

// How often a waiting write looks for room again. The transport reports room
// only once a third of its buffer is free; a device that reads slowly frees
// less than that for a long time, but any room lets a request through.
constexpr std::chrono::milliseconds recheck{10};

}  // namespace

std::size_t WriteEnd::send_some(std::string_view bytes)
{
    for (;;) {
        const ssize_t n = ::send(socket_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            if (n > 0)
                stalled_since_.reset();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        const int error = errno;
        // Closed under us (the reader found the end first): say so, rather
        // than what the half-closed socket answered.
        if (!socket_->close())
            throw ConnectionClosedError();
        throw_socket_error(error);
    }
}

bool WriteEnd::flush()
{
    if (!unsent_.empty())
        unsent_.erase(0, send_some(unsent_));
    return unsent_.empty();
}

void WriteEnd::stalled(std::chrono::milliseconds timeout)
{
    const auto now = Clock::now();
    if (!stalled_since_)
        stalled_since_ = now;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - *stalled_since_);
    if (idle >= timeout) {
        socket_->close();
        throw SendTimeoutError(idle.count());
    }
}

bool WriteEnd::try_write(std::string_view bytes, std::chrono::milliseconds timeout)
{
    if (!is_open())
        throw ConnectionClosedError();
    if (!flush()) {
        stalled(timeout);
        return false;
    }
    if (bytes.empty())
        return true;
    const std::size_t sent = send_some(bytes);
    if (sent == 0) {
        stalled(timeout);
        return false;
    }
    unsent_.assign(bytes.substr(sent));
    return true;
}

void WriteEnd::write_all(std::string_view bytes, std::chrono::milliseconds timeout)
{
    if (!is_open())
        throw ConnectionClosedError();
    // The rest of an earlier request goes first; this one follows it whole.
    if (flush())
        unsent_.assign(bytes.substr(send_some(bytes)));
    else
        unsent_.append(bytes);
    while (!flush()) {
        stalled(timeout);
        const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *stalled_since_);
        pollfd p{socket_->fd(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), recheck).count())) < 0 &&
            errno != EINTR) {
            const int error = errno;
            socket_->close();
            throw_socket_error(error);
        }
        if (!socket_->is_open())
            throw ConnectionClosedError();
    }
}

}  // namespace tavrix::net
