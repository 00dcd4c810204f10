#pragma once

#include "net/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavrix::gateway {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// One epoll set and one ordered set of timers for everything the gateway
// runs, on one thread: sessions, the MQTT hand-off, the HTTP server, signals.
class EventLoop {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        virtual void ready(std::uint32_t events, Time now) = 0;  // epoll events
    };
    class Timer {
    public:
        Timer() = default;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        virtual ~Timer() = default;
        virtual void due(Time now) = 0;

    private:
        friend class EventLoop;
        // Kept here and not in a map of the loop's: a timer is rescheduled
        // several times a poll, and a look-up among thousands was a large
        // part of the loop's own time.
        Time when_ = Time::max();
    };

    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` for `events` (EPOLLIN/EPOLLOUT), or changes what is watched.
    void watch(int fd, std::uint32_t events, Watcher& watcher);
    void unwatch(int fd);
    // One wake-up per timer: a new time replaces the old; Time::max() cancels.
    void schedule(Timer& timer, Time when);
    void cancel(Timer& timer) { schedule(timer, Time::max()); }
    // Runs `work` once the events of the current wake-up are handled, so that
    // an object can be let go without a later event of the same batch finding it gone.
    void defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

    // Waits until something is ready or due (at most until `limit`) and handles it.
    void run_once(Time limit = Time::max());

    // The longest turn (from a return of the wait to the next wait, whatever
    // ran in between) within the last 30 to 60 seconds.
    Clock::duration longest_turn(Time now) const;

private:
    net::UniqueFd epoll_;
    std::set<std::pair<Time, Timer*>> timers_;
    std::vector<std::function<void()>> deferred_;

    static constexpr std::size_t timers_per_turn = 64;

    // Turns are measured in windows of 30 s: the longest of this one and the last.
    static constexpr std::chrono::seconds turn_window{30};
    void record_turn(Time now);
    std::optional<Time> woke_at_;
    Time window_start_{};
    Clock::duration longest_now_{}, longest_before_{};
};

// What one object has registered with the loop for a descriptor that may
// change; set() after every call that may have changed it, so that a number
// closed and reused elsewhere is never taken back from its new owner.
class Registration {
public:
    Registration(EventLoop& loop, EventLoop::Watcher& watcher) : loop_(loop), watcher_(watcher) {}
    ~Registration() { set(-1, 0); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void set(int fd, std::uint32_t events);
    // The descriptor is closed already (epoll forgot it by itself).
    void forget() { fd_ = -1; events_ = 0; }

private:
    EventLoop& loop_;
    EventLoop::Watcher& watcher_;
    int fd_ = -1;
    std::uint32_t events_ = 0;
};

}  // namespace tavrix::gateway
