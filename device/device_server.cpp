#include "device/device_server.h"

#include "device/request_matcher.h"
#include "protocol/encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tavrix::device {

namespace {

// Paced pieces go out this far apart, so that each one travels on its own.
constexpr auto piece_pause = std::chrono::milliseconds(2);

void make_pipe(int (&fds)[2])
{
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

void poke(int fd)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
}

void drain(int fd)
{
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// The request as a person may see it: the password is never shown.
std::string masked(const Request& request)
{
    return encode_ascii(build_request(request, u"***"));
}

}  // namespace

struct DeviceServer::Client {
    // Bytes to send; a flood sends `bytes` over and over until `total`.
    struct Outgoing {
        std::string bytes;
        std::size_t total = 0;
        std::size_t sent = 0;
        bool paced = false;
        bool answer = false;
        bool flood = false;
    };

    Client(std::size_t id, int fd, const std::string& password) : id(id), fd(fd), matcher(password)
    {
        make_pipe(wake);
    }
    ~Client() { close_wake_pipe(); }

    // The record of a connection outlives it; its descriptors don't.
    void close_wake_pipe()
    {
        for (int& fd : wake) {
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
        }
    }

    const std::size_t id;
    const int fd;
    int wake[2] = {-1, -1};
    std::thread thread;
    RequestMatcher matcher;  // serving thread only

    // Guarded by the server's mutex.
    std::string received;
    std::deque<Outgoing> outgoing;
    bool client_closed = false;
    bool open = true;
    bool close_requested = false;
    bool reset_requested = false;
};

DeviceServer::DeviceServer(ServerOptions options) : options_(std::move(options)) {}

DeviceServer::~DeviceServer()
{
    stop();
}

void DeviceServer::set_logger(std::function<void(const std::string&)> logger)
{
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
}

void DeviceServer::log(const std::string& line)
{
    std::function<void(const std::string&)> logger;
    {
        std::lock_guard lock(mutex_);
        logger = logger_;
    }
    if (logger)
        logger(line);
}

void DeviceServer::start()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + options_.bind_address);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (options_.receive_buffer > 0)  // accepted sockets inherit it
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        const int error = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("cannot listen on " + options_.bind_address + ":" +
                                 std::to_string(options_.port) + ": " + std::strerror(error));
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    make_pipe(wake_pipe_);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void DeviceServer::stop()
{
    if (listen_fd_ < 0)
        return;
    stopping_ = true;
    poke(wake_pipe_[1]);
    accept_thread_.join();
    wake_all();
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mutex_);
        clients = clients_;
    }
    for (const auto& client : clients) {
        if (client->thread.joinable())
            client->thread.join();
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    listen_fd_ = -1;
}

void DeviceServer::accept_loop()
{
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            drain(wake_pipe_[0]);
        if (stopping_ || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        std::shared_ptr<Client> client;
        {
            std::lock_guard lock(mutex_);
            // Finished connections stay on record, but their threads are reaped.
            for (const auto& old : clients_) {
                if (!old->open && old->thread.joinable())
                    old->thread.join();
            }
            client = std::make_shared<Client>(clients_.size(), fd, options_.password);
            clients_.push_back(client);
        }
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        log("[" + std::to_string(client->id) + "] connected from " + host + ":" + std::to_string(ntohs(peer.sin_port)));
        client->thread = std::thread([this, client] { serve(client); });
        changed_.notify_all();
    }
}

void DeviceServer::serve(const std::shared_ptr<Client>& client)
{
    const std::string tag = "[" + std::to_string(client->id) + "] ";
    std::string end_note = "closed by the client";
    char buffer[65536];
    for (;;) {
        bool want_read = false;
        bool want_write = false;
        {
            std::lock_guard lock(mutex_);
            want_read = reading_ && !client->client_closed;
            while (!client->outgoing.empty() && client->outgoing.front().sent >= client->outgoing.front().total)
                client->outgoing.pop_front();
            want_write = !client->outgoing.empty();
            if (client->reset_requested || stopping_) {
                const linger abort{1, 0};
                ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                end_note = stopping_ ? "dropped: the device stops" : "reset by the device";
                break;
            }
            if (!want_write && (client->close_requested || client->client_closed)) {
                if (client->close_requested)
                    end_note = "closed by the device";
                ::shutdown(client->fd, SHUT_RDWR);
                break;
            }
        }
        pollfd fds[2] = {{client->wake[0], POLLIN, 0},
                         {client->fd, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0}};
        // A socket that is neither read nor written would report a hang-up
        // over and over; then only the wake pipe is watched.
        const nfds_t count = (want_read || want_write) ? 2 : 1;
        if (::poll(fds, count, -1) < 0)
            continue;
        if (fds[0].revents)
            drain(client->wake[0]);
        if (count < 2)
            continue;

        if (want_read && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(client->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                client->client_closed = true;
                if (n < 0)
                    end_note = std::string("broken: ") + std::strerror(errno);
                changed_.notify_all();
                continue;
            }
            const std::string_view bytes(buffer, static_cast<std::size_t>(n));
            std::vector<std::string> lines;
            {
                std::lock_guard lock(mutex_);
                client->received.append(bytes);
            }
            for (const MatchedRequest& match : client->matcher.feed(bytes)) {
                switch (match.outcome) {
                case MatchedRequest::Outcome::Valid: {
                    const std::string answer = state_.apply(match.request);
                    std::lock_guard lock(mutex_);
                    if (answering_) {
                        client->outgoing.push_back(Client::Outgoing{answer + '\0', answer.size() + 1, 0, false, true, false});
                        lines.push_back(tag + masked(match.request) + " -> " + answer);
                    } else {
                        lines.push_back(tag + masked(match.request) + " (not answered)");
                    }
                    break;
                }
                case MatchedRequest::Outcome::Rejected:
                    lines.push_back(tag + "request with a wrong password ignored (" + std::to_string(match.length) +
                                    " bytes)");
                    break;
                case MatchedRequest::Outcome::Unknown:
                    lines.push_back(tag + "unknown bytes skipped (" + std::to_string(match.length) + " bytes)");
                    break;
                }
            }
            changed_.notify_all();
            for (const std::string& line : lines)
                log(line);
        }

        if (want_write && (fds[1].revents & (POLLOUT | POLLHUP | POLLERR))) {
            bool paced = false;
            std::unique_lock lock(mutex_);
            Client::Outgoing& next = client->outgoing.front();
            const std::size_t at = next.sent % next.bytes.size();
            const std::size_t length = std::min(next.bytes.size() - at, next.total - next.sent);
            const ssize_t n = ::send(client->fd, next.bytes.data() + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                next.sent += static_cast<std::size_t>(n);
                if (next.sent == next.total) {
                    paced = next.paced;
                    answers_sent_ += next.answer ? 1 : 0;
                    client->outgoing.pop_front();
                    changed_.notify_all();
                }
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The client is gone: nothing more can be delivered.
                client->outgoing.clear();
                client->client_closed = true;
                end_note = std::string("broken: ") + std::strerror(errno);
            }
            lock.unlock();
            if (paced)
                std::this_thread::sleep_for(piece_pause);
        }
    }
    // Logged before the connection counts as closed, so that whoever waits
    // for the close has seen every line of it.
    log(tag + end_note);
    ::close(client->fd);
    {
        std::lock_guard lock(mutex_);
        client->open = false;
        client->close_wake_pipe();
    }
    changed_.notify_all();
}

