/*
 * Runs one device session on a thread that sleeps in poll() on the session's descriptor and an
 * eventfd. Owner calls change the session or the policy under mutex_, then write the eventfd so
 * that the loop works out its events and timeout afresh. Reports come back from inside session
 * calls and gather under reports_mutex_ until take() empties them. Where both locks are held,
 * mutex_ is taken first.
 */
#include "session/session_thread.h"

#include "net/net_error.h"
#include "session/poll_set.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>

#include <thread>

namespace tavrix {

SessionThread::SessionThread(std::string host, std::uint16_t port, std::function<void()> wake, SessionLimits limits,
                             SessionListener* observer, AnswerRules rules)
    : wake_(std::move(wake)), observer_(observer), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), policy_(rules),
      shown_answers_(rules),
      session_(std::move(host), port, *this, SessionClock::now(), limits)
{
    // Checked before the thread starts, so the throw leaves no thread to join.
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
    while (!session_.finished()) {
        pollfd watched[2] = {{wake_fd_.get(), POLLIN, 0}, poll_entry(session_.interest())};
        const int timeout = poll_timeout(std::min(session_.deadline(), policy_.deadline()), SessionClock::now());
        // An owner may change the session from here on. Its eventfd write stays readable even when
        // it lands before poll() begins, so the change is not slept through.
        lock.unlock();
        const int ready = ::poll(watched, 2, timeout);
        std::uint64_t count = 0;
        // The read sets the eventfd's counter back to 0; without it every later poll() would
        // return at once.
        if (ready > 0 && watched[0].revents != 0 && ::read(wake_fd_.get(), &count, sizeof count) < 0)
            count = 0;
        while (owners_waiting_.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();
        lock.lock();
        const TimePoint now = SessionClock::now();
        step_polled(session_, watched[1], now);
        policy_.judge(now);  // after the step: what has come is taken first
        open_.store(session_.open(), std::memory_order_release);
        publish_answers();
    }
    lock.unlock();
    std::lock_guard reports(reports_mutex_);
    reports_.finished = true;
    report();
}

std::unique_lock<std::mutex> SessionThread::owner_lock()
{
    // Counted before blocking on the mutex, so that the loop sees this owner and yields before it
    // locks again.
    owners_waiting_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock lock(mutex_);
    owners_waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return lock;
}

void SessionThread::wake_thread()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

void SessionThread::report()
{
    // Three reports before a take() call wake_ once. It runs with reports_mutex_ held, so it must
    // not call take() or answers() itself.
    if (!std::exchange(wake_pending_, true) && wake_)
        wake_();
}

void SessionThread::send(const Request& request, std::u16string_view password)
{
    {
        const std::unique_lock lock = owner_lock();
        session_.send(request, password, SessionClock::now());
    }
    wake_thread();
}

bool SessionThread::poll(std::span<const Request> reads, std::u16string_view password)
{
    std::unique_lock lock = owner_lock();
    const TimePoint now = SessionClock::now();
    policy_.judge(now);
    // The session is asked only when the policy agrees; a refusal by either counts as a skipped
    // tick.
    const bool queued = policy_.may_poll(kinds_asked(reads)) && session_.poll(reads, password, now);
    queued ? policy_.polled(kinds_asked(reads), now) : policy_.skipped(now);
    publish_answers();
    lock.unlock();
    // The thread may be asleep on a timeout worked out before this poll had a deadline.
    if (queued)
        wake_thread();
    return queued;
}

void SessionThread::close()
{
    {
        const std::unique_lock lock = owner_lock();
        session_.close(SessionClock::now());  // no socket call: the thread drains
        open_.store(false, std::memory_order_release);
    }
    wake_thread();
}

void SessionThread::publish_answers()
{
    std::lock_guard lock(reports_mutex_);
    shown_answers_ = policy_;
}

AnswerPolicy SessionThread::answers()
{
    std::lock_guard lock(reports_mutex_);
    return shown_answers_;
}

SessionThread::Reports SessionThread::take()
{
    std::lock_guard lock(reports_mutex_);
    // Cleared under the same lock that empties the reports, so the next report wakes the owner
    // again.
    wake_pending_ = false;
    return std::exchange(reports_, Reports{});
}

// Reports come with the session's lock held; they are kept under a lock of
// their own, so that a take() never waits for a whole step.

void SessionThread::connected(TimePoint now)
{
    open_.store(true, std::memory_order_release);
    observer_ ? observer_->connected(now) : void();
    std::lock_guard lock(reports_mutex_);
    reports_.connected = true;
    report();
}

void SessionThread::connect_failed(const std::string& cause, TimePoint now)
{
    observer_ ? observer_->connect_failed(cause, now) : void();
    std::lock_guard lock(reports_mutex_);
    reports_.failed = cause;
    report();
}

void SessionThread::frame(std::string_view bytes, const ParseResult& result, TimePoint arrival)
{
    observer_ ? observer_->frame(bytes, result, arrival) : void();
    // Needs mutex_, which the session's caller holds, and so comes before reports_mutex_ is taken.
    policy_.arrived(result, arrival);
    std::lock_guard lock(reports_mutex_);
    reports_.latest.fold(result);
    ++reports_.frames;
    report();
}

void SessionThread::ended(const SessionEnd& end, TimePoint now)
{
    open_.store(false, std::memory_order_release);
    observer_ ? observer_->ended(end, now) : void();
    std::lock_guard lock(reports_mutex_);
    reports_.ended = end;
    report();
}

}  // namespace tavrix
