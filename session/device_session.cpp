#include "session/device_session.h"

#include "net/net_error.h"
#include "net/resolve.h"
#include "protocol/encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tavrix {

namespace {

using std::chrono::milliseconds;

constexpr TimePoint never = TimePoint::max();
// How often the device's progress is looked at while something waits for it.
constexpr milliseconds progress_look{100};

std::string limit_text(milliseconds limit)
{
    return limit.count() % 1000 ? std::to_string(limit.count()) + " ms"
                                : std::to_string(limit.count() / 1000) + " seconds";
}

std::string socket_error_text(int error_number)
{
    return net::SocketError(error_number, net::system_error_text(error_number)).what();
}

// A link that dies quietly (a pulled cable, a device without power) would
// otherwise look alive for many minutes: the kernel ends the connection when
// sent data stays unacknowledged for 10 s, or, while idle, when keep-alive
// probes after 10 s of silence go unanswered. The socket reports room only
// once nothing in it is unsent, so requests not yet on their way stay in the
// session's queue, where an end can still drop them whole.
void set_socket_options(int fd)
{
    const int on = 1, idle_s = 10, interval_s = 2, probes = 3, unsent_low_water = 1;
    const unsigned unacknowledged_ms = 10000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_low_water, sizeof unsent_low_water);
}

// Bytes in the socket the device has not taken, and of those the ones that
// have not even left this machine (all of them where the socket cannot tell).
std::pair<std::uint64_t, std::uint64_t> backlog(int fd)
{
    int untaken = 0, unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &untaken) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
        unsent = untaken;
    return {static_cast<std::uint64_t>(untaken), static_cast<std::uint64_t>(unsent)};
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

DeviceSession::DeviceSession(std::string host, std::uint16_t port, SessionListener& listener, TimePoint now,
                             SessionLimits limits, net::LookupService& lookups)
    : listener_(listener), limits_(limits), host_(std::move(host)), port_(port), state_(State::resolving),
      connect_deadline_(now + limits.connect)
{
    if (host_.empty())
        throw net::NetError("A host is required");
    if (port_ == 0)
        throw net::NetError("A port is required");
    try {
        if (const std::optional<std::uint32_t> address = net::ipv4_without_lookup(host_))
            start_connect(*address);
        else
            lookup_ = lookups.request(host_);
    } catch (const net::NetError& error) {
        pending_failure_ = error.what();
    }
}

DeviceSession::~DeviceSession()
{
    if (state_ == State::open || state_ == State::closing)
        discard_unread();
    if (fd_)
        finish();
}

void DeviceSession::start_connect(std::uint32_t address)
{
    state_ = State::connecting;
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
        pending_failure_ = socket_error_text(errno);
        return;
    }
    set_socket_options(fd_.get());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = address;
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        pending_failure_ = socket_error_text(errno);
}

int DeviceSession::fd() const
{
    if (state_ == State::resolving)
        return lookup_ ? lookup_->fd() : -1;
    return state_ == State::finished || !pending_failure_.empty() ? -1 : fd_.get();
}

short DeviceSession::events() const
{
    switch (state_) {
    case State::resolving:
        return POLLIN;
    case State::connecting:
        return POLLOUT;
    case State::open:
        return POLLIN | (waiting() ? POLLOUT : 0);
    case State::closing:
        return POLLIN | (front_at_ > 0 ? POLLOUT : 0);
    case State::finished:
        break;
    }
    return 0;
}

TimePoint DeviceSession::deadline() const
{
    switch (state_) {
    case State::resolving:
    case State::connecting:
        return pending_failure_.empty() ? connect_deadline_ : TimePoint::min();
    case State::open:
        return waiting() ? next_look_ : never;
    case State::closing:
        return drain_started_ ? drain_deadline_ : TimePoint::min();
    case State::finished:
        break;
    }
    return never;
}

