#include "gateway/module.h"

#include "net/unique_fd.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>

namespace {

using namespace tavrix::gateway;
using namespace std::chrono_literals;

class Observer : public ModuleObserver {
public:
    void value_changed(Module&, ValueKind, int, Time) override {}
    void availability_changed(Module&) override {}
    void command_done(Module&, const Command&, const std::string&) override {}
    void retire(std::unique_ptr<tavrix::DeviceSession>) override {}
};

// Descriptors that stay ready, and a watcher that takes nothing from them:
// more of them than one epoll_wait hands over keep a socket that becomes
// ready later out of the next batch.
class AlwaysReady : public EventLoop::Watcher {
public:
    AlwaysReady(EventLoop& loop, int count)
    {
        for (int i = 0; i < count; ++i) {
            fds_.emplace_back(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
            loop.watch(fds_.back().get(), EPOLLIN, *this);
        }
    }
    void ready(std::uint32_t, Time) override {}

private:
    std::vector<tavrix::net::UniqueFd> fds_;
};

template <typename Condition>
bool run_until(EventLoop& loop, Condition condition, std::chrono::milliseconds timeout = 5s)
{
    const Time deadline = Clock::now() + timeout;
    while (!condition() && Clock::now() < deadline)
        loop.run_once(std::min(deadline, Clock::now() + 10ms));
    return condition();
}

// The loop stalls past a poll's timeout while the poll's answers come in,
// and the module's socket is not among the descriptors of the next wake-up:
// its answers are read before the poll is judged, and nothing is missed.
TEST(ModuleTest, AnswersBehindAFullEpollBatchAreReadBeforeTheirPollIsJudged)
{
    testing_support::TestDevice device;
    device.start();
    EventLoop loop;
    AlwaysReady crowd(loop, 300);
    Observer observer;
    const Log log;
    ModuleConfig config;
    config.name = "m";
    config.host = "127.0.0.1";
    config.port = device.port();
    config.interval = 200ms;
    config.timeout = 50ms;
    Module module(config, loop, observer, log, Clock::now());
    ASSERT_TRUE(run_until(loop, [&] { return module.available(); }));

    const auto polls = module.counts().polls;
    const auto missed = module.counts().missed_polls;
    const auto answers = device.answers_sent();
    ASSERT_TRUE(run_until(loop, [&] { return module.counts().polls > polls; }));
    const Time polled = Clock::now();
    ASSERT_EQ(module.counts().polls, polls + 1);
    // The stall: the loop does not run while the answers come and the timeout passes.
    ASSERT_TRUE(device.wait_for_answers_sent(answers + 3, 5s));
    while (Clock::now() < polled + config.timeout)
        std::this_thread::yield();
    loop.run_once(Clock::now());
    EXPECT_EQ(module.counts().missed_polls, missed);
    EXPECT_TRUE(module.available());
}

}  // namespace
