#include "cli/watch.h"

#include "cli/answers.h"
#include "cli/log.h"
#include "session/back_off.h"

#include <cstdio>
#include <iostream>

namespace tavrix::cli {

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string seconds(SessionClock::duration time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(time).count());
    return text;
}

system_clock::time_point wall_time(TimePoint time)
{
    return system_clock::now() - std::chrono::duration_cast<system_clock::duration>(SessionClock::now() - time);
}

}  // namespace

Watch::Watch(const Options& options, std::u16string password, SessionLoop& loop)
    : options_(options), password_(std::move(password)), loop_(loop),
      printer_(options.format, Fields::of(options.command), options.header, std::cout)
{
    const Groups& groups = options.command.groups;
    if (groups.outputs)
        reads_.push_back(Request::output_read());
    if (groups.inputs)
        reads_.push_back(Request::input_read());
    if (groups.counters)
        reads_.push_back(Request::all_counters_read());
}

int Watch::run()
{
    try {
        connect(SessionClock::now());
        while (!status_ && !loop_.signal()) {
            loop_.wait(session_.get(), next_wake());
            const TimePoint now = SessionClock::now();
            take_reports(now);
            if (!status_ && record_ && ((!waiting_.outputs && !waiting_.inputs && !waiting_.counters) ||
                                        now >= record_due_))
                finish_record(now);
            if (!status_ && session_ && session_->open() && now >= next_tick_)
                tick(now);
            if (!status_ && !session_ && now >= retry_at_)
                connect(now);
            if (lost_ && now >= note_at_) {
                say_warning(address(options_) + " has not answered for " + seconds(now - outage_since_) + " s (" +
                            attempts() + ", the last: " + last_cause_ + "); trying on");
                note_at_ += 60s;
            }
        }
    } catch (const OutputFailed& error) {
        say_error(error.what());
        status_ = output_failed;
    }
    if (session_ && !session_->finished())
        loop_.close(*session_);
    if (!options_.quiet)
        say(Priority::info, "polls: " + std::to_string(polls_) + ", answers: " + std::to_string(answers_) +
                                ", missed: " + std::to_string(missed_) +
                                (options_.reconnect ? ", connections lost: " + std::to_string(losses_) : ""));
    return status_.value_or(success);
}

std::string Watch::attempts() const
{
    return std::to_string(attempts_) + (attempts_ == 1 ? " attempt" : " attempts");
}

TimePoint Watch::next_wake() const
{
    TimePoint wake = session_ ? next_tick_ : retry_at_;
    if (record_)
        wake = std::min(wake, record_due_);
    return lost_ ? std::min(wake, note_at_) : wake;
}

void Watch::connect(TimePoint now)
{
    session_.reset();
    reports_ = Reports{};
    attempts_ += trying_ ? 1 : 0;
    retry_at_ = next_tick_ = TimePoint::max();
    session_ = std::make_unique<DeviceSession>(options_.host, options_.port, reports_, now,
                                               SessionLimits{.connect = options_.timeout, .stalled = options_.timeout});
}

void Watch::take_reports(TimePoint now)
{
    if (std::exchange(reports_.connected_now, false)) {
        missed_in_a_row_ = 0;
        next_tick_ = now;
    }
    for (const Arrival& arrival : reports_.frames) {
        if (!record_)
            continue;  // no poll waits: a frame left over from an earlier one
        const Groups& wanted = options_.command.groups;
        if (!answers(arrival.result, wanted, -1))
            continue;
        if (const auto* failure = std::get_if<ConversionFailure>(&arrival.result)) {
            if (!instead_)
                say_warning("cannot read an answer from " + address(options_) + ": " + quoted(*failure));
            instead_ = "the last answer that came could not be read: " + quoted(*failure);
            record_unreadable_ = true;
        } else {
            record_->values.fold(arrival.result);
            newest_ = arrival.time;
            ++answers_;
        }
        const auto& r = arrival.result;
        const auto* failure = std::get_if<ConversionFailure>(&r);
        waiting_.outputs = waiting_.outputs && !std::holds_alternative<OutputStates>(r) && !(failure && failure->outputs);
        waiting_.inputs = waiting_.inputs && !std::holds_alternative<InputStates>(r) && !(failure && !failure->outputs);
        waiting_.counters = waiting_.counters && !std::holds_alternative<BothCounterValues>(r);
    }
    reports_.frames.clear();
    if (std::exchange(reports_.too_long, false)) {
        if (!instead_)
            say_warning(address(options_) + ": " + too_long_text());
        instead_ = too_long_text();
    }
    if (const auto cause = std::exchange(reports_.connect_failure, std::nullopt)) {
        session_.reset();
        down("cannot connect to " + address(options_), *cause, now);
    } else if (const auto cause = std::exchange(reports_.end_cause, std::nullopt)) {
        if (record_)
            finish_record(now);
        if (session_ && !status_) {
            session_.reset();
            down("lost the connection to " + address(options_), *cause, now);
        }
    }
}