void DeviceSession::step(short revents, TimePoint now)
{
    switch (state_) {
    case State::resolving:
        if (pending_failure_.empty() && lookup_ && (revents & POLLIN)) {
            if (const auto answer = lookup_->result()) {
                lookup_.reset();
                answer->error.empty() ? start_connect(answer->address) : void(pending_failure_ = answer->error);
            }
        }
        break;
    case State::connecting:
        if (pending_failure_.empty() && (revents & (POLLOUT | POLLERR | POLLHUP))) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                pending_failure_ = socket_error_text(error);
            } else {
                state_ = State::open;
                listener_.connected(now);
                return;
            }
        }
        break;
    case State::open:
        if (revents & (POLLIN | POLLERR | POLLHUP))
            read(now);
        if (state_ == State::open && (revents & POLLOUT)) {
            unsent_in_system_ = false;  // the socket reports room only once nothing in it is unsent
            write(now);
        }
        if (state_ == State::open && waiting() && now >= next_look_)
            look_at_progress(now);
        return;
    case State::closing:
        drain(now);
        return;
    case State::finished:
        return;
    }
    if (!pending_failure_.empty())
        fail(pending_failure_, now);
    else if (now >= connect_deadline_)
        fail("No answer from " + host_ + ", port " + std::to_string(port_) + ", within " +
                 limit_text(limits_.connect),
             now);
}

void DeviceSession::fail(const std::string& cause, TimePoint now)
{
    lookup_.reset();
    fd_.reset();
    state_ = State::finished;
    listener_.connect_failed(cause, now);
}

void DeviceSession::end(std::string cause, bool stalled, TimePoint now)
{
    if (fd_)
        acknowledged_ = std::max(acknowledged_, written_ - std::min(written_, backlog(fd_.get()).first));
    const SessionEnd ended{std::move(cause), stalled || user_end_ > acknowledged_};
    fd_.reset();
    state_ = State::finished;
    listener_.ended(ended, now);
}

