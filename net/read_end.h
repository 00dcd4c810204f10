#pragma once

#include "net/socket_handle.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tavrix::net {

// The receiving side of a connection. Only the reader thread holds it.
class ReadEnd {
public:
    explicit ReadEnd(std::shared_ptr<SocketHandle> socket) : socket_(std::move(socket)) {}
    ReadEnd(const ReadEnd&) = delete;
    ReadEnd& operator=(const ReadEnd&) = delete;

    // Waits without limit until bytes have arrived and returns all of them (up
    // to one block of 32 KiB); they are valid until the next call. Throws
    // NetError when the connection ends or fails, after every byte received
    // before the end has been returned; the connection is closed from then on.
    std::span<const std::uint8_t> receive();

    // Ends the connection from this side; a receive() blocked on another
    // thread returns at once.
    void close() { socket_->close(); }

private:
    std::shared_ptr<SocketHandle> socket_;
    std::array<std::uint8_t, 32768> block_{};
};

}  // namespace tavrix::net
