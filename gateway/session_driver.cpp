/*
 * Keeps one owned device session moving on the event loop. After each step, update() registers the
 * descriptor, events and deadline the session now asks for; the loop's ready() and due() calls,
 * like take_ready(), lead to step(). drive() lets go of any earlier session first, and release()
 * takes the session off the loop before handing it out.
 */
#include "gateway/session_driver.h"

#include "session/poll_set.h"

#include <poll.h>

namespace tavrix::gateway {

SessionDriver::SessionDriver(EventLoop& loop, std::function<void(Time)> stepped,
                             std::function<void(const std::exception&, Time)> failed)
    : loop_(loop), stepped_(std::move(stepped)), failed_(std::move(failed)), registration_(loop, *this)
{
}

SessionDriver::~SessionDriver()
{
    release();
}

void SessionDriver::drive(std::unique_ptr<DeviceSession> session)
{
    release();
    session_ = std::move(session);
    update();
}

std::unique_ptr<DeviceSession> SessionDriver::release()
{
    registration_.set(-1, 0);
    loop_.cancel(*this);
    return std::move(session_);
}

void SessionDriver::update()
{
    // A finished session stays owned but is no longer watched, until release() or drive() takes it
    // away.
    if (!session_ || session_->finished()) {
        registration_.set(-1, 0);
        loop_.cancel(*this);
        return;
    }
    const Interest interest = session_->interest();
    registration_.set(interest.fd, epoll_events(interest.events));
    loop_.schedule(*this, interest.deadline);
}

void SessionDriver::take_ready(Time now)
{
    if (!session_)
        return;
    pollfd entry = poll_entry(session_->interest());
    if (entry.fd >= 0 && ::poll(&entry, 1, 0) > 0)
        step(entry.revents, now);
}

void SessionDriver::ready(std::uint32_t events, Time now)
{
    if (session_)
        step(poll_events(events), now);
}

void SessionDriver::due(Time now)
{
    if (session_)
        step(0, now);
}

void SessionDriver::step(short revents, Time now)
{
    // Exceptions from update() and stepped_ reach failed_ as well; without that handler they pass
    // on to the caller.
    try {
        session_->step(revents, now);
        update();
        if (stepped_)
            stepped_(now);
    } catch (const std::exception& error) {
        if (!failed_)
            throw;
        failed_(error, now);
    }
}

}  // namespace tavrix::gateway
