#pragma once

// Small loopback helpers for the Qt-free tests: a listener on an ephemeral
// port of 127.0.0.1 and a port that is known to be closed.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

class Listener {
public:
    // With `receive_buffer` (bytes), the connections it takes get that
    // receive buffer from their start, and the kernel does not grow it.
    explicit Listener(int backlog = 8, int receive_buffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            set_receive_buffer(receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, backlog) != 0)
            throw std::runtime_error("listen failed");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    // For the connections accepted from now on; the kernel's least is about 2 KiB.
    void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    // The next connection; the caller closes it.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that takes no new connection and refuses none: the
// listener's one queue place (backlog 0) is taken by a connection nobody
// accepts, so the kernel drops every further handshake, as a silent address does.
class SilentListener {
public:
    SilentListener() : listener_(0)
    {
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener_.port());
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("filling the queue failed");
    }
    ~SilentListener() { ::close(filler_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return listener_.port(); }

private:
    Listener listener_;
    int filler_ = -1;
};

// A port on 127.0.0.1 that nothing listens on (it was just given back).
inline std::uint16_t closed_port()
{
    Listener listener;
    return listener.port();
}

// A host name that can't be resolved and is never sent to a name server:
// one of its labels is longer than the 63 characters DNS allows.
inline const char* unresolvable_host()
{
    return "this-label-is-far-too-long-for-any-name-server-to-be-asked-about-it.invalid";
}

}  // namespace testing_support
