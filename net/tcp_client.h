#pragma once

#include "net/connection.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrix::net {

// A blocking IPv4 TCP client for one connection at a time.
//
// Connect and Disconnect run on the calling thread and fire their events there
// before they return. Connected never reads. The connection itself is handed to
// the reader thread through connection(); writes come from the owner's thread.
class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();  // closes an open connection without firing OnDisconnected
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    std::string Host;
    std::uint16_t Port = 0;
    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;

    // A write that cannot hand all its bytes to the transport in this time fails.
    std::chrono::milliseconds SendTimeout{5000};

    // Blocks until the connection is open, then fires OnConnected. Throws
    // NetError when already connected, without a host or a port, when the host
    // can't be found or the connection can't be made.
    void Connect();

    // Closes an open connection (the peer sees an orderly end of stream and no
    // further byte) and fires OnDisconnected exactly once; otherwise does nothing.
    void Disconnect();

    // Open, and not ended by the peer. Never reads and never waits.
    bool Connected() const { return connection_ && connection_->is_open() && !connection_->peer_has_ended(); }

    // One write of the whole text. Throws ConnectionClosedError when not open,
    // and NetError (after closing the connection) when the transport fails.
    void Write(std::string_view bytes);

    // The open connection for the reader, or null.
    std::shared_ptr<Connection> connection() const { return connection_; }

private:
    std::shared_ptr<Connection> connection_;
};

// IPv4 address of a host as the client resolves it: a dotted address as is,
// "localhost" in any letter case as 127.0.0.1, anything else through the
// system resolver (first IPv4 address). Throws NetError.
std::uint32_t resolve_ipv4(std::string_view host);

}  // namespace tavrix::net
