#include "gateway/module.h"

#include "net/net_error.h"
#include "session/back_off.h"
#include "session/clear_check.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <poll.h>
#include <sys/epoll.h>

namespace tavrix::gateway {
namespace {

using std::chrono::milliseconds;

constexpr unsigned seen_outputs = 1, seen_inputs = 2, seen_counter0 = 4, seen_counter1 = 8, seen_all = 15;

const std::array<Request, 3> poll_reads{Request::output_read(), Request::input_read(), Request::all_counters_read()};

// Spreads the modules' ticks over the interval, the same for a name every
// time, in ten slots per interval: the modules of a slot tick in one wake-up,
// and their answers come back together, which costs far less than a wake-up
// of their own for each.
milliseconds phase_of(const std::string& name, milliseconds interval)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name)
        hash = (hash ^ c) * 1099511628211ull;
    const auto phase = static_cast<milliseconds::rep>(hash % static_cast<std::uint64_t>(interval.count()));
    const milliseconds::rep slot = std::max<milliseconds::rep>(interval.count() / 10, 1);
    return milliseconds(phase - phase % slot);
}

short poll_events(std::uint32_t events)
{
    short revents = 0;
    revents |= (events & EPOLLIN) ? POLLIN : 0;
    revents |= (events & EPOLLOUT) ? POLLOUT : 0;
    revents |= (events & EPOLLERR) ? POLLERR : 0;
    revents |= (events & EPOLLHUP) ? POLLHUP : 0;
    return revents;
}

std::uint32_t epoll_events(short events)
{
    return ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
}

}  // namespace

using text::utf8;

Module::Module(ModuleConfig config, EventLoop& loop, ModuleObserver& observer, const Log& log, Time now)
    : config_(std::move(config)), loop_(loop), observer_(observer), log_(log),
      phase_(phase_of(config_.name, config_.interval)), registration_(loop, *this), outage_since_(now),
      reconnect_at_(now)
{
    connect(now);
}

Module::~Module()
{
    loop_.cancel(*this);
    registration_.set(-1, 0);
}

void Module::stop(Time now)
{
    loop_.cancel(*this);
    pending_.clear();
    if (!session_)
        return;
    let_go(now);
}

// The session's orderly end goes on, off the module, until it is done.
void Module::let_go(Time now)
{
    session_->close(now);
    registration_.set(-1, 0);
    if (session_->finished())
        session_.reset();
    else
        observer_.retire(std::move(session_));
}

void Module::connect(Time now)
{
    seen_ = 0;
    tick_pending_ = false;
    missed_in_row_ = 0;
    try {
        session_ = std::make_unique<DeviceSession>(config_.host, config_.port, static_cast<SessionListener&>(*this), now);
    } catch (const net::NetError& error) {
        connect_failed(error.what(), now);
        reconnect_at_ = now + reconnect_pause(std::chrono::duration_cast<milliseconds>(now - outage_since_));
        reschedule();
        return;
    }
    after_call(now);
}

// After every call into the session: its descriptor may have changed, or it may be done.
void Module::after_call(Time now)
{
    if (session_ && session_->finished()) {
        registration_.set(-1, 0);
        session_.reset();
        next_tick_ = Time::max();
        reconnect_at_ = now + reconnect_pause(std::chrono::duration_cast<milliseconds>(now - outage_since_));
    } else if (session_) {
        registration_.set(session_->fd(), epoll_events(session_->events()));
    }
    reschedule();
}

void Module::ready(std::uint32_t events, Time now)
{
    if (!session_)
        return;
    session_->step(poll_events(events), now);
    after_call(now);
}

void Module::due(Time now)
{
    if (session_ && now >= session_->deadline()) {
        session_->step(0, now);
        after_call(now);
    }
    if (!session_ && now >= reconnect_at_)
        connect(now);
    if (session_ && session_->open() && now >= next_tick_)
        tick(now);
    if (available_ && now >= last_answer_ + config_.timeout)
        lose(now, "no complete answer for " + std::to_string(config_.timeout.count()) + " ms");
    check_commands(now);
    reschedule();
}