void DeviceSession::finish()
{
    lookup_.reset();
    if (front_at_ > 0) {
        // Half a request must not look like a whole one to the device.
        const linger reset{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    fd_.reset();
    state_ = State::finished;
}

void DeviceSession::send(const Request& request, std::u16string_view password, TimePoint now)
{
    if (state_ != State::open)
        throw net::ConnectionClosedError();
    if (queued_bytes_ >= limits_.queued_bytes)
        throw net::NetError("Too many requests are waiting for the device; this one was not sent");
    queue(request, password, Origin::user, now);
    user_end_ = queued_total_;
}

bool DeviceSession::poll(std::span<const Request> reads, std::u16string_view password, TimePoint now)
{
    if (state_ != State::open || reads.empty() || queued_bytes_ >= limits_.queued_bytes || tick_unsent_ > 0)
        return false;
    const bool idle = !waiting();
    for (const Request& request : reads)
        queue(request, password, Origin::polling, now);
    tick_unsent_ = reads.size();
    // An idle socket has room as a rule: the reads go out now, not a wake-up later.
    if (idle)
        write(now);
    return true;
}

void DeviceSession::queue(const Request& request, std::u16string_view password, Origin origin, TimePoint now)
{
    if (!waiting()) {
        waiting_since_ = now;
        next_look_ = now + progress_look;
    }
    std::string bytes = encode_ascii(build_request(request, password));
    queued_bytes_ += bytes.size();
    queued_total_ += bytes.size();
    queue_.push_back({std::move(bytes), request, origin});
}

ssize_t DeviceSession::send_front()
{
    const Queued& front = queue_.front();
    // Requests queued together (a polling tick's) leave in one segment.
    const ssize_t n = ::send(fd_.get(), front.bytes.data() + front_at_, front.bytes.size() - front_at_,
                             MSG_NOSIGNAL | MSG_DONTWAIT | (queue_.size() > 1 ? MSG_MORE : 0));
    if (n > 0) {
        front_at_ += static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
        unsent_in_system_ = true;
    }
    return n;
}

void DeviceSession::write(TimePoint now)
{
    while (!queue_.empty()) {
        if (send_front() < 0 && !would_block())
            return end(socket_error_text(errno), false, now);
        if (front_at_ < queue_.front().bytes.size())
            return;
        const Queued whole = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= whole.bytes.size();
        front_at_ = 0;
        if (whole.origin == Origin::polling)
            --tick_unsent_;
        listener_.sent(whole.request, whole.origin, now);
        if (state_ != State::open)
            return;
    }
    // On a fast path the bytes have left already, and nothing needs waking
    // for them.
    int unsent = 0;
    if (::ioctl(fd_.get(), SIOCOUTQNSD, &unsent) == 0 && unsent == 0)
        unsent_in_system_ = false;
}

void DeviceSession::read(TimePoint now)
{
    // One block at a time for every session of the thread.
    static thread_local std::array<std::uint8_t, 32768> block;
    const ssize_t n = ::recv(fd_.get(), block.data(), block.size(), MSG_DONTWAIT);
    if (n == 0)
        return end(net::ConnectionClosedError().what(), false, now);
    if (n < 0) {
        if (!would_block())
            end(socket_error_text(errno), false, now);
        return;
    }
    assembler_.take(
        {block.data(), static_cast<std::size_t>(n)},
        [&](std::string_view frame) {
            if (state_ != State::open)
                return;
            parse_frame(frame, result_);
            listener_.frame(frame, result_, now);
        },
        [&] {
            if (state_ == State::open)
                listener_.limit_reached(Limit::frame_length, now);
        });
}

// A device that has acknowledged something since the wait began, but taken
// nothing, has stalled; one that acknowledges nothing sits behind a slow or
// dead path, which the kernel's own time-out ends.
void DeviceSession::look_at_progress(TimePoint now)
{
    const auto [untaken, unsent] = backlog(fd_.get());
    const std::uint64_t acknowledged = written_ - std::min(written_, untaken);
    if (acknowledged > acknowledged_) {
        acknowledged_ = acknowledged;
        waiting_since_ = now;
    }
    if (queue_.empty() && unsent == 0)
        unsent_in_system_ = false;
    next_look_ = now + progress_look;
    if (!waiting())
        return;
    const TimePoint stall = waiting_since_ + limits_.stalled;
    if (now < stall) {
        next_look_ = std::min(next_look_, stall);
        return;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    const bool answering = ::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
                           milliseconds(info.tcpi_last_ack_recv) < now - waiting_since_;
    if (answering)
        end("Send timed out: the device took no data for " +
                std::to_string(std::chrono::duration_cast<milliseconds>(now - waiting_since_).count()) +
                " ms, so the connection was closed",
            true, now);
}

void DeviceSession::close(TimePoint now)
{
    if (state_ == State::closing || state_ == State::finished)
        return;
    // Nothing new goes out; the request that has begun is finished. The
    // socket is touched only by the next step, on the driver's side.
    queue_.erase(queue_.begin() + (front_at_ > 0 ? 1 : 0), queue_.end());
    drain_deadline_ = state_ == State::open ? now + limits_.drain : now;
    state_ = State::closing;
}

void DeviceSession::drain(TimePoint now)
{
    drain_started_ = true;
    if (now >= drain_deadline_ && front_at_ == 0)
        return finish();  // not connected yet, or nothing begun
    while (front_at_ > 0) {
        const ssize_t n = send_front();
        if (n < 0 && !would_block())
            return finish();  // the connection is gone: nothing more reaches the device anyway
        if (n <= 0)
            break;
        if (front_at_ == queue_.front().bytes.size())
            queue_.clear(), front_at_ = 0;
    }
    if (!discard_unread() || front_at_ == 0 || now >= drain_deadline_)
        finish();
}

// Unread answers would make the close a reset; false when the connection has gone.
bool DeviceSession::discard_unread()
{
    static thread_local std::array<std::uint8_t, 32768> block;
    for (int blocks = 0; blocks < 64; ++blocks) {
        const ssize_t n = ::recv(fd_.get(), block.data(), block.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && !would_block()))
            return false;
        if (n < 0)
            break;
    }
    return true;
}

}  // namespace tavrix
