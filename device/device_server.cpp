#include "device/device_server.h"

#include "device/request_matcher.h"
#include "net/net_error.h"
#include "protocol/encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrix::device {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Paced pieces go out this far apart, so that each one travels on its own.
constexpr auto piece_pause = 2ms;
// How long accepting pauses when the process is out of descriptors.
constexpr auto accept_pause = 100ms;
// Writes to one client in a row before the others get their turn.
constexpr int writes_per_turn = 16;

// The request as a person may see it: the password is never shown.
std::string masked(const Request& request)
{
    return encode_ascii(build_request(request, u"***"));
}

struct Outgoing {
    enum class Kind { answer, raw, piece, flood };
    Kind kind = Kind::raw;
    std::string bytes;      // a flood sends them over and over
    std::size_t total = 0;  // bytes to send in all
    std::size_t sent = 0;
};

// Why a connection ends; none while it goes on.
enum class End { none, by_client, by_device, after_sending, reset };

struct Connection {
    Connection(std::size_t id, net::UniqueFd fd, const std::string& password)
        : id(id), tag(std::string("[") + std::to_string(id) + "] "), fd(std::move(fd)), matcher(password)
    {
    }

    const std::size_t id;
    const std::string tag;
    net::UniqueFd fd;
    RequestMatcher matcher;
    std::deque<Outgoing> outgoing;
    std::size_t unsent_answers = 0;  // bytes of answers in `outgoing`
    Clock::time_point quiet_until{};  // after a piece
    End end = End::none;
    std::string end_note;  // the log line's reason once it ends
    bool peer_done = false;  // the client has ended its side

    void ends(End how, std::string note)
    {
        if (end == End::none || end == End::after_sending) {
            end = how;
            end_note = std::move(note);
        }
    }
};

}  // namespace

class DeviceServer::Loop {
public:
    Loop(DeviceServer& server, net::UniqueFd listener)
        : server_(server), options_(server.options_), listener_(std::move(listener)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (!wake_)
            throw std::runtime_error("eventfd: " + net::system_error_text(errno));
    }

    void post(std::function<void(Loop&)> command)
    {
        {
            std::lock_guard lock(commands_mutex_);
            commands_.push_back(std::move(command));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

    void run();

    bool stopping = false;
    bool reading = true;
    bool answering = true;
    std::vector<std::unique_ptr<Connection>> connections;

private:
    void run_commands();
    void accept_all();
    void read_from(Connection& c);
    void answer(Connection& c, const MatchedRequest& match);
    void write_to(Connection& c);
    void finish(Connection& c);
    int poll_timeout(Clock::time_point now) const;
    // Lines about connections always go out; request lines keep to the rate.
    void log(const std::string& line, bool request = false);
    void flush_log(Clock::time_point now);

    DeviceServer& server_;
    const ServerOptions& options_;
    net::UniqueFd listener_;
    net::UniqueFd wake_;
    std::mutex commands_mutex_;
    std::vector<std::function<void(Loop&)>> commands_;
    std::size_t next_id_ = 0;
    Clock::time_point accept_paused_until_{};
    bool out_of_descriptors_said_ = false;
    Clock::time_point log_window_{};
    int log_lines_ = 0;
    std::size_t log_left_out_ = 0;
    std::vector<char> buffer_ = std::vector<char>(65536);
};

void DeviceServer::Loop::run()
{
    std::vector<pollfd> fds;
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        const bool accepting = now >= accept_paused_until_;
        fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
        for (const auto& c : connections) {
            short events = 0;
            if (reading && !c->peer_done && c->end == End::none)
                events |= POLLIN;
            if (!c->outgoing.empty() && now >= c->quiet_until)
                events |= POLLOUT;
            // A socket watched for nothing would report a hang-up over and over.
            fds.push_back({events != 0 ? c->fd.get() : -1, events, 0});
        }
        if (::poll(fds.data(), fds.size(), poll_timeout(now)) < 0 && errno != EINTR)
            throw std::runtime_error("poll: " + net::system_error_text(errno));

        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
            run_commands();
        }
        if (fds[1].revents != 0)
            accept_all();
        // A failure for one connection (say, no memory for it) ends that one only.
        for (std::size_t i = 0; i < connections.size() && i + 2 < fds.size(); ++i) {
            Connection& c = *connections[i];
            const short revents = fds[i + 2].revents;
            try {
                if ((revents & (POLLIN | POLLHUP | POLLERR)) && (fds[i + 2].events & POLLIN))
                    read_from(c);
                if ((revents & (POLLOUT | POLLHUP | POLLERR)) && (fds[i + 2].events & POLLOUT))
                    write_to(c);
            } catch (const std::exception& error) {
                c.ends(End::by_device, std::string("dropped: ") + error.what());
            }
        }
        for (const auto& c : connections) {
            if (c->end == End::none && c->peer_done && c->outgoing.empty())
                c->ends(End::by_client, "closed by the client");
            if (c->end == End::after_sending && c->outgoing.empty())
                c->ends(End::by_device, "closed by the device");
        }
        std::erase_if(connections, [this](const std::unique_ptr<Connection>& c) {
            if (c->end == End::none || c->end == End::after_sending)
                return false;
            finish(*c);
            return true;
        });
        flush_log(Clock::now());
    }
    for (const auto& c : connections) {
        c->ends(End::reset, "dropped: the device stops");
        finish(*c);
    }
    connections.clear();
}

