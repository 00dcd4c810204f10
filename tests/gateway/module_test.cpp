#include "gateway/module.h"

#include "net/lookup_service.h"
#include "net/unique_fd.h"
#include "protocol/encoding.h"
#include "protocol/request.h"
#include "eventually.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <algorithm>
#include <new>
#include <thread>
#include <utility>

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

// What a module answered to its commands, in order; `fail_once` makes the
// first report of a value throw, as a publish that runs out of memory would.
class Recorder : public ModuleObserver {
public:
    void value_changed(Module&, ValueKind, int, Time) override
    {
        if (std::exchange(fail_once, false))
            throw std::bad_alloc();
    }
    void availability_changed(Module&) override {}
    void command_done(Module&, const Command& command, const std::string& error) override
    {
        answers.emplace_back(command.text, error);
    }
    void retire(std::unique_ptr<tavrix::DeviceSession>) override {}

    std::vector<std::pair<std::string, std::string>> answers;  // command, error
    bool fail_once = false;
};

std::size_t occurrences(const std::string& bytes, const tavrix::Request& request)
{
    const std::string wire = tavrix::encode_ascii(tavrix::build_request(request, u""));
    std::size_t count = 0;
    for (auto at = bytes.find(wire); at != std::string::npos; at = bytes.find(wire, at + wire.size()))
        ++count;
    return count;
}

// One answer frame dropped at the shortest interval and the default timeout
// and misses: one missed poll, waited for a timeout more, and then polling
// goes on; no loss, no new connection.
TEST(ModuleTest, OneDroppedAnswerAtTheShortestIntervalIsOneMissNoLossAndNoReconnect)
{
    testing_support::TestDevice device;
    device.start();
    EventLoop loop;
    Observer observer;
    const Log log;
    ModuleConfig config;
    config.name = "m";
    config.host = "127.0.0.1";
    config.port = device.port();
    config.interval = 50ms;
    Module module(config, loop, observer, log, Clock::now());
    ASSERT_TRUE(run_until(loop, [&] { return module.available() && module.counts().polls >= 5; }));
    device.drop_answers(1);
    const auto polls = module.counts().polls;
    ASSERT_TRUE(run_until(
        loop, [&] { return module.counts().missed_polls == 1 && module.counts().polls >= polls + 10; }, 10s))
        << module.counts().missed_polls;
    EXPECT_TRUE(module.available());
    EXPECT_EQ(module.counts().connections_lost, 0u);
    EXPECT_EQ(device.connections(), 1u);
}

// A module on a device that takes no switch and no clear: a set is never
// confirmed, as the output read back stays OFF.
class ModuleCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_.start();
        device_.set_commands(tavrix::device::Handling::ignored);
        config_.name = "m";
        config_.host = "127.0.0.1";
        config_.port = device_.port();
        config_.interval = 200ms;
        config_.timeout = 150ms;
        module_ = std::make_unique<Module>(config_, loop_, observer_, log_, Clock::now());
        ASSERT_TRUE(run_until(loop_, [&] { return module_->available(); }));
    }

    static Command set_on() { return {Command::Kind::set_output, 0, true, "output/0/set ON"}; }

    testing_support::TestDevice device_;
    EventLoop loop_;
    Recorder observer_;
    const Log log_;
    ModuleConfig config_;
    std::unique_ptr<Module> module_;
};

