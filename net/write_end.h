#pragma once

#include "net/socket_handle.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::net {

// The sending side of a connection. Only the owner's thread (the window's)
// holds it.
//
// Requests go out whole and one after the other: a request the transport
// takes only in part is finished before any other byte is sent. When the
// device takes no data for `timeout` while something waits to be sent, the
// connection is closed and SendTimeoutError says for how long it took none.
class WriteEnd {
public:
    using Clock = std::chrono::steady_clock;

    explicit WriteEnd(std::shared_ptr<SocketHandle> socket) : socket_(std::move(socket)) {}
    WriteEnd(const WriteEnd&) = delete;
    WriteEnd& operator=(const WriteEnd&) = delete;

    // Open, and not ended by the peer. Never reads and never waits.
    bool is_open() const { return socket_->is_open() && !socket_->peer_has_ended(); }

    // Hands all bytes to the transport, waiting for room as long as the
    // device keeps taking data. Throws NetError, and closes the connection,
    // when that fails or the device takes nothing for `timeout`.
    void write_all(std::string_view bytes, std::chrono::milliseconds timeout);

    // Hands the bytes to the transport without waiting. Returns false, having
    // sent nothing of them, when the transport has no room now (or the rest of
    // an earlier request still waits); a request taken in part is finished by
    // later calls (an empty `bytes` only finishes that). Throws as write_all
    // does.
    bool try_write(std::string_view bytes, std::chrono::milliseconds timeout);

    // Returns whether this call was the one that closed the connection.
    bool close() { return socket_->close(); }

private:
    // Sends what it can of `bytes` without waiting; returns how much.
    std::size_t send_some(std::string_view bytes);
    // Sends what it can of the rest of an earlier request; true when none is left.
    bool flush();
    // Notes that nothing could be sent; throws once that has lasted `timeout`.
    void stalled(std::chrono::milliseconds timeout);

    std::shared_ptr<SocketHandle> socket_;
    std::string unsent_;                        // the rest of a request taken in part
    std::optional<Clock::time_point> stalled_since_;  // since when the device took nothing
};

}  // namespace tavrix::net