void DeviceServer::Loop::run_commands()
{
    std::vector<std::function<void(Loop&)>> commands;
    {
        std::lock_guard lock(commands_mutex_);
        commands.swap(commands_);
    }
    for (auto& command : commands)
        command(*this);
}

int DeviceServer::Loop::poll_timeout(Clock::time_point now) const
{
    Clock::time_point wake_at = Clock::time_point::max();
    if (now < accept_paused_until_)
        wake_at = accept_paused_until_;
    for (const auto& c : connections) {
        if (!c->outgoing.empty() && now < c->quiet_until)
            wake_at = std::min(wake_at, c->quiet_until);
    }
    if (log_left_out_ > 0)
        wake_at = std::min(wake_at, log_window_ + 1s);
    if (wake_at == Clock::time_point::max())
        return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count());
}

void DeviceServer::Loop::accept_all()
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        net::UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting clients stay queued; try again shortly.
                if (!out_of_descriptors_said_)
                    log("cannot accept more clients now (" + net::system_error_text(errno) +
                        "); serving those connected, trying again every " +
                        std::to_string(accept_pause.count()) + " ms");
                out_of_descriptors_said_ = true;
                accept_paused_until_ = Clock::now() + accept_pause;
            }
            return;
        }
        out_of_descriptors_said_ = false;
        const std::size_t id = next_id_++;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        const std::string from = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
        if (connections.size() >= options_.max_clients) {
            log(std::string("[") + std::to_string(id) + "] refused " + from + ": already serving " +
                std::to_string(options_.max_clients) + " clients (--max-clients)");
            continue;
        }
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            connections.push_back(std::make_unique<Connection>(id, std::move(fd), options_.password));
        } catch (const std::exception& error) {
            log(std::string("[") + std::to_string(id) + "] refused " + from + ": " + error.what());
            continue;
        }
        log(std::string("[") + std::to_string(id) + "] connected from " + from);
        if (server_.events_)
            server_.events_->connected(id);
    }
}

void DeviceServer::Loop::read_from(Connection& c)
{
    const ssize_t n = ::recv(c.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            c.ends(End::by_client, "broken: " + net::system_error_text(errno));
        return;
    }
    if (n == 0) {
        c.peer_done = true;
        return;
    }
    const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
    if (server_.events_)
        server_.events_->received(c.id, bytes);
    for (const MatchedRequest& match : c.matcher.feed(bytes))
        answer(c, match);
    if (c.unsent_answers > options_.max_unread_answers)
        c.ends(End::reset, "closed: it left more than " + std::to_string(options_.max_unread_answers / 1024) +
                               " KiB of answers unread");
}

void DeviceServer::Loop::answer(Connection& c, const MatchedRequest& match)
{
    switch (match.outcome) {
    case MatchedRequest::Outcome::Valid: {
        const std::string frame = server_.state_.apply(match.request);
        if (!answering) {
            log(c.tag + masked(match.request) + " (not answered)", true);
            break;
        }
        log(c.tag + masked(match.request) + " -> " + frame, true);
        c.outgoing.push_back({.kind = Outgoing::Kind::answer, .bytes = frame + '\0', .total = frame.size() + 1});
        c.unsent_answers += frame.size() + 1;
        break;
    }
    case MatchedRequest::Outcome::Rejected:
        log(c.tag + "request with a wrong password ignored (" + std::to_string(match.length) + " bytes)", true);
        break;
    case MatchedRequest::Outcome::Unknown:
        log(c.tag + "unknown bytes skipped (" + std::to_string(match.length) + " bytes)", true);
        break;
    }
}

void DeviceServer::Loop::write_to(Connection& c)
{
    for (int turn = 0; turn < writes_per_turn && !c.outgoing.empty(); ++turn) {
        Outgoing& next = c.outgoing.front();
        const std::size_t at = next.sent % next.bytes.size();
        const std::size_t length = std::min(next.bytes.size() - at, next.total - next.sent);
        const ssize_t n = ::send(c.fd.get(), next.bytes.data() + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                c.ends(End::by_client, "broken: " + net::system_error_text(errno));
            return;
        }
        next.sent += static_cast<std::size_t>(n);
        if (next.sent < next.total)
            continue;
        const Outgoing::Kind kind = next.kind;
        if (kind == Outgoing::Kind::answer)
            c.unsent_answers -= next.total;
        c.outgoing.pop_front();
        if (kind == Outgoing::Kind::answer && server_.events_)
            server_.events_->answered(c.id);
        if (kind == Outgoing::Kind::piece) {
            c.quiet_until = Clock::now() + piece_pause;
            return;
        }
    }
}

