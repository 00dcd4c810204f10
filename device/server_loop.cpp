/*
 * Runs the server's event loop: one poll() call watches the wake-up descriptor, the listener and
 * the client sockets. In each turn queued commands run first, then sockets are read and written,
 * then hooks and limits decide which connections end, and new clients are accepted after the ended
 * ones are removed. Bytes read pass through a connection's matcher to answer(), which appends
 * frames to the output buffer that write_to() drains. An ending is marked with ends() and carried
 * out by finish(). Other threads come in through stop(), set_logger() and wake(), which touch only
 * the locked command queue and the eventfd.
 */
#include "server_loop.h"

#include "net/net_error.h"
#include "protocol/encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrix::device {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = LogLimiter::Kind;

// How long accepting pauses when the process is out of descriptors.
constexpr auto accept_pause = 100ms;
// Writes to one client in a row before the others get their turn.
constexpr int writes_per_turn = 16;
// Sent bytes kept at the front of a connection's output before they are
// dropped, and the size past which an emptied output gives its memory back.
constexpr std::size_t compact_after = 64 * 1024;
// Freed buffer memory that is worth giving back to the system.
constexpr std::size_t give_back_after = 1024 * 1024;

// The request as a person may see it: the password is never shown.
std::string masked(const Request& request)
{
    return encode_ascii(build_request(request, u"***"));
}

std::string seconds_text(std::chrono::milliseconds time)
{
    // Whole seconds are shortened, anything else stays exact: 10000 gives "10 s", 1500 gives "1500
    // ms".
    const long long ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// Activity counts from the moment of accepting, so the idle limit also covers a client that
// connects and never sends a byte.
DeviceServer::Loop::Connection::Connection(std::size_t id, net::UniqueFd fd, const std::string& password,
                                           Clock::time_point now)
    : id(id), tag(std::string("[") + std::to_string(id) + "] "), fd(std::move(fd)), matcher(password),
      last_activity(now)
{
}

void DeviceServer::Loop::Connection::ends(End how, std::string note)
{
    // The first final ending stands, with its note. Only after_sending can still be replaced,
    // because it is a wish that a reset, a broken socket or the last byte sent may overtake.
    if (end == End::none || end == End::after_sending) {
        end = how;
        end_note = std::move(note);
    }
}

DeviceServer::Loop::Loop(const ServerOptions& options, DeviceState& state, ServerHooks* hooks,
                         net::UniqueFd listener)
    : options_(options), state_(state), hooks_(hooks), listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), log_(options.log_lines_per_second)
{
    if (!wake_)
        throw std::runtime_error("eventfd: " + net::system_error_text(errno));
}

void DeviceServer::Loop::wake()
{
    // An eventfd adds up what is written, so several wake-ups before the loop's next read merge
    // into one turn. If the counter were full the write would fail, but the descriptor is then
    // readable anyway and the turn still comes.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void DeviceServer::Loop::stop()
{
    {
        std::lock_guard lock(commands_mutex_);
        // The flag is set by the loop's own thread when it runs the command, so stopping_ needs no
        // lock.
        commands_.push_back([this] { stopping_ = true; });
    }
    wake();
}

void DeviceServer::Loop::set_logger(std::function<void(const std::string&)> logger)
{
    {
        std::lock_guard lock(commands_mutex_);
        commands_.push_back([this, logger = std::move(logger)] { log_.set_sink(logger); });
    }
    wake();
}

void DeviceServer::Loop::run_commands()
{
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(commands_mutex_);
        // Taking the whole queue out keeps the mutex free while the commands run: other threads
        // can go on queueing, and a command that queued another would not deadlock.
        commands.swap(commands_);
    }
    for (auto& command : commands)
        command();
}

void DeviceServer::Loop::log(Kind kind, const std::string& line)
{
    log_.line(kind, line, Clock::now());
}

