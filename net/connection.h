#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrix::net {

// One open TCP connection, shared by one reader thread and one writer thread.
//
// The socket stays valid for as long as anybody holds the Connection, so a
// close from the writer's side only shuts the socket down (which wakes a
// blocked read at once); the descriptor itself is released by the last owner.
class Connection {
public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Open until close() or until a read or write finds it broken. Never reads.
    bool is_open() const { return open_.load(std::memory_order_acquire); }

    // Whether the peer has ended the connection (closed, shut down its side or
    // reset it), whether or not the reader has got there yet. Never reads: the
    // bytes before the end are still the reader's to take.
    bool peer_has_ended() const;

    // Reader side. One byte, served from a receive queue that is refilled from
    // the socket in blocks of up to 32 KiB. Blocks without limit; throws
    // NetError when the connection ends or fails (and is closed from then on).
    std::uint8_t read_byte()
    {
        if (next_ < end_)
            return queue_[next_++];
        return refill_and_read();
    }

    // Reader side. The bytes already in the receive queue, without waiting;
    // consume() takes the first `count` of them as if read one by one.
    std::span<const std::uint8_t> queued() const { return {queue_.data() + next_, end_ - next_}; }
    void consume(std::size_t count) { next_ += count; }

    // Writer side. Hands all bytes to the transport. Throws NetError, and
    // closes the connection, when that fails or takes longer than `timeout`:
    // part of the request may be on the wire by then. Nothing is written once
    // the peer has ended the connection.
    void write_all(std::string_view bytes, std::chrono::milliseconds timeout);

    // Ends the connection: the peer sees an orderly end of stream, a blocked
    // read returns. Returns whether this call was the one that closed it.
    bool close();

private:
    std::uint8_t refill_and_read();

    const int fd_;
    std::atomic<bool> open_{true};
    std::array<std::uint8_t, 32768> queue_{};
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tavrix::net