void Watch::tick(TimePoint now)
{
    if (record_)
        finish_record(now);
    if (status_ || !session_)
        return;
    next_tick_ += options_.interval;
    if (next_tick_ <= now)
        next_tick_ = now + options_.interval;  // late: on from now, so that no two records share a time
    ++polls_;
    record_skipped_ = !session_->poll(reads_, password_, now);
    record_unreadable_ = false;
    record_ = Record{};
    record_->time = system_clock::now();
    record_due_ = now + std::min<SessionClock::duration>(options_.timeout, options_.interval);
    waiting_ = options_.command.groups;
}

void Watch::finish_record(TimePoint now)
{
    Record record = std::move(*record_);
    record_.reset();
    const bool values = !waiting_.outputs && !waiting_.inputs && !waiting_.counters && !record_unreadable_;
    const bool complete = values && !record_skipped_;
    if (!record.values.empty())
        record.arrived = wall_time(newest_);
    if (!lost_ || values) {
        printer_.print(record);
        ++records_;
    }
    if (values && trying_) {
        if (lost_)
            event("back", "", *record.arrived);
        say_info(address(options_) + " answers again after " + seconds(now - outage_since_) + " s (" + attempts() +
                 ")");
        trying_ = lost_ = false;
    }
    answered_ever_ = answered_ever_ || values;
    missed_ += complete ? 0 : 1;
    missed_in_a_row_ = complete ? 0 : missed_in_a_row_ + 1;
    if (complete)
        instead_.reset();
    if (options_.count >= 0 && records_ >= options_.count) {
        status_ = success;
        return;
    }
    if (complete || options_.max_missed == 0 || missed_in_a_row_ < options_.max_missed)
        return;
    const std::string polls = std::to_string(missed_in_a_row_) + " polls";
    if (!options_.reconnect || !answered_ever_) {
        say_error("no complete answer to " + polls + " in a row from " + address(options_) +
                  (instead_           ? "; " + *instead_
                   : !answered_ever_  ? "; a wrong password is the usual cause, as the device ignores such requests"
                                      : std::string()));
        status_ = no_answer;
        return;
    }
    loop_.close(*session_);
    session_.reset();
    down("lost the connection to " + address(options_), "no answer to " + polls, now);
}

void Watch::down(const std::string& what, const std::string& cause, TimePoint now)
{
    if (!options_.reconnect) {
        say_error(what + ": " + cause);
        status_ = link_failed;
        return;
    }
    last_cause_ = cause;
    if (!trying_) {
        trying_ = true;
        lost_ = answered_ever_;
        outage_since_ = now;
        note_at_ = now + 60s;
        attempts_ = 0;
        if (lost_) {
            ++losses_;
            event("lost", cause, system_clock::now());
        }
        say_warning(what + ": " + cause + "; trying again after a tenth of the time it has been away, from 0.5 s to " +
                    std::to_string(options_.reconnect_max.count()) + " s");
    }
    retry_at_ = now + reconnect_pause(std::chrono::duration_cast<std::chrono::milliseconds>(now - outage_since_),
                                      options_.reconnect_max);
}

void Watch::event(const std::string& name, const std::string& cause, system_clock::time_point time)
{
    Record record;
    record.time = time;
    record.event = name;
    record.cause = cause;
    printer_.print(record);
}

}  // namespace tavrix::cli
