#include "session/session_thread.h"

#include "net/net_error.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>

namespace tavrix {

namespace {

int milliseconds_until(TimePoint deadline, TimePoint now)
{
    if (deadline == TimePoint::max())
        return -1;
    if (deadline <= now)
        return 0;
    return static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(),
                                                 INT_MAX));
}

}  // namespace

SessionThread::SessionThread(std::string host, std::uint16_t port, std::function<void()> wake, SessionLimits limits,
                             SessionListener* observer)
    : wake_(std::move(wake)), observer_(observer), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      session_(std::move(host), port, *this, SessionClock::now(), limits)
{
    if (!wake_fd_)
        net::throw_socket_error(errno);
    thread_ = std::thread([this] { run(); });
}

SessionThread::~SessionThread()
{
    close();
    thread_.join();
}

void SessionThread::run()
{
    std::unique_lock lock(mutex_);
    bool closed = false;
    while (!session_.finished()) {
        if (closing_ && !std::exchange(closed, true)) {
            session_.close(SessionClock::now());
            continue;
        }
        pollfd watched[2] = {{wake_fd_.get(), POLLIN, 0}, {session_.fd(), session_.events(), 0}};
        const int timeout = milliseconds_until(session_.deadline(), SessionClock::now());
        lock.unlock();
        const int ready = ::poll(watched, 2, timeout);
        if (ready > 0 && watched[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
        }
        lock.lock();
        session_.step(ready > 0 ? watched[1].revents : 0, SessionClock::now());
        open_.store(session_.open() && !closing_, std::memory_order_release);
    }
    reports_.finished = true;
    report();
}

void SessionThread::wake_thread()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

void SessionThread::report()
{
    if (!std::exchange(wake_pending_, true) && wake_)
        wake_();
}

void SessionThread::send(const Request& request, std::u16string_view password)
{
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            throw net::ConnectionClosedError();
        session_.send(request, password, SessionClock::now());
    }
    wake_thread();
}

bool SessionThread::poll(std::span<const Request> reads, std::u16string_view password)
{
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        queued = !closing_ && session_.poll(reads, password, SessionClock::now());
    }
    if (queued)
        wake_thread();
    return queued;
}

void SessionThread::close()
{
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(closing_, true))
            return;
        open_.store(false, std::memory_order_release);
    }
    wake_thread();
}

SessionThread::Reports SessionThread::take()
{
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    return std::exchange(reports_, Reports{});
}

void SessionThread::connected(TimePoint now)
{
    if (closing_)
        return;
    open_.store(true, std::memory_order_release);
    reports_.connected = true;
    if (observer_)
        observer_->connected(now);
    report();
}

void SessionThread::connect_failed(const std::string& cause, TimePoint now)
{
    if (closing_)
        return;
    reports_.failed = cause;
    if (observer_)
        observer_->connect_failed(cause, now);
    report();
}

void SessionThread::frame(std::string_view bytes, const ParseResult& result, TimePoint arrival)
{
    if (closing_)
        return;
    reports_.latest.fold(result);
    ++reports_.frames;
    if (observer_)
        observer_->frame(bytes, result, arrival);
    report();
}

void SessionThread::sent(const Request& request, Origin origin, TimePoint now)
{
    if (observer_ && !closing_)
        observer_->sent(request, origin, now);
}

void SessionThread::limit_reached(Limit limit, TimePoint now)
{
    if (observer_ && !closing_)
        observer_->limit_reached(limit, now);
}

void SessionThread::ended(const SessionEnd& end, TimePoint now)
{
    if (closing_)
        return;
    open_.store(false, std::memory_order_release);
    reports_.ended = end;
    if (observer_)
        observer_->ended(end, now);
    report();
}

}  // namespace tavrix