void DeviceServer::Loop::finish(Connection& c)
{
    if (c.end == End::reset) {
        const linger abort{1, 0};
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    // Logged before it counts as closed, so that whoever waits for the close
    // has seen every line of it.
    log(c.tag + c.end_note);
    c.fd.reset();
    if (server_.events_)
        server_.events_->closed(c.id, c.end == End::by_client);
}

void DeviceServer::Loop::log(const std::string& line, bool request)
{
    if (!server_.logger_)
        return;
    if (request) {
        flush_log(Clock::now());
        if (log_lines_ >= options_.log_lines_per_second) {
            ++log_left_out_;
            return;
        }
        ++log_lines_;
    }
    server_.logger_(line);
}

void DeviceServer::Loop::flush_log(Clock::time_point now)
{
    if (now - log_window_ < 1s)
        return;
    if (log_left_out_ > 0)
        server_.logger_(std::string("(") + std::to_string(log_left_out_) + " more request lines left out of the log)");
    log_window_ = now;
    log_lines_ = 0;
    log_left_out_ = 0;
}

DeviceServer::DeviceServer(ServerOptions options) : options_(std::move(options)) {}

DeviceServer::~DeviceServer()
{
    stop();
}

void DeviceServer::start()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + options_.bind_address);

    net::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        throw std::runtime_error("socket: " + net::system_error_text(errno));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (options_.receive_buffer > 0)  // accepted sockets inherit it
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0)
        throw std::runtime_error("cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
                                 ": " + net::system_error_text(errno));
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

    auto loop = std::make_unique<Loop>(*this, std::move(listener));
    thread_ = std::thread([this, &running = *loop] {
        try {
            running.run();
        } catch (const std::exception& error) {
            if (logger_)
                logger_(std::string("the device stopped: ") + error.what());
        }
    });
    loop_ = std::move(loop);
    port_ = ntohs(address.sin_port);
}

void DeviceServer::stop()
{
    if (!loop_)
        return;
    post([](Loop& loop) { loop.stopping = true; });
    thread_.join();
    loop_.reset();
}

void DeviceServer::set_logger(std::function<void(const std::string&)> logger)
{
    if (!loop_) {
        logger_ = std::move(logger);
        return;
    }
    post([this, logger = std::move(logger)](Loop&) { logger_ = logger; });
}

void DeviceServer::post(std::function<void(Loop&)> command)
{
    if (loop_)
        loop_->post(std::move(command));
}

void DeviceServer::set_answering(bool answering)
{
    post([answering](Loop& loop) { loop.answering = answering; });
}

void DeviceServer::set_reading(bool reading)
{
    post([reading](Loop& loop) { loop.reading = reading; });
}

void DeviceServer::send(std::string bytes, std::size_t piece)
{
    if (bytes.empty())
        return;
    post([bytes = std::move(bytes), piece](Loop& loop) {
        for (const auto& c : loop.connections) {
            if (piece == 0 || piece >= bytes.size()) {
                c->outgoing.push_back({.kind = Outgoing::Kind::raw, .bytes = bytes, .total = bytes.size()});
                continue;
            }
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                std::string part = bytes.substr(at, piece);
                const std::size_t size = part.size();
                c->outgoing.push_back({.kind = Outgoing::Kind::piece, .bytes = std::move(part), .total = size});
            }
        }
    });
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
    const std::size_t total = count > SIZE_MAX / bytes.size() ? SIZE_MAX : count * bytes.size();
    post([block = std::move(block), total](Loop& loop) {
        for (const auto& c : loop.connections)
            c->outgoing.push_back({.kind = Outgoing::Kind::flood, .bytes = block, .total = total});
    });
}

void DeviceServer::close_all()
{
    post([](Loop& loop) {
        for (const auto& c : loop.connections) {
            c->ends(End::after_sending, "");
            // What was sent stays sent; a flood still going on ends here.
            std::erase_if(c->outgoing, [](const Outgoing& o) { return o.kind == Outgoing::Kind::flood && o.sent == 0; });
            if (!c->outgoing.empty() && c->outgoing.front().kind == Outgoing::Kind::flood)
                c->outgoing.front().total = c->outgoing.front().sent;
        }
    });
}

void DeviceServer::reset_all()
{
    post([](Loop& loop) {
        for (const auto& c : loop.connections)
            c->ends(End::reset, "reset by the device");
    });
}

}  // namespace tavrix::device
