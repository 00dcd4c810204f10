#include "gateway/event_loop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <system_error>

namespace tavrix::gateway {

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!epoll_)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

void EventLoop::watch(int fd, std::uint32_t events, Watcher& watcher)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = &watcher;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0)
        return;
    if (errno == ENOENT && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0)
        return;
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void EventLoop::unwatch(int fd)
{
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);  // gone already when it was closed
}

void EventLoop::schedule(Timer& timer, Time when)
{
    if (timer.when_ == when)
        return;
    if (timer.when_ != Time::max())
        timers_.erase({timer.when_, &timer});
    timer.when_ = when;
    if (when != Time::max())
        timers_.insert({when, &timer});
}

void EventLoop::record_turn(Time now)
{
    if (now - window_start_ >= turn_window) {
        longest_before_ = now - window_start_ >= 2 * turn_window ? Clock::duration() : longest_now_;
        longest_now_ = {};
        window_start_ = now;
    }
    if (woke_at_)
        longest_now_ = std::max(longest_now_, now - *woke_at_);
}

Clock::duration EventLoop::longest_turn(Time now) const
{
    if (now - window_start_ >= 2 * turn_window)
        return {};
    if (now - window_start_ >= turn_window)
        return longest_now_;
    return std::max(longest_now_, longest_before_);
}

void EventLoop::run_once(Time limit)
{
    record_turn(Clock::now());
    Time wake = limit;
    if (!timers_.empty())
        wake = std::min(wake, timers_.begin()->first);
    int timeout = -1;
    const Time before = Clock::now();
    if (wake <= before) {
        timeout = 0;  // also for Time::min(), which no subtraction may take
    } else if (wake != Time::max()) {
        // Rounded up, so that a timer is never found not yet due.
        timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
            std::chrono::ceil<std::chrono::milliseconds>(wake - before).count(), 60000));
    }
    epoll_event events[256];
    const int count = ::epoll_wait(epoll_.get(), events, 256, timeout);
    if (count < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "epoll_wait");
    Time now = Clock::now();
    woke_at_ = now;
    for (int i = 0; i < count; ++i)
        static_cast<Watcher*>(events[i].data.ptr)->ready(events[i].events, now);
    now = Clock::now();
    // A bounded share of the due timers per turn: thousands of modules due
    // at once (their ticks, their first connects) take several short turns,
    // with the sockets and the broker served between them, not one long one.
    for (std::size_t n = 0; n < timers_per_turn && !timers_.empty() && timers_.begin()->first <= now; ++n) {
        Timer* timer = timers_.begin()->second;
        timers_.erase(timers_.begin());
        timer->when_ = Time::max();
        timer->due(now);
    }
    while (!deferred_.empty()) {
        std::vector<std::function<void()>> work;
        work.swap(deferred_);
        for (auto& item : work)
            item();
    }
}

void Registration::set(int fd, std::uint32_t events)
{
    // A session changes its descriptor (look-up, then socket, maybe with the
    // same number) only together with what it waits for, so an unchanged
    // pair is the same registration.
    if (fd == fd_ && events == events_)
        return;
    if (fd_ >= 0 && fd != fd_)
        loop_.unwatch(fd_);
    if (fd >= 0)
        loop_.watch(fd, events, watcher_);
    fd_ = fd;
    events_ = events;
}

}  // namespace tavrix::gateway
