#include "gateway/retired_session.h"

#include <utility>

namespace tavrix::gateway {

RetiredSession::RetiredSession(std::unique_ptr<DeviceSession> session, EventLoop& loop, std::function<void()> done)
    : driver_(
          loop, [this](Time) { check_finished(); },
          // A drain that fails is over: the session goes at once.
          [this](const std::exception&, Time) {
              driver_.release();
              check_finished();
          }),
      done_(std::move(done))
{
    driver_.drive(std::move(session));
    check_finished();
}

void RetiredSession::check_finished()
{
    if (finished() && done_)
        std::exchange(done_, nullptr)();
}

}  // namespace tavrix::gateway
