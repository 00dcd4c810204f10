#include "gateway/module.h"

#include "net/net_error.h"
#include "session/clear_check.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>

namespace tavrix::gateway {
namespace {

using std::chrono::milliseconds;

const std::array<Request, 3> poll_reads{Request::output_read(), Request::input_read(), Request::all_counters_read()};

std::uint64_t name_hash(const std::string& name)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Spreads the modules' ticks over the interval, the same for a name every
// time, in ten slots per interval: the modules of a slot tick in one wake-up,
// and their answers come back together, which costs far less than a wake-up
// of their own for each.
milliseconds phase_of(const std::string& name, milliseconds interval)
{
    const auto phase = static_cast<milliseconds::rep>(name_hash(name) % static_cast<std::uint64_t>(interval.count()));
    const milliseconds::rep slot = std::max<milliseconds::rep>(interval.count() / 10, 1);
    return milliseconds(phase - phase % slot);
}

// A module's first connect waits a part of a second (of its interval, when
// shorter), the same for a name every time: a large configuration's modules
// connect, and send their first polls, spread out and not in one burst.
milliseconds start_delay(const std::string& name, milliseconds interval)
{
    const auto spread = static_cast<std::uint64_t>(std::min<milliseconds>(interval, milliseconds(1000)).count());
    return milliseconds(static_cast<milliseconds::rep>((name_hash(name) >> 20) % std::max<std::uint64_t>(spread, 1)));
}

// The kinds a command's read-back reads.
unsigned read_back_kinds(const Command& command)
{
    return command.kind == Command::Kind::set_output ? answer_kind::outputs
                                                     : answer_kind::counter0 | answer_kind::counter1;
}

AnswerRules rules_of(const ModuleConfig& config)
{
    AnswerRules rules;
    rules.interval = config.interval;
    rules.phase = phase_of(config.name, config.interval);
    rules.timeout = config.timeout;
    rules.max_missed = config.max_missed;
    return rules;
}

}  // namespace

using text::utf8;

Module::Module(ModuleConfig config, EventLoop& loop, ModuleObserver& observer, const Log& log, Time now,
               net::LookupService& lookups)
    : config_(std::move(config)), loop_(loop), observer_(observer), log_(log), lookups_(lookups),
      policy_(rules_of(config_)),
      driver_(
          loop, [this](Time) { after_call(); },
          [this](const std::exception& error, Time when) { end_attempt(error.what(), when); }),
      connect_at_(now + start_delay(config_.name, config_.interval))
{
    reschedule();
}

Module::~Module()
{
    loop_.cancel(*this);
}

void Module::stop(Time now)
{
    loop_.cancel(*this);
    std::vector<Pending> waiting;
    waiting.swap(pending_);
    for (const Pending& p : waiting)
        answer(p.command, "the module was stopped (removed or changed by a reload) before its read-back");
    if (driver_.session())
        let_go(now);
}

// What the loop calls into a module runs here: an exception (no thread or
// epoll registration to be had, no memory) ends the module's attempt, as a
// connection that gives up does, and never the loop that every module shares.
template <typename Work>
void Module::contained(Time now, Work work)
{
    try {
        work();
    } catch (const std::exception& error) {
        end_attempt(error.what(), now);
    }
}

void Module::end_attempt(const std::string& cause, Time now)
{
    warn_now_and_then("failed: " + cause + "; connecting again", now);
    try {
        if (driver_.session())
            let_go(now);
    } catch (const std::exception&) {
        // Let go all the same: let_go() released it before its close or retire failed.
    }
    report(policy_.ended(cause, now), now);
    connect_at_ = policy_.retry_at();
    reschedule();
}

// The session's orderly end goes on, off the module, until it is done.
void Module::let_go(Time now)
{
    std::unique_ptr<DeviceSession> session = driver_.release();
    session->close(now);
    if (!session->finished())
        observer_.retire(std::move(session));
}

void Module::connect(Time now)
{
    try {
        driver_.drive(std::make_unique<DeviceSession>(config_.host, config_.port,
                                                      static_cast<SessionListener&>(*this), now, SessionLimits{},
                                                      lookups_));
    } catch (const net::NetError& error) {
        connect_failed(error.what(), now);
        return;
    }
    after_call();
}

// After every call into the session: what it watches may have changed, or it may be done.
void Module::after_call()
{
    driver_.update();
    if (driver_.session() && driver_.session()->finished()) {
        driver_.release();
        connect_at_ = policy_.retry_at();
    }
    reschedule();
}

void Module::due(Time now)
{
    contained(now, [&] {
        if (!driver_.session() && now >= connect_at_)
            connect(now);
        // What came in while the loop was busy elsewhere (or in the part of a
        // wake-up that epoll did not hand over yet) counts before a poll is judged.
        if (policy_.outstanding_kinds() != 0)
            driver_.take_ready(now);
        judge(now);
        send_waiting(now);
        if (driver_.session() && driver_.session()->open() && now >= policy_.next_tick())
            tick(now);
        check_commands(now);
        reschedule();
    });
}

void Module::judge(Time now)
{
    const auto change = policy_.judge(now);
    report(change, now);
    if (!driver_.session() || !driver_.session()->open() || !policy_.given_up())
        return;
    // A connection that says nothing is closed and made again, as the
    // device's program may hang while the system still holds the connection.
    const std::string cause = "no complete answer to " + std::to_string(policy_.missed_in_row()) + " polls";
    if (!change)
        warn_now_and_then("failed: " + cause + "; connecting again", now);
    let_go(now);
    report(policy_.ended(cause, now), now);
    connect_at_ = policy_.retry_at();
}

void Module::tick(Time now)
{
    const bool sent =
        policy_.may_poll(kinds_asked(poll_reads)) && driver_.session()->poll(poll_reads, config_.password, now);
    sent ? policy_.polled(kinds_asked(poll_reads), now) : policy_.skipped(now);
    after_call();
}

void Module::report(const std::optional<AnswerPolicy::Change>& change, Time now)
{
    if (!change)
        return;
    if (change->state == AnswerPolicy::State::lost) {
        log_.warning(name() + ": lost: " + change->cause);
        failure_logged_ = true;
        failure_logged_at_ = now;
    } else {
        log_.info(name() + (change->first ? ": answering" : ": back") + " (" + config_.host + ":" +
                  std::to_string(config_.port) + ")");
        failure_logged_ = false;
    }
    observer_.availability_changed(*this);
}

// A module that stays away is named once a minute.
void Module::warn_now_and_then(const std::string& text, Time now)
{
    if (failure_logged_ && now - failure_logged_at_ < std::chrono::minutes(1))
        return;
    log_.warning(name() + ": " + text);
    failure_logged_ = true;
    failure_logged_at_ = now;
}

void Module::connected(TimePoint now)
{
    policy_.connected(now);
}

void Module::connect_failed(const std::string& cause, TimePoint now)
{
    warn_now_and_then("cannot connect to " + config_.host + ":" + std::to_string(config_.port) + ": " + cause, now);
    report(policy_.ended(cause, now), now);
    connect_at_ = policy_.retry_at();
}

void Module::ended(const SessionEnd& end, TimePoint now)
{
    const std::string error = "the connection ended: " + end.cause;
    for (std::size_t i = pending_.size(); i-- > 0;)
        finish_command(i, error);
    const auto change = policy_.ended(end.cause, now);
    if (!change)
        warn_now_and_then("connection ended: " + end.cause, now);
    report(change, now);
    connect_at_ = policy_.retry_at();
}

void Module::frame(std::string_view, const ParseResult& result, TimePoint arrival)
{
    std::visit(overloaded{
                   [&](const OutputStates& o) {
                       set_value(output_[0], o.output0, ValueKind::output, 0, arrival);
                       set_value(output_[1], o.output1, ValueKind::output, 1, arrival);
                   },
                   [&](const InputStates& i) {
                       set_value(input_[0], i.input0, ValueKind::input, 0, arrival);
                       set_value(input_[1], i.input1, ValueKind::input, 1, arrival);
                   },
                   [&](const CounterValue& c) {
                       set_counter(c.index == 0 ? 0 : 1, utf8(c.text), arrival);
                   },
                   [&](const BothCounterValues& c) {
                       set_counter(0, utf8(c.counter0), arrival);
                       set_counter(1, utf8(c.counter1), arrival);
                   },
                   [](const Ignored&) {},
                   [](const ConversionFailure&) {},
               },
               result);
    check_commands(arrival, &result);
    const auto complete = policy_.counts().complete;
    const auto change = policy_.arrived(result, arrival);
    if (policy_.counts().complete != complete)
        last_answer_wall_ = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - arrival);
    report(change, arrival);
}

