#pragma once

#include "gateway/session_driver.h"

#include <functional>
#include <memory>

namespace tavrix::gateway {

// A session its module let go while it closes: driven until its orderly end
// is over (at most the session's drain), then `done` is called once.
class RetiredSession {
public:
    RetiredSession(std::unique_ptr<DeviceSession> session, EventLoop& loop, std::function<void()> done);
    RetiredSession(const RetiredSession&) = delete;
    RetiredSession& operator=(const RetiredSession&) = delete;

    bool finished() const { return !driver_.session() || driver_.session()->finished(); }

private:
    void check_finished();

    SessionDriver driver_;
    std::function<void()> done_;
};

}  // namespace tavrix::gateway
