#pragma once

#include "gateway/event_loop.h"
#include "session/device_session.h"

#include <exception>
#include <functional>
#include <memory>

namespace tavrix::gateway {

// Runs one DeviceSession on the gateway's loop: watches what the session
// wants watched, steps it with what epoll reported or when its deadline has
// come, and tells its owner after each step. The owner calls update() after
// each call of its own into the session.
class SessionDriver final : private EventLoop::Watcher, private EventLoop::Timer {
public:
    // `stepped` comes after each step the driver made, the session still in
    // place. `failed`, when given, takes an exception from a step (or from
    // `stepped`) in its place, so that it never reaches the loop; the owner
    // may let the session go from it.
    SessionDriver(EventLoop& loop, std::function<void(Time)> stepped,
                  std::function<void(const std::exception&, Time)> failed = nullptr);
    ~SessionDriver() override;
    SessionDriver(const SessionDriver&) = delete;
    SessionDriver& operator=(const SessionDriver&) = delete;

    void drive(std::unique_ptr<DeviceSession> session);
    // Stops watching and hands the session over, or lets it go with nullptr.
    std::unique_ptr<DeviceSession> release();
    DeviceSession* session() const { return session_.get(); }

    void update();
    // Steps the session with what its descriptor has ready now, without
    // waiting: what came while the loop was busy elsewhere is taken before
    // the owner judges a time-out.
    void take_ready(Time now);

private:
    void ready(std::uint32_t events, Time now) override;
    void due(Time now) override;
    void step(short revents, Time now);

    EventLoop& loop_;
    std::function<void(Time)> stepped_;
    std::function<void(const std::exception&, Time)> failed_;
    std::unique_ptr<DeviceSession> session_;
    Registration registration_;
};

}  // namespace tavrix::gateway
