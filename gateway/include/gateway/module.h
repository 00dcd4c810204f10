#pragma once

#include "gateway/command.h"
#include "gateway/config.h"
#include "gateway/event_loop.h"
#include "gateway/log.h"
#include "gateway/session_driver.h"
#include "net/lookup_service.h"
#include "session/answer_policy.h"
#include "session/device_session.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::gateway {

class Module;

enum class ValueKind { output, input, counter };

// What a module tells the gateway, on the loop's thread.
class ModuleObserver {
public:
    virtual ~ModuleObserver() = default;
    virtual void value_changed(Module& module, ValueKind kind, int index, Time arrival) = 0;
    virtual void availability_changed(Module& module) = 0;
    // `error` empty: the device reported the commanded state.
    virtual void command_done(Module& module, const Command& command, const std::string& error) = 0;
    // A session that is closing and has still to drain; the module is done with it.
    virtual void retire(std::unique_ptr<DeviceSession> session) = 0;
};

// One module of the configuration: its session, polled at its interval,
// with the availability, reconnects and commands that follow from it; the
// AnswerPolicy says whether a tick polls, when a poll is missed and when the
// module is lost, back or tried again.
class Module final : private EventLoop::Timer, private SessionListener {
public:
    struct Counts {
        std::uint64_t polls = 0;              // ticks whose reads went out
        std::uint64_t missed_polls = 0;       // polls without a complete answer within the timeout
        std::uint64_t skipped_polls = 0;      // ticks that found the previous poll still within its timeout
        std::uint64_t connections_lost = 0;   // outages: from answering to not answering
        std::uint64_t commands_ok = 0, commands_failed = 0, commands_malformed = 0;
    };

    // Commands that may wait for their read-back at once: one beyond them is
    // answered at once and not sent, so that a flood of commands to a module
    // that never confirms costs a fixed amount of memory and work per frame.
    static constexpr std::size_t max_waiting_commands = 8;

    // `lookups` finds the module's host when it is a name.
    Module(ModuleConfig config, EventLoop& loop, ModuleObserver& observer, const Log& log, Time now,
           net::LookupService& lookups = net::LookupService::process_wide());
    ~Module() override;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Ends the connection in order and answers the commands still waiting;
    // nothing is reported after it.
    void stop(Time now);
    void command(const Command& command, Time now);
    void count_malformed() { ++counts_.commands_malformed; }

    const ModuleConfig& config() const { return config_; }
    const std::string& name() const { return config_.name; }
    bool available() const { return policy_.state() == AnswerPolicy::State::answering; }
    const std::optional<bool>& output(int index) const { return output_[index]; }
    const std::optional<bool>& input(int index) const { return input_[index]; }
    const std::optional<std::string>& counter(int index) const { return counter_[index]; }
    // Of the last complete answer; nothing before the first.
    std::optional<std::chrono::system_clock::time_point> last_answer() const { return last_answer_wall_; }
    Counts counts() const;

private:
    struct Pending {
        Command command;
        Time deadline;
        std::optional<std::string> before[2];
        bool done[2] = {false, false};
        bool sent = false;
    };

    void due(Time now) override;
    void connected(TimePoint now) override;
    void connect_failed(const std::string& cause, TimePoint now) override;
    void frame(std::string_view bytes, const ParseResult& result, TimePoint arrival) override;
    void sent(const Request&, Origin, TimePoint) override {}
    void limit_reached(Limit, TimePoint) override {}
    void ended(const SessionEnd& end, TimePoint now) override;

    template <typename Work>
    void contained(Time now, Work work);
    void end_attempt(const std::string& cause, Time now);
    void connect(Time now);
    void let_go(Time now);
    void after_call();
    void judge(Time now);
    void tick(Time now);
    void send_waiting(Time now);
    // False: it could not be sent, and is answered so.
    bool send_command(DeviceSession& session, std::size_t index, Time now);
    void report(const std::optional<AnswerPolicy::Change>& change, Time now);
    void warn_now_and_then(const std::string& text, Time now);
    // With the frame that just arrived, if any.
    void check_commands(Time now, const ParseResult* frame = nullptr);
    bool confirmed(Pending& pending, const ParseResult* frame) const;
    std::string failure(const Pending& pending) const;
    void finish_command(std::size_t index, const std::string& error);
    void answer(const Command& command, const std::string& error);
    void set_value(std::optional<bool>& slot, bool value, ValueKind kind, int index, Time arrival);
    void set_counter(int index, std::string text, Time arrival);
    void reschedule();

    const ModuleConfig config_;
    EventLoop& loop_;
    ModuleObserver& observer_;
    const Log& log_;
    net::LookupService& lookups_;
    AnswerPolicy policy_;
    SessionDriver driver_;

    std::optional<bool> output_[2];
    std::optional<bool> input_[2];
    std::optional<std::string> counter_[2];

    std::optional<std::chrono::system_clock::time_point> last_answer_wall_;
    Time connect_at_;            // of the next attempt, with no session
    Time failure_logged_at_{};   // a module that stays away is named once a minute
    bool failure_logged_ = false;

    std::vector<Pending> pending_;  // at most max_waiting_commands, sent or waiting to be
    Counts counts_;
};

}  // namespace tavrix::gateway