// Unsent bytes equal to the cap still allow reading; one byte more stops it.
bool DeviceServer::Loop::may_read(const Connection& c) const
{
    // Past the cap of unsent answers the client's requests wait in its
    // socket: TCP slows it down, and memory stays bounded.
    return c.end == End::none && !c.peer_done && c.unsent() <= options_.max_unsent_answers &&
           (!hooks_ || hooks_->reading(c.id));
}

void DeviceServer::Loop::run()
{
    run_commands();  // a logger set before the start
    std::vector<pollfd> fds;
    while (!stopping_) {
        Clock::time_point now = Clock::now();
        fds.clear();
        // The order is fixed: entry 0 is the wake-up, entry 1 the listener, entry i + 2 connection
        // i. An entry that is not to be watched gets descriptor -1, which poll() passes over, so
        // the positions hold.
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({now >= accept_paused_until_ ? listener_.get() : -1, POLLIN, 0});
        for (const auto& c : connections_) {
            short events = 0;
            if (may_read(*c))
                events |= POLLIN;
            if (c->unsent() > 0 && now >= c->quiet_until)
                events |= POLLOUT;
            // A socket watched for nothing would report a hang-up over and over.
            fds.push_back({events != 0 ? c->fd.get() : -1, events, 0});
        }
        if (::poll(fds.data(), fds.size(), poll_timeout(now)) < 0 && errno != EINTR)
            throw std::runtime_error("poll: " + net::system_error_text(errno));
        now = Clock::now();

        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
            run_commands();
        }
        // A failure for one connection (say, no memory for it) ends that one only.
        for (std::size_t i = 0; i < connections_.size() && i + 2 < fds.size(); ++i) {
            Connection& c = *connections_[i];
            const short revents = fds[i + 2].revents;
            try {
                // poll() reports POLLHUP and POLLERR unasked. They are passed to whichever call
                // was being waited for, so that recv() or send() fetches the actual error or end
                // of stream.
                if ((revents & (POLLIN | POLLHUP | POLLERR)) && (fds[i + 2].events & POLLIN))
                    read_from(c, now);
                if ((revents & (POLLOUT | POLLHUP | POLLERR)) && (fds[i + 2].events & POLLOUT))
                    write_to(c, now);
            } catch (const std::exception& error) {
                c.ends(End::by_device, std::string("dropped: ") + error.what());
            }
        }
        for (const auto& c : connections_) {
            // Steering comes before the two tests below because a hook may queue more bytes here.
            // A connection whose client has finished sending, or that is to end after sending,
            // then stays until those bytes are out too.
            steer(*c);
            check_limits(*c, now);
            if (c->end == End::none && c->peer_done && c->unsent() == 0)
                c->ends(End::by_client, "closed by the client");
            if (c->end == End::after_sending && c->unsent() == 0)
                c->ends(End::by_device, "closed by the device");
        }
        // Connections are removed only now, as the loop over fds relies on their positions.
        // Accepting comes afterwards, so a place freed in this turn can go to a new client without
        // pushing anyone out.
        std::erase_if(connections_, [this](const std::unique_ptr<Connection>& c) {
            if (c->end == End::none || c->end == End::after_sending)
                return false;
            finish(*c);
            return true;
        });
        if (fds[1].revents != 0)
            accept_all(now);
        if (released_ >= give_back_after) {
            ::malloc_trim(0);
            released_ = 0;
        }
        log_.tick(Clock::now());
    }
    // Answers still unsent are given up here. Each connection passes through finish(), so its last
    // line is logged and the hooks hear of its close.
    for (const auto& c : connections_) {
        c->ends(End::reset, "dropped: the device stops");
        finish(*c);
    }
    connections_.clear();
}