void DeviceServer::wake_all()
{
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_) {
        if (client->open)
            poke(client->wake[1]);
    }
}

std::size_t DeviceServer::connections() const
{
    std::lock_guard lock(mutex_);
    return clients_.size();
}

std::size_t DeviceServer::open_connections() const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& client : clients_)
        count += client->open ? 1 : 0;
    return count;
}

std::string DeviceServer::received(std::size_t connection) const
{
    std::lock_guard lock(mutex_);
    return connection < clients_.size() ? clients_[connection]->received : std::string();
}

bool DeviceServer::client_closed(std::size_t connection) const
{
    std::lock_guard lock(mutex_);
    return connection < clients_.size() && clients_[connection]->client_closed;
}

std::size_t DeviceServer::answers_sent() const
{
    std::lock_guard lock(mutex_);
    return answers_sent_;
}

bool DeviceServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return clients_.size() >= count; });
}

bool DeviceServer::wait_for_received(std::size_t connection, std::size_t bytes,
                                     std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return connection < clients_.size() && clients_[connection]->received.size() >= bytes;
    });
}

bool DeviceServer::wait_for_client_closed(std::size_t connection, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return connection < clients_.size() && clients_[connection]->client_closed;
    });
}

bool DeviceServer::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t open = 0;
        for (const auto& client : clients_)
            open += client->open ? 1 : 0;
        return open == count;
    });
}

bool DeviceServer::wait_for_answers_sent(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_sent_ >= count; });
}

void DeviceServer::set_answering(bool answering)
{
    std::lock_guard lock(mutex_);
    answering_ = answering;
}

void DeviceServer::set_reading(bool reading)
{
    {
        std::lock_guard lock(mutex_);
        reading_ = reading;
    }
    wake_all();
}

void DeviceServer::send(std::string bytes, std::size_t piece)
{
    {
        std::lock_guard lock(mutex_);
        for (const auto& client : clients_) {
            if (!client->open)
                continue;
            if (piece == 0 || piece >= bytes.size()) {
                client->outgoing.push_back(Client::Outgoing{bytes, bytes.size(), 0, false, false, false});
                continue;
            }
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                std::string part = bytes.substr(at, piece);
                const std::size_t size = part.size();
                client->outgoing.push_back(Client::Outgoing{std::move(part), size, 0, true, false, false});
            }
        }
    }
    wake_all();
}

void DeviceServer::flood(std::string bytes, std::size_t count)
{
    if (bytes.empty() || count == 0)
        return;
    // Whole copies up to about 64 KiB per write.
    std::string block;
    do
        block += bytes;
    while (block.size() < 65536);
    {
        std::lock_guard lock(mutex_);
        const std::size_t total = count > SIZE_MAX / bytes.size() ? SIZE_MAX : count * bytes.size();
        for (const auto& client : clients_) {
            if (client->open)
                client->outgoing.push_back(Client::Outgoing{block, total, 0, false, false, true});
        }
    }
    wake_all();
}

void DeviceServer::close_all()
{
    {
        std::lock_guard lock(mutex_);
        for (const auto& client : clients_) {
            client->close_requested = true;
            // What was sent stays sent; a flood still going on ends here.
            std::erase_if(client->outgoing, [](const Client::Outgoing& o) { return o.flood && o.sent == 0; });
            if (!client->outgoing.empty() && client->outgoing.front().flood)
                client->outgoing.front().total = client->outgoing.front().sent;
        }
    }
    wake_all();
}

void DeviceServer::reset_all()
{
    {
        std::lock_guard lock(mutex_);
        for (const auto& client : clients_)
            client->reset_requested = true;
    }
    wake_all();
}

}  // namespace tavrix::device
