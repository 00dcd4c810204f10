#pragma once

#include "gateway/event_loop.h"
#include "session/device_session.h"

#include <functional>
#include <memory>

namespace tavrix::gateway {

// A session its module let go while it closes: driven until its orderly end
// is over (at most the session's drain), then `done` is called once.
class RetiredSession final : private EventLoop::Watcher, private EventLoop::Timer {
public:
    RetiredSession(std::unique_ptr<DeviceSession> session, EventLoop& loop, std::function<void()> done);
    ~RetiredSession() override;
    RetiredSession(const RetiredSession&) = delete;
    RetiredSession& operator=(const RetiredSession&) = delete;

    bool finished() const { return session_->finished(); }

private:
    void ready(std::uint32_t events, Time now) override;
    void due(Time now) override;
    void after_step();

    std::unique_ptr<DeviceSession> session_;
    EventLoop& loop_;
    Registration registration_;
    std::function<void()> done_;
};

}  // namespace tavrix::gateway
