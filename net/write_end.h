#pragma once

#include "net/socket_handle.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace tavrix::net {

// The sending side of a connection. Only the owner's thread (the window's)
// holds it.
class WriteEnd {
public:
    explicit WriteEnd(std::shared_ptr<SocketHandle> socket) : socket_(std::move(socket)) {}
    WriteEnd(const WriteEnd&) = delete;
    WriteEnd& operator=(const WriteEnd&) = delete;

    // Open, and not ended by the peer. Never reads and never waits.
    bool is_open() const { return socket_->is_open() && !socket_->peer_has_ended(); }

    // Hands all bytes to the transport. Throws NetError, and closes the
    // connection, when that fails or takes longer than `timeout`: part of the
    // bytes may be on the wire by then. Nothing is written once the peer has
    // ended the connection.
    void write_all(std::string_view bytes, std::chrono::milliseconds timeout);

    // Returns whether this call was the one that closed the connection.
    bool close() { return socket_->close(); }

private:
    std::shared_ptr<SocketHandle> socket_;
};

}  // namespace tavrix::net
