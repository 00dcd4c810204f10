#pragma once

#include "session/answer_policy.h"
#include "session/device_session.h"
#include "session/latest_state.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace tavrix {

// A device session run by a thread of its own, which alone touches the
// socket, for an owner whose thread must never wait on it (the window).
//
// The owner's calls take the session's lock for a moment and wake the
// thread; the session's reports are gathered for the owner, the newest of
// each value only, and `wake` (on the session's thread) says that there is
// something to take, once until the owner has taken it. An observer, when
// given, hears every report as it happens, on the session's thread.
class SessionThread final : private SessionListener {
public:
    // What has happened since the last take.
    struct Reports {
        bool connected = false;
        std::optional<std::string> failed;  // the attempt failed: the last report
        LatestState latest;                 // the newest value of each kind that arrived
        std::size_t frames = 0;             // frames that arrived, of any kind
        std::optional<SessionEnd> ended;    // after the frames above: the last report
        bool finished = false;              // the thread is done; destroying it waits for nothing
    };

    // Starts the attempt. Throws net::NetError without a host or a port.
    // Polls are judged by `rules`, which only tell: nothing here reconnects.
    SessionThread(std::string host, std::uint16_t port, std::function<void()> wake, SessionLimits limits = {},
                  SessionListener* observer = nullptr, AnswerRules rules = {});
    // Closes the session, if that has not begun, and waits for the thread,
    // which ends within limits.drain.
    ~SessionThread();
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    bool open() const { return open_.load(std::memory_order_acquire); }
    // As DeviceSession::send().
    void send(const Request& request, std::u16string_view password);
    // A polling tick: the reads are queued when the policy lets the tick go
    // (the previous tick's answers came, or its timeout passed) and the
    // session takes them; false, queuing nothing, otherwise.
    bool poll(std::span<const Request> reads, std::u16string_view password);
    // The policy's view of the polls, as of the session thread's last look;
    // never waits for a step.
    AnswerPolicy answers();
    // Has the thread begin the orderly end and returns at once; nothing but
    // `finished` is reported after it.
    void close();

    Reports take();

private:
    void run();
    // The session's lock for an owner's call: the thread gives it up only
    // for the moment of its poll, and under a flood would take it back
    // before the owner's thread ran, so the thread lets a waiting owner go first.
    std::unique_lock<std::mutex> owner_lock();
    void wake_thread();
    void report();  // with reports_mutex_ held
    void publish_answers();  // with the session's lock held

    void connected(TimePoint now) override;
    void connect_failed(const std::string& cause, TimePoint now) override;
    void frame(std::string_view bytes, const ParseResult& result, TimePoint arrival) override;
    void sent(const Request& request, Origin origin, TimePoint now) override
    {
        observer_ ? observer_->sent(request, origin, now) : void();
    }
    void limit_reached(Limit limit, TimePoint now) override { observer_ ? observer_->limit_reached(limit, now) : void(); }
    void ended(const SessionEnd& end, TimePoint now) override;

    const std::function<void()> wake_;
    SessionListener* const observer_;
    net::UniqueFd wake_fd_;
    std::atomic<bool> open_{false};
    std::mutex mutex_;          // the session's
    std::atomic<int> owners_waiting_{0};  // owner calls waiting for mutex_
    std::mutex reports_mutex_;  // reports_ and wake_pending_
    bool wake_pending_ = false;
    Reports reports_;
    AnswerPolicy policy_;          // under the session's lock
    AnswerPolicy shown_answers_;   // a copy of it, under reports_mutex_
    DeviceSession session_;
    std::thread thread_;  // last: started once everything else is there
};

}  // namespace tavrix