void Module::set_value(std::optional<bool>& slot, bool value, ValueKind kind, int index, Time arrival)
{
    if (slot == value)
        return;
    slot = value;
    observer_.value_changed(*this, kind, index, arrival);
}

void Module::set_counter(int index, std::string text, Time arrival)
{
    if (counter_[index] == text)
        return;
    counter_[index] = std::move(text);
    observer_.value_changed(*this, ValueKind::counter, index, arrival);
}

void Module::command(const Command& command, Time now)
{
    contained(now, [&] {
        DeviceSession* session = driver_.session();
        if (!session || !session->open())
            return answer(command, "not connected to the module");
        if (pending_.size() >= max_waiting_commands) {
            static const std::string full = std::to_string(max_waiting_commands) +
                                            " commands are already waiting for the module's read-back; not sent";
            return answer(command, full);
        }
        pending_.push_back(Pending{command, now + config_.timeout, {}, {false, false}, false});
        send_waiting(now);
        reschedule();
    });
}

// A command goes once no read of its read-back's kind is outstanding, so
// that neither a poll's answer is taken for its read-back nor the other way
// round; commands of one kind go in their order.
void Module::send_waiting(Time now)
{
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        DeviceSession* session = driver_.session();
        if (!session || !session->open())
            return;
        if (pending_[i].sent || !policy_.may_read(read_back_kinds(pending_[i].command)))
            continue;
        if (!send_command(*session, i, now))
            --i;
    }
}