void DeviceServer::Loop::steer(Connection& c)
{
    // A connection marked after_sending is still steered: extra() may queue more and so put the
    // end off, and a reset may cut it short.
    if (!hooks_ || (c.end != End::none && c.end != End::after_sending))
        return;
    if (c.unsent() == 0) {
        c.out.clear();
        c.out_sent = 0;
        std::chrono::milliseconds pause{0};
        if (hooks_->extra(c.id, c.out, pause) && !c.out.empty()) {
            c.pause = pause;
            // The pause is tied to a place in the buffer, since answers may be appended behind the
            // extra bytes before they go out. Five bytes with a pause set pause_at to 5, and
            // write_to() stops there first.
            c.pause_at = pause > 0ms ? c.out.size() : 0;
        }
    }
    const Ending ending = hooks_->ending(c.id);
    if (ending == Ending::reset)
        c.ends(End::reset, "reset by the device");
    else if (ending == Ending::after_sending)
        c.ends(End::after_sending, "");
}

void DeviceServer::Loop::check_limits(Connection& c, Clock::time_point now)
{
    if (c.end != End::none)
        return;
    if (!may_read(c))
        c.request_started.reset();  // its bytes wait in the socket, unread: not the client's delay
    // Bytes that trickle in renew last_activity but leave a running request_started alone, so this
    // limit catches a slow request that the idle limit would let through.
    if (c.request_started && now - *c.request_started >= options_.request_time_limit)
        c.ends(End::by_device, "closed: a request took longer than " + seconds_text(options_.request_time_limit) +
                                   " to arrive whole");
    else if (options_.idle_timeout > 0ms && now - c.last_activity >= options_.idle_timeout)
        c.ends(End::by_device, "closed: nothing sent or taken for " + seconds_text(options_.idle_timeout) +
                                   " (--idle-timeout)");
}

int DeviceServer::Loop::poll_timeout(Clock::time_point now) const
{
    // Starting from the log's next tick makes a quiet server wake up to write the summary of
    // left-out lines.
    Clock::time_point wake_at = log_.next_tick();
    if (now < accept_paused_until_)
        wake_at = std::min(wake_at, accept_paused_until_);
    for (const auto& c : connections_) {
        if (c->unsent() > 0 && now < c->quiet_until)
            wake_at = std::min(wake_at, c->quiet_until);
        // check_limits() passes over these, so a deadline of theirs that had gone by would make
        // the timeout 0 on every turn and keep the loop spinning.
        if (c->end != End::none)
            continue;
        if (c->request_started)
            wake_at = std::min(wake_at, *c->request_started + options_.request_time_limit);
        if (options_.idle_timeout > 0ms)
            wake_at = std::min(wake_at, c->last_activity + options_.idle_timeout);
    }
    if (wake_at == Clock::time_point::max())
        return -1;
    // Rounded up, because waking before the deadline would find nothing due: 1.2 ms becomes 2. A
    // deadline already past gives 0, and one more than a minute away gives 60,000, after which the
    // loop just works out the wait again.
    return static_cast<int>(std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count(), 0, 60'000));
}

bool DeviceServer::Loop::make_room(Clock::time_point now)
{
    Connection* idlest = nullptr;
    for (const auto& c : connections_) {
        if (c->end == End::none && (!idlest || c->last_activity < idlest->last_activity))
            idlest = c.get();
    }
    // With idle_to_make_room at 1,000 ms and the idlest client quiet for 900 ms, nobody is pushed
    // out and the newcomer is refused. Connections already marked to end are not candidates.
    if (!idlest || now - idlest->last_activity < options_.idle_to_make_room)
        return false;
    idlest->ends(End::by_device,
                 "closed: idle for " +
                     seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(now - idlest->last_activity)) +
                     ", to make room for a new client");
    // The place must be free on return, because accept_all() adds the new connection straight
    // away; so this one is finished here and not left to the next turn's sweep.
    std::erase_if(connections_, [this, idlest](const std::unique_ptr<Connection>& c) {
        if (c.get() != idlest)
            return false;
        finish(*c);
        return true;
    });
    return true;
}