void Module::tick(Time now)
{
    next_tick_ = next_phase_tick(now);
    if (tick_pending_ && !answered_since_tick_) {
        ++counts_.missed_polls;
        ++missed_in_row_;
    }
    if (session_->poll(poll_reads, config_.password, now)) {
        session_->step(POLLOUT, now);  // the socket has room, as a rule, and no wake-up is spent on it
        ++counts_.polls;
        tick_pending_ = true;
        answered_since_tick_ = false;
        seen_ = 0;
    } else {
        ++counts_.missed_polls;
        ++missed_in_row_;
        tick_pending_ = false;
    }
    after_call(now);
    if (session_ && config_.max_missed > 0 && missed_in_row_ >= config_.max_missed)
        renew(now, "no complete answer to " + std::to_string(missed_in_row_) + " polls");
}

// A connection that says nothing is closed and made again, as the device's
// program may hang while the system still holds the connection.
void Module::renew(Time now, const std::string& cause)
{
    if (available_)
        lose(now, cause);
    else if (!failure_logged_ || now - failure_logged_at_ >= std::chrono::minutes(1)) {
        log_.warning(name() + ": " + cause + "; connecting again");
        failure_logged_ = true;
        failure_logged_at_ = now;
    }
    let_go(now);
    next_tick_ = Time::max();
    reconnect_at_ = now + reconnect_pause(std::chrono::duration_cast<milliseconds>(now - outage_since_));
    reschedule();
}

void Module::connected(TimePoint now)
{
    next_tick_ = next_phase_tick(now);
}

void Module::connect_failed(const std::string& cause, TimePoint now)
{
    if (!failure_logged_ || now - failure_logged_at_ >= std::chrono::minutes(1)) {
        log_.warning(name() + ": cannot connect to " + config_.host + ":" + std::to_string(config_.port) + ": " +
                     cause);
        failure_logged_ = true;
        failure_logged_at_ = now;
    }
}

void Module::ended(const SessionEnd& end, TimePoint now)
{
    for (std::size_t i = pending_.size(); i-- > 0;)
        finish_command(i, "the connection ended: " + end.cause);
    if (available_)
        lose(now, end.cause);
    else if (!failure_logged_ || now - failure_logged_at_ >= std::chrono::minutes(1)) {
        log_.warning(name() + ": connection ended: " + end.cause);
        failure_logged_ = true;
        failure_logged_at_ = now;
    }
}

void Module::lose(Time now, const std::string& cause)
{
    available_ = false;
    outage_since_ = now;
    ++counts_.connections_lost;
    failure_logged_ = true;
    failure_logged_at_ = now;
    log_.warning(name() + ": lost: " + cause);
    observer_.availability_changed(*this);
}

void Module::frame(std::string_view, const ParseResult& result, TimePoint arrival)
{
    std::visit(overloaded{
                   [&](const OutputStates& o) {
                       set_value(output_[0], o.output0, ValueKind::output, 0, arrival);
                       set_value(output_[1], o.output1, ValueKind::output, 1, arrival);
                       seen_ |= seen_outputs;
                   },
                   [&](const InputStates& i) {
                       set_value(input_[0], i.input0, ValueKind::input, 0, arrival);
                       set_value(input_[1], i.input1, ValueKind::input, 1, arrival);
                       seen_ |= seen_inputs;
                   },
                   [&](const CounterValue& c) {
                       set_counter(c.index == 0 ? 0 : 1, utf8(c.text), arrival);
                       seen_ |= c.index == 0 ? seen_counter0 : seen_counter1;
                   },
                   [&](const BothCounterValues& c) {
                       set_counter(0, utf8(c.counter0), arrival);
                       set_counter(1, utf8(c.counter1), arrival);
                       seen_ |= seen_counter0 | seen_counter1;
                   },
                   [](const Ignored&) {},
                   [](const ConversionFailure&) {},
               },
               result);
    check_commands(arrival);
    if (tick_pending_ && seen_ == seen_all)
        answered(arrival);
}

