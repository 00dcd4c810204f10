/*
 * Polls and shuts down the shared socket without releasing its descriptor; the atomic exchange
 * lets just one close() reach shutdown().
 */
#include "net/socket_handle.h"

#include <poll.h>
#include <sys/socket.h>

namespace tavrix::net {

bool SocketHandle::peer_has_ended() const
{
    pollfd p{fd_.get(), POLLRDHUP, 0};
    // The zero timeout makes poll() answer at once.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool SocketHandle::close()
{
    if (!open_.exchange(false, std::memory_order_acq_rel))
        return false;
    ::shutdown(fd_.get(), SHUT_RDWR);
    return true;
}

}  // namespace tavrix::net