void DeviceServer::Loop::accept_all(Clock::time_point now)
{
    // Takes waiting clients until accept4() has no more to give. This relies on a non-blocking
    // listener: otherwise the last call would wait and hold up the clients already connected.
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        net::UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            // Neither concerns the clients still queued: a signal came in, or this one client gave
            // up before it was accepted.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting clients stay queued; try again shortly.
                if (!out_of_descriptors_said_)
                    log(Kind::always, "cannot accept more clients now (" + net::system_error_text(errno) +
                                          "); serving those connected, trying again every " +
                                          std::to_string(accept_pause.count()) + " ms");
                // The shortage is logged once, not at each retry; the flag falls when a client is
                // accepted again.
                out_of_descriptors_said_ = true;
                accept_paused_until_ = Clock::now() + accept_pause;
            }
            return;
        }
        out_of_descriptors_said_ = false;
        // A refused client uses up a number too, so within a run an id in the log stands for one
        // client only.
        const std::size_t id = next_id_++;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        const std::string from = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
        if (connections_.size() >= options_.max_clients && !make_room(now)) {
            log(Kind::connection, std::string("[") + std::to_string(id) + "] refused " + from +
                                      ": already serving " + std::to_string(options_.max_clients) +
                                      " clients (--max-clients)");
            continue;
        }
        // Answers are short, and without this the system could hold a small one back until the
        // client has acknowledged the one before.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            connections_.push_back(std::make_unique<Connection>(id, std::move(fd), options_.password, now));
        } catch (const std::exception& error) {
            log(Kind::connection, std::string("[") + std::to_string(id) + "] refused " + from + ": " + error.what());
            continue;
        }
        log(Kind::connection, std::string("[") + std::to_string(id) + "] connected from " + from);
        if (hooks_)
            hooks_->connected(id);
    }
}

void DeviceServer::Loop::read_from(Connection& c, Clock::time_point now)
{
    // One read per turn keeps a client that sends without end from holding up the others. Whatever
    // remains in the socket makes poll() report it again.
    const ssize_t n = ::recv(c.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            c.ends(End::by_client, "broken: " + net::system_error_text(errno));
        return;
    }
    if (n == 0) {
        // The client has finished sending but may still be taking answers, so the connection is
        // not ended here; run() ends it once nothing is left unsent.
        c.peer_done = true;
        return;
    }
    c.last_activity = now;
    const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
    if (hooks_)
        hooks_->received(c.id, bytes);
    // Everything in this read is answered, even if the cap is passed on the way; may_read() then
    // stops the next read. The excess is therefore limited to the answers to one buffer of
    // requests.
    for (const MatchedRequest& match : c.matcher.feed(bytes))
        answer(c, match, now);
    if (c.matcher.pending() == 0)
        c.request_started.reset();
    else if (!c.request_started)
        c.request_started = now;
}

void DeviceServer::Loop::answer(Connection& c, const MatchedRequest& match, Clock::time_point now)
{
    // A line's text is made only when the log will take it: in a flood most
    // are left out, and making them would cost more than the answers.
    switch (match.outcome) {
    case MatchedRequest::Outcome::Valid: {
        const Handling handling = hooks_ ? hooks_->handling(c.id, match.request) : Handling::answered;
        // An unanswered request still changes the state; only an ignored one leaves it as it was.
        const std::string frame = handling != Handling::ignored ? state_.apply(match.request) : std::string();
        if (log_.admit(Kind::request, now))
            log_.write(c.tag + masked(match.request) +
                       (handling == Handling::answered     ? " -> " + frame
                        : handling == Handling::unanswered ? std::string(" (not answered)")
                                                           : std::string(" (ignored)")));
        if (handling != Handling::answered)
            break;
        // Doubled while small, then grown by 64 KiB at a time, so that a
        // client held at the cap does not hold twice the cap.
        if (const std::size_t needed = c.out.size() + frame.size() + 1; needed > c.out.capacity())
            c.out.reserve(needed + std::min(std::max<std::size_t>(c.out.capacity(), 256), compact_after));
        c.out += frame;
        // apply() returns the frame without its closing NUL. The offset noted below lies past that
        // NUL, so an answer counts as sent only when the NUL has gone too.
        c.out += '\0';
        if (hooks_)
            c.answer_ends.push_back(c.out.size());
        break;
    }
    case MatchedRequest::Outcome::Rejected:
        if (log_.admit(Kind::request, now))
            log_.write(c.tag + "request with a wrong password ignored (" + std::to_string(match.length) + " bytes)");
        break;
    case MatchedRequest::Outcome::Unknown:
        if (log_.admit(Kind::request, now))
            log_.write(c.tag + "unknown bytes skipped (" + std::to_string(match.length) + " bytes)");
        break;
    }
}

