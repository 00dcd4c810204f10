#pragma once

#include "net/unique_fd.h"

#include <atomic>

namespace tavrix::net {

// The socket of one connection, shared by its read end and its write end.
//
// Closing only shuts the socket down (the peer sees an orderly end, a blocked
// read returns at once); the descriptor is released with the last end that
// holds it, so neither end ever works on a descriptor number reused elsewhere.
class SocketHandle {
public:
    explicit SocketHandle(UniqueFd fd) : fd_(std::move(fd)) {}
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int fd() const { return fd_.get(); }

    // Open until close() or until a read or write finds it broken. Never reads.
    bool is_open() const { return open_.load(std::memory_order_acquire); }

    // Whether the peer has ended the connection (closed, shut down its side or
    // reset it), whether or not the reader has got there yet. Never reads: the
    // bytes before the end are still the reader's to take.
    bool peer_has_ended() const;

    // Returns whether this call was the one that closed it.
    bool close();

private:
    UniqueFd fd_;
    std::atomic<bool> open_{true};
};

}  // namespace tavrix::net