void Module::answered(Time arrival)
{
    seen_ = 0;
    answered_since_tick_ = true;
    missed_in_row_ = 0;
    last_answer_ = arrival;
    last_answer_wall_ = std::chrono::system_clock::now() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - arrival);
    if (available_)
        return;
    available_ = true;
    log_.info(name() + (ever_answered_ ? ": back" : ": answering") + " (" + config_.host + ":" +
              std::to_string(config_.port) + ")");
    ever_answered_ = true;
    failure_logged_ = false;
    observer_.availability_changed(*this);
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
    Pending pending{command, now + config_.timeout, {counter_[0], counter_[1]}, {false, false}};
    if (!session_ || !session_->open()) {
        ++counts_.commands_failed;
        observer_.command_done(*this, command, "not connected to the module");
        return;
    }
    try {
        switch (command.kind) {
        case Command::Kind::set_output:
            session_->send(Request::output_switch(command.index, command.on), config_.password, now);
            session_->send(Request::output_read(), config_.password, now);
            break;
        case Command::Kind::clear_counter:
            session_->send(Request::counter_clear(command.index), config_.password, now);
            session_->send(Request::counter_read(command.index), config_.password, now);
            break;
        case Command::Kind::clear_counters:
            session_->send(Request::all_counters_clear(), config_.password, now);
            session_->send(Request::all_counters_read(), config_.password, now);
            break;
        }
    } catch (const net::NetError& error) {
        ++counts_.commands_failed;
        observer_.command_done(*this, command, error.what());
        after_call(now);
        return;
    }
    pending_.push_back(std::move(pending));
    after_call(now);
}

void Module::check_commands(Time now)
{
    for (std::size_t i = pending_.size(); i-- > 0;) {
        Pending& p = pending_[i];
        bool done = false;
        std::string failure;
        switch (p.command.kind) {
        case Command::Kind::set_output:
            done = output_[p.command.index] == p.command.on;
            failure = "the module did not report output " + std::to_string(p.command.index) +
                      (p.command.on ? " ON" : " OFF") + " within " + std::to_string(config_.timeout.count()) + " ms";
            break;
        case Command::Kind::clear_counter:
        case Command::Kind::clear_counters:
            failure = "the module showed no clear within " + std::to_string(config_.timeout.count()) + " ms: ";
            done = true;
            for (int c = 0; c < 2; ++c) {
                if (p.command.kind == Command::Kind::clear_counter && c != p.command.index)
                    continue;
                p.done[c] = p.done[c] || clear_confirmed(p.before[c], counter_[c]);
                if (!p.done[c])
                    failure += (done ? "" : "; ") + unconfirmed_clear(c, p.before[c], counter_[c]);
                done = done && p.done[c];
            }
            break;
        }
        if (done)
            finish_command(i, "");
        else if (now >= p.deadline)
            finish_command(i, failure);
    }
}

void Module::finish_command(std::size_t index, const std::string& error)
{
    const Command command = std::move(pending_[index].command);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    ++(error.empty() ? counts_.commands_ok : counts_.commands_failed);
    observer_.command_done(*this, command, error);
}

Time Module::next_phase_tick(Time now) const
{
    const auto since = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()) - phase_;
    const auto periods = since.count() / config_.interval.count() + 1;
    return Time(phase_ + config_.interval * periods);
}

void Module::reschedule()
{
    Time wake = Time::max();
    if (session_) {
        wake = std::min(wake, session_->deadline());
        if (session_->open())
            wake = std::min(wake, next_tick_);
    } else {
        wake = std::min(wake, reconnect_at_);
    }
    if (available_)
        wake = std::min(wake, last_answer_ + config_.timeout);
    for (const Pending& p : pending_)
        wake = std::min(wake, p.deadline);
    loop_.schedule(*this, wake);
}

}  // namespace tavrix::gateway