// A flood of commands: a fixed few wait for their read-back and fail at
// their deadline; the rest are refused at once and never reach the device.
TEST_F(ModuleCommandTest, AFloodWaitsForAFewAndRefusesTheRestUnsent)
{
    constexpr std::size_t sent = 1000, waiting = Module::max_waiting_commands;
    ASSERT_EQ(waiting, 8u);
    for (std::size_t i = 0; i < sent; ++i)
        module_->command(set_on(), Clock::now());
    ASSERT_EQ(observer_.answers.size(), sent - waiting);
    for (const auto& [command, error] : observer_.answers)
        ASSERT_EQ(error, "8 commands are already waiting for the module's read-back; not sent");
    EXPECT_EQ(module_->counts().commands_failed, sent - waiting);

    ASSERT_TRUE(run_until(loop_, [&] { return observer_.answers.size() == sent; }));
    for (std::size_t i = sent - waiting; i < sent; ++i)
        EXPECT_EQ(observer_.answers[i].second, "the module did not report output 0 ON within 150 ms");
    EXPECT_EQ(module_->counts().commands_failed, sent);
    EXPECT_EQ(module_->counts().commands_ok, 0u);

    // A poll made after the commands went out behind them on the connection:
    // once its read is in, every switch sent is in too.
    const auto polls = module_->counts().polls;
    ASSERT_TRUE(run_until(loop_, [&] { return module_->counts().polls > polls; }));
    ASSERT_TRUE(testing_support::eventually([&] {
        return occurrences(device_.received(0), tavrix::Request::input_read()) >= module_->counts().polls;
    }));
    EXPECT_EQ(occurrences(device_.received(0), tavrix::Request::output_switch(0, true)), waiting);
}

// A module stopped by a reload answers each command still waiting, once.
TEST_F(ModuleCommandTest, StoppingAnswersEveryWaitingCommand)
{
    const std::vector<Command> commands{set_on(), {Command::Kind::clear_counter, 1, false, "counter/1/clear"},
                                        {Command::Kind::clear_counters, 0, false, "counters/clear"}};
    for (const Command& command : commands)
        module_->command(command, Clock::now());
    ASSERT_TRUE(observer_.answers.empty());
    module_->stop(Clock::now());
    ASSERT_EQ(observer_.answers.size(), commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(observer_.answers[i].first, commands[i].text);
        EXPECT_EQ(observer_.answers[i].second,
                  "the module was stopped (removed or changed by a reload) before its read-back");
    }
    EXPECT_EQ(module_->counts().commands_failed, commands.size());
    loop_.run_once(Clock::now() + config_.timeout * 2);
    EXPECT_EQ(observer_.answers.size(), commands.size());
}

// An exception from inside a step of the session (here the observer's)
// ends that connection and not the loop: the module connects again.
TEST(ModuleContainmentTest, AnExceptionInAStepEndsTheAttemptAndTheModuleConnectsAgain)
{
    testing_support::TestDevice device;
    device.start();
    EventLoop loop;
    Recorder observer;
    observer.fail_once = true;
    const Log log;
    ModuleConfig config;
    config.name = "m";
    config.host = "127.0.0.1";
    config.port = device.port();
    config.interval = 200ms;
    config.timeout = 150ms;
    Module module(config, loop, observer, log, Clock::now());
    ASSERT_NO_THROW(EXPECT_TRUE(run_until(loop, [&] { return device.connections() == 2 && module.available(); })));
    EXPECT_FALSE(observer.fail_once);
    EXPECT_TRUE(device.wait_for_client_closed(0, 5s));
}

// Twenty modules behind one host name (a terminal server, ports forwarded by
// a NAT) whose look-up takes 600 ms, as on a slow name server: each is woken
// by its own answer and connects at its first attempt.
TEST(ModuleLookUpTest, ModulesBehindOneSlowHostNameAllConnect)
{
    testing_support::TestDevice device;
    device.start();
    EventLoop loop;
    Observer observer;
    const Log log;
    tavrix::net::LookupService lookups([](std::string_view) {
        std::this_thread::sleep_for(600ms);  // the name server's slowness, not a wait of the test's
        return htonl(INADDR_LOOPBACK);
    });
    std::vector<std::unique_ptr<Module>> modules;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        ModuleConfig config;
        config.name = "m" + std::to_string(i);
        config.host = "plc.example";
        config.port = device.port();
        config.interval = 200ms;
        config.timeout = 150ms;
        modules.push_back(std::make_unique<Module>(config, loop, observer, log, Clock::now(), lookups));
    }
    const auto up = [&] {
        return std::count_if(modules.begin(), modules.end(), [](const auto& module) { return module->available(); });
    };
    const bool all_up = run_until(loop, [&] { return up() == 20; }, 10s);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(all_up) << up() << " of 20 up";
    EXPECT_EQ(said.find("No answer"), std::string::npos) << said;
    EXPECT_TRUE(testing_support::eventually([&] { return lookups.figures().threads == 0; }));
}

}  // namespace