void DeviceServer::Loop::write_to(Connection& c, Clock::time_point now)
{
    for (int turn = 0; turn < writes_per_turn && c.unsent() > 0; ++turn) {
        // Sends no further than the pause: with pause_at 5 and out_sent 2, three bytes are offered
        // and whatever lies behind them waits.
        const std::size_t until = c.pause_at > c.out_sent ? c.pause_at : c.out.size();
        const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_sent, until - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // A full socket buffer is no failure: the rest stays in the output and POLLOUT brings
            // the next attempt.
            if (errno != EAGAIN && errno != EINTR)
                c.ends(End::by_client, "broken: " + net::system_error_text(errno));
            return;
        }
        c.out_sent += static_cast<std::size_t>(n);
        c.last_activity = now;
        // The offsets ascend, so looking at the front is enough, and one send may complete several
        // answers: with ends at 10, 20 and 30 and 25 bytes sent, two are reported. Entries exist
        // only when there are hooks, so the pointer needs no test.
        while (!c.answer_ends.empty() && c.answer_ends.front() <= c.out_sent) {
            c.answer_ends.pop_front();
            hooks_->answered(c.id);
        }
        // Worked out before the buffer is emptied or compacted, since both change the offsets it
        // compares.
        const bool pausing = c.pause_at > 0 && c.out_sent >= c.pause_at;
        if (pausing) {
            c.pause_at = 0;
            c.quiet_until = now + c.pause;
        }
        if (c.out_sent == c.out.size()) {
            // All gone: a buffer that grew large goes back.
            if (c.out.capacity() > 2 * compact_after) {
                released_ += c.out.capacity();
                std::string().swap(c.out);
            }
            c.out.clear();
            c.out_sent = 0;
        } else if (c.out_sent >= compact_after && c.out_sent >= c.out.size() / 2) {
            // Waiting until at least half has been sent means an erase never moves more bytes than
            // it drops. The remaining offsets count from the front of the buffer, so answer_ends
            // and pause_at must shift by the same amount.
            c.out.erase(0, c.out_sent);
            for (std::size_t& end : c.answer_ends)
                end -= c.out_sent;
            c.pause_at = c.pause_at > 0 ? c.pause_at - c.out_sent : 0;
            c.out_sent = 0;
        }
        // Ends the turn even if more is queued; run() asks for POLLOUT again only once quiet_until
        // has passed.
        if (pausing)
            return;
    }
}

void DeviceServer::Loop::finish(Connection& c)
{
    if (c.end == End::reset) {
        // Lingering for zero seconds makes the close discard unsent data and send a reset instead
        // of an orderly end, so it must be set before the descriptor is closed.
        const linger abort{1, 0};
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    // Logged before it counts as closed, so that whoever waits for the close
    // has seen every line of it.
    log(Kind::connection, c.tag + c.end_note);
    c.fd.reset();
    released_ += c.out.capacity();
    // Counts as closed by the client both when it ended the stream and when its socket broke.
    if (hooks_)
        hooks_->closed(c.id, c.end == End::by_client);
}

}  // namespace tavrix::device
