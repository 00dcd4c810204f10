#pragma once

#include "net/lookup_service.h"
#include "net/unique_fd.h"
#include "protocol/frame_parser.h"
#include "protocol/request.h"
#include "session/frame_assembler.h"
#include "session/session_clock.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavrix {

// What a session's driver watches for it: `events` (POLLIN, POLLOUT) on
// `fd` (-1: none) until `deadline` (TimePoint::max(): none).
struct Interest {
    int fd = -1;
    short events = 0;
    TimePoint deadline = TimePoint::max();
};

struct SessionLimits {
    std::chrono::milliseconds connect{5000};    // name look-up and handshake together
    std::chrono::milliseconds stalled{5000};    // a device that takes no byte of what waits this long is given up
    std::chrono::milliseconds drain{100};       // an ending connection: its begun request and unread answers
    std::size_t queued_bytes = 1 << 20;         // a request that finds this much waiting is refused
};

// Who made a request: what the user asked for must reach the device or be
// reported; polling may lose a request quietly, the next tick asks again.
enum class Origin { user, polling };

// A limit the session met without ending the connection.
enum class Limit {
    frame_length,  // a frame longer than FrameAssembler::max_frame_length was skipped
};

// How a connection ended by itself.
struct SessionEnd {
    std::string cause;          // as the user reads it
    bool request_lost = false;  // a request of the user's did not reach the device
};

// What a session reports, from inside the driver's call that noticed it, in
// this order: connected() or connect_failed() once; after connected(),
// frame(), sent() and limit_reached() any number of times, then ended() once. Nothing after
// close(). A listener must not destroy the session from inside a report.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void connected(TimePoint now) = 0;
    virtual void connect_failed(const std::string& cause, TimePoint now) = 0;
    // One complete frame (its bytes without the NUL, valid during the call)
    // and what it says, with the time it arrived.
    virtual void frame(std::string_view bytes, const ParseResult& result, TimePoint arrival) = 0;
    // A request has been handed whole to the system.
    virtual void sent(const Request& request, Origin origin, TimePoint now) = 0;
    virtual void limit_reached(Limit limit, TimePoint now) = 0;
    virtual void ended(const SessionEnd& end, TimePoint now) = 0;
};

// One connection to a device, from the look-up to the close: a state machine
// with no thread, no sleep and no blocking call of its own.
//
// The driver watches fd() for events() until deadline(), then calls step()
// with what poll() returned (0 when the time ran out) and the time; it may
// call step() more often than asked. A host name is looked up by `lookups`,
// on a helper thread that holds nothing of the connection; the answer's
// descriptor is fd() until it is given. Requests are queued whole and written in order as the
// socket takes them; frames are reported by their content, as they arrive.
class DeviceSession {
public:
    // Starts the attempt (look-up and connect within limits.connect). Throws
    // net::NetError without a host or a port.
    DeviceSession(std::string host, std::uint16_t port, SessionListener& listener, TimePoint now,
                  SessionLimits limits = {},
                  net::LookupService& lookups = net::LookupService::process_wide());
    // Ends at once what is still open (a reset when a request was cut off),
    // reporting nothing.
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    int fd() const;        // -1: nothing to watch
    short events() const;  // POLLIN and POLLOUT
    TimePoint deadline() const;  // TimePoint::max(): none
    Interest interest() const { return {fd(), events(), deadline()}; }
    void step(short revents, TimePoint now);

    bool open() const { return state_ == State::open; }
    // Nothing more will happen: the attempt failed, the connection ended, or
    // the close has finished. The driver may let the session go.
    bool finished() const { return state_ == State::finished; }

    // Queues a request of the user's. Throws net::ConnectionClosedError when
    // the connection is not open, net::NetError when too much waits already.
    void send(const Request& request, std::u16string_view password, TimePoint now);

    // One polling tick's read requests, queued together and handed to the
    // socket in this call as far as it takes them; false, queuing nothing,
    // when the connection is not open, the previous tick's requests have not
    // all gone out yet, or too much waits. Whether a tick should poll at all
    // is the AnswerPolicy's to say.
    bool poll(std::span<const Request> reads, std::u16string_view password, TimePoint now);

    // Ends the connection from this side and reports nothing more. Nothing
    // new goes out: a request that has begun to go out is finished and
    // answers still unread are drained within limits.drain, then the
    // connection is closed (reset when the request could not be finished).
    void close(TimePoint now);

private:
    enum class State { resolving, connecting, open, closing, finished };
    struct Queued {
        std::string bytes;
        Request request;
        Origin origin;
    };

    bool waiting() const { return !queue_.empty() || unsent_in_system_; }
    void start_connect(std::uint32_t address);
    void fail(const std::string& cause, TimePoint now);
    void end(std::string cause, bool stalled, TimePoint now);
    void finish();
    void queue(const Request& request, std::u16string_view password, Origin origin, TimePoint now);
    ssize_t send_front();
    void write(TimePoint now);
    void read(TimePoint now);
    void look_at_progress(TimePoint now);
    void drain(TimePoint now);
    bool discard_unread();

    SessionListener& listener_;
    const SessionLimits limits_;
    const std::string host_;
    const std::uint16_t port_;
    State state_;
    TimePoint connect_deadline_;
    std::unique_ptr<net::LookupService::Answer> lookup_;  // while the host name is looked up
    net::UniqueFd fd_;
    std::string pending_failure_;  // a connect that failed before any step

    std::deque<Queued> queue_;    // requests not yet handed whole to the system
    std::size_t front_at_ = 0;    // bytes of the front request already handed
    std::size_t queued_bytes_ = 0;
    std::uint64_t queued_total_ = 0;  // bytes ever queued
    std::uint64_t written_ = 0;   // bytes ever handed to the system
    std::uint64_t acknowledged_ = 0;
    std::uint64_t user_end_ = 0;  // queued_total_ after the user's last request
    bool unsent_in_system_ = false;  // handed bytes may not have left this machine yet
    TimePoint waiting_since_;      // since when something waits and the device took none of it
    TimePoint next_look_;          // when the device's progress is next looked at

    std::size_t tick_unsent_ = 0;      // requests of the last polling tick not yet handed whole

    TimePoint drain_deadline_;
    bool drain_started_ = false;
    FrameAssembler assembler_;
    ParseResult result_;  // storage reused from frame to frame
};

}  // namespace tavrix