bool Module::send_command(DeviceSession& session, std::size_t index, Time now)
{
    Pending& pending = pending_[index];
    const Command& command = pending.command;
    pending.before[0] = counter_[0];
    pending.before[1] = counter_[1];
    try {
        switch (command.kind) {
        case Command::Kind::set_output:
            session.send(Request::output_switch(command.index, command.on), config_.password, now);
            session.send(Request::output_read(), config_.password, now);
            break;
        // A clear is read back by the other kind of counter read than its
        // own, so that a device's answer to the clear itself (a frame of the
        // clear's kind) is never taken for the read-back.
        case Command::Kind::clear_counter:
            session.send(Request::counter_clear(command.index), config_.password, now);
            session.send(Request::all_counters_read(), config_.password, now);
            break;
        case Command::Kind::clear_counters:
            session.send(Request::all_counters_clear(), config_.password, now);
            session.send(Request::counter_read(0), config_.password, now);
            session.send(Request::counter_read(1), config_.password, now);
            break;
        }
    } catch (const net::NetError& error) {
        finish_command(index, error.what());
        after_call();
        return false;
    } catch (const std::exception& error) {
        finish_command(index, error.what());
        throw;  // and the attempt ends
    }
    pending.sent = true;
    policy_.read(read_back_kinds(command), now);
    after_call();
    return true;
}

void Module::check_commands(Time now, const ParseResult* frame)
{
    for (std::size_t i = pending_.size(); i-- > 0;) {
        if (pending_[i].sent && confirmed(pending_[i], frame))
            finish_command(i, "");
        else if (now >= pending_[i].deadline)
            finish_command(i, failure(pending_[i]));
    }
}

bool Module::confirmed(Pending& p, const ParseResult* frame) const
{
    if (p.command.kind == Command::Kind::set_output)
        return output_[p.command.index] == p.command.on;
    // Which counters the frame reads back for a clear of one (both, in one
    // frame) and for a clear of both (one each).
    const auto* both = frame ? std::get_if<BothCounterValues>(frame) : nullptr;
    const auto* single = frame ? std::get_if<CounterValue>(frame) : nullptr;
    bool done = true;
    for (int c = 0; c < 2; ++c) {
        if (p.command.kind == Command::Kind::clear_counter && c != p.command.index)
            continue;
        const bool read_back = p.command.kind == Command::Kind::clear_counter
                                   ? both != nullptr
                                   : single != nullptr && (single->index == 0 ? 0 : 1) == c;
        p.done[c] = p.done[c] || (read_back && clear_confirmed(p.before[c], counter_[c]));
        done = done && p.done[c];
    }
    return done;
}

// Only for a command whose deadline has passed: a frame never builds it.
std::string Module::failure(const Pending& p) const
{
    const std::string within = " within " + std::to_string(config_.timeout.count()) + " ms";
    if (p.command.kind == Command::Kind::set_output)
        return "the module did not report output " + std::to_string(p.command.index) +
               (p.command.on ? " ON" : " OFF") + within;
    std::string text = "the module showed no clear" + within + ": ";
    bool first = true;
    for (int c = 0; c < 2; ++c) {
        if (p.done[c] || (p.command.kind == Command::Kind::clear_counter && c != p.command.index))
            continue;
        text += (first ? "" : "; ") + unconfirmed_clear(c, p.before[c], counter_[c]);
        first = false;
    }
    return text;
}

void Module::finish_command(std::size_t index, const std::string& error)
{
    const Command command = std::move(pending_[index].command);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    answer(command, error);
}

void Module::answer(const Command& command, const std::string& error)
{
    ++(error.empty() ? counts_.commands_ok : counts_.commands_failed);
    observer_.command_done(*this, command, error);
}

Module::Counts Module::counts() const
{
    Counts counts = counts_;
    counts.polls = policy_.counts().polls;
    counts.missed_polls = policy_.counts().missed;
    counts.skipped_polls = policy_.counts().skipped;
    counts.connections_lost = policy_.counts().losses;
    return counts;
}

void Module::reschedule()
{
    const DeviceSession* session = driver_.session();
    const bool open = session && session->open();
    Time wake = connect_at_;
    if (session)
        wake = std::min(policy_.deadline(), open ? policy_.next_tick() : Time::max());
    for (const Pending& p : pending_)
        // A command that may go now goes on the loop's next turn, outside the session's call.
        wake = std::min(wake, open && !p.sent && policy_.may_read(read_back_kinds(p.command)) ? Time() : p.deadline);
    loop_.schedule(*this, wake);
}

}  // namespace tavrix::gateway
