#include "net/tcp_client.h"

#include "net/net_error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tavrix::net {

namespace {

// Owns a socket until it is handed to a Connection.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool is_localhost(std::string_view host)
{
    return host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0;
}

void connect_blocking(int fd, const sockaddr_in& address)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return;
    if (errno != EINTR)
        throw_socket_error(errno);
    // Interrupted: the attempt goes on in the background; wait for its outcome.
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw_socket_error(errno);
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            throw_socket_error(error);
        return;
    }
}

}  // namespace

std::uint32_t resolve_ipv4(std::string_view host)
{
    if (is_localhost(host))
        return htonl(INADDR_LOOPBACK);
    const std::string name(host);
    if (name.find('\0') != std::string::npos)
        throw SocketError(EAI_NONAME, ::gai_strerror(EAI_NONAME));
    in_addr dotted{};
    if (::inet_pton(AF_INET, name.c_str(), &dotted) == 1)
        return dotted.s_addr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        if (status == EAI_SYSTEM && errno != 0)
            throw_socket_error(errno);
        throw SocketError(status, ::gai_strerror(status));
    }
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

TcpClient::~TcpClient()
{
    if (connection_)
        connection_->close();
}

void TcpClient::Connect()
{
    if (Connected())
        throw NetError("Already connected");
    if (Host.empty())
        throw NetError("A host is required");
    if (Port == 0)
        throw NetError("A port is required");
    connection_.reset();  // whatever the last connection left behind

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = resolve_ipv4(Host);

    SocketGuard socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        throw_socket_error(errno);
    connect_blocking(socket.get(), address);
    connection_ = std::make_shared<Connection>(socket.release());

    if (OnConnected) {
        try {
            OnConnected();
        } catch (...) {
            connection_->close();
            connection_.reset();
            throw;
        }
    }
}

void TcpClient::Disconnect()
{
    if (!connection_)
        return;
    // Our reference goes now; a reader that still holds the connection keeps
    // the descriptor alive until its blocked read has returned.
    const std::shared_ptr<Connection> closing = std::move(connection_);
    if (closing->close() && OnDisconnected)
        OnDisconnected();
}

void TcpClient::Write(std::string_view bytes)
{
    if (!connection_)
        throw ConnectionClosedError();
    connection_->write_all(bytes, SendTimeout);  // checks open and peer itself
}

}  // namespace tavrix::net
