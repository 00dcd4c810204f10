#include "gateway/retired_session.h"

#include <poll.h>
#include <sys/epoll.h>

namespace tavrix::gateway {

RetiredSession::RetiredSession(std::unique_ptr<DeviceSession> session, EventLoop& loop, std::function<void()> done)
    : session_(std::move(session)), loop_(loop), registration_(loop, *this), done_(std::move(done))
{
    after_step();
}

RetiredSession::~RetiredSession()
{
    loop_.cancel(*this);
    registration_.set(-1, 0);
}

void RetiredSession::ready(std::uint32_t events, Time now)
{
    session_->step(static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0) |
                                      ((events & EPOLLERR) ? POLLERR : 0) | ((events & EPOLLHUP) ? POLLHUP : 0)),
                   now);
    after_step();
}

void RetiredSession::due(Time now)
{
    session_->step(0, now);
    after_step();
}

void RetiredSession::after_step()
{
    if (session_->finished()) {
        registration_.set(-1, 0);
        loop_.cancel(*this);
        if (done_)
            std::exchange(done_, nullptr)();
        return;
    }
    const short events = session_->events();
    registration_.set(session_->fd(), ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u));
    loop_.schedule(*this, session_->deadline());
}

}  // namespace tavrix::gateway
