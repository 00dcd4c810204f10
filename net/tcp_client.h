#pragma once

#include "net/connect_attempt.h"
#include "net/read_end.h"
#include "net/write_end.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrix::net {

// An IPv4 TCP client for one connection at a time.
//
// Connect and Disconnect run on the calling thread and fire their events there
// before they return. Connected never reads. The read end of a connection is
// handed to the reader thread with take_read_end(); writes come from the
// owner's thread.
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

    // Name look-up and handshake together take at most this long.
    std::chrono::milliseconds ConnectTimeout{5000};
    // A write that cannot hand all its bytes to the transport in this time fails.
    std::chrono::milliseconds SendTimeout{5000};

    // How Connect waits for its attempt: returns once the attempt has finished
    // or its deadline has passed (true), or to give it up (false). Unset, the
    // calling thread simply blocks.
    std::function<bool(ConnectAttempt&)> WaitForConnect;

    // Opens the connection, then fires OnConnected. Throws NetError when
    // already connected, without a host or a port, when the host can't be
    // found, the connection can't be made within ConnectTimeout, or the wait
    // was given up (ConnectCancelled).
    void Connect();

    // Closes an open connection (the peer sees an orderly end of stream and no
    // further byte) and fires OnDisconnected exactly once; otherwise does
    // nothing. Either way this client holds nothing of the connection after.
    void Disconnect();

    // Open, and not ended by the peer. Never reads and never waits.
    bool Connected() const { return writer_ && writer_->is_open(); }

    // One write of the whole text, waiting for room while the device takes
    // data. Throws ConnectionClosedError when not open, and NetError (after
    // closing the connection) when the transport fails or the device takes no
    // data for SendTimeout.
    void Write(std::string_view bytes);

    // The same without waiting: false when the transport has no room now, and
    // nothing of the text was sent. For requests that may as well be skipped.
    bool TryWrite(std::string_view bytes);

    // Sends what it can, without waiting, of a request that TryWrite got out
    // only in part. Throws as TryWrite does.
    void Flush();

    // The read end of the connection just opened, for the reader; once.
    std::unique_ptr<ReadEnd> take_read_end() { return std::move(reader_); }

private:
    std::unique_ptr<WriteEnd> writer_;
    std::unique_ptr<ReadEnd> reader_;
};

}  // namespace tavrix::net
