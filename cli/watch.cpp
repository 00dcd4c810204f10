/*
 * Polls a device at an interval, prints what each poll brings and, if the options allow,
 * reconnects after a loss. In run(), the loop lets the session fill reports_, take_reports() feeds
 * them to policy_ and the open record_, finish_record() prints that record, and tick() opens the
 * next. policy_ decides on timing, misses and loss, and its changes pass through take(). down()
 * handles a failed or lost connection. Setting status_ ends the run and gives the exit status.
 */
#include "cli/watch.h"

#include "cli/answers.h"
#include "cli/log.h"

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

// Takes the age of `time` on the session's clock off the present wall time: what is 200 ms old is
// stamped 200 ms before now.
system_clock::time_point wall_time(TimePoint time)
{
    return system_clock::now() - std::chrono::duration_cast<system_clock::duration>(SessionClock::now() - time);
}

AnswerRules rules_of(const Options& options)
{
    return {.interval = options.interval,
            .timeout = options.timeout,
            .max_missed = static_cast<int>(options.max_missed),
            .longest_pause = options.reconnect_max};
}

}  // namespace

Watch::Watch(const Options& options, std::u16string password, SessionLoop& loop)
    : options_(options), password_(std::move(password)), loop_(loop),
      printer_(options.format, Fields::of(options.command), options.header, std::cout), policy_(rules_of(options))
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
        // A signal leaves status_ unset, so a run ended by one returns success.
        while (!status_ && !loop_.signal()) {
            loop_.wait(session_.get(), next_wake());
            const TimePoint now = SessionClock::now();
            // What has been read first: a late wake-up of this loop is not the device's silence.
            take_reports(now);
            if (!status_ && session_)
                take(policy_.judge(now), std::nullopt);
            // Must come before tick(), which replaces record_.
            if (!status_ && record_ && !policy_.waiting())
                finish_record(now);
            if (!status_ && session_ && session_->open() && now >= policy_.next_tick())
                tick(now);
            if (!status_ && !session_ && now >= policy_.retry_at())
                connect(now);
            if (policy_.state() == AnswerPolicy::State::lost && now >= note_at_) {
                say_warning(address(options_) + " has not answered for " +
                            seconds(now - policy_.trouble_since().value_or(now)) + " s (" + attempts() +
                            ", the last: " + last_cause_ + "); trying on");
                // Steps from the planned time and not from now, so a late wake-up does not push
                // the later warnings back.
                note_at_ += 60s;
            }
        }
    } catch (const OutputFailed& error) {
        say_error(error.what());
        status_ = output_failed;
    }
    if (session_ && !session_->finished())
        loop_.close(*session_);
    const AnswerPolicy::Counts& counts = policy_.counts();
    if (!options_.quiet)
        say(Priority::info, "polls: " + std::to_string(counts.polls) + ", answers: " + std::to_string(answers_) +
                                ", missed: " + std::to_string(counts.missed) +
                                (counts.skipped > 0 ? ", skipped: " + std::to_string(counts.skipped) : "") +
                                (options_.reconnect ? ", connections lost: " + std::to_string(counts.losses) : ""));
    return status_.value_or(success);
}

std::string Watch::attempts() const
{
    return std::to_string(attempts_) + (attempts_ == 1 ? " attempt" : " attempts");
}

TimePoint Watch::next_wake() const
{
    const TimePoint wake = std::min(session_ ? policy_.next_tick() : policy_.retry_at(), policy_.deadline());
    return policy_.state() == AnswerPolicy::State::lost ? std::min(wake, note_at_) : wake;
}

void Watch::connect(TimePoint now)
{
    // The old session goes first, as it reports into reports_; emptying that then drops what it
    // left there, such as an end cause.
    session_.reset();
    reports_ = Reports{};
    attempts_ += policy_.trouble_since() ? 1 : 0;
    session_ = std::make_unique<DeviceSession>(options_.host, options_.port, reports_, now,
                                               SessionLimits{.connect = options_.timeout, .stalled = options_.timeout});
}

void Watch::take_reports(TimePoint now)
{
    if (std::exchange(reports_.connected_now, false))
        policy_.connected(now);
    for (const Arrival& arrival : reports_.frames) {
        // Both are read before policy_.arrived() takes the frame in, since that can end the very
        // trouble whose start is wanted here.
        const std::optional<TimePoint> trouble = policy_.trouble_since();
        const AnswerPolicy::Answer what = policy_.answer(kinds_answered(arrival.result));
        take(policy_.arrived(arrival.result, arrival.time), trouble);
        // policy_ has heard of the frame by now; only answers for the chosen groups go on to the
        // output.
        if (!answers(arrival.result, options_.command.groups, -1))
            continue;
        if (what == AnswerPolicy::Answer::late && !std::holds_alternative<ConversionFailure>(arrival.result)) {
            late(arrival);
            continue;
        }
        if (what != AnswerPolicy::Answer::poll || !record_)
            continue;  // unasked, or an unreadable late one: never another poll's
        if (const auto* failure = std::get_if<ConversionFailure>(&arrival.result)) {
            // Warned of once: instead_ stays set until a complete poll clears it, while its text
            // follows the latest failure.
            if (!instead_)
                say_warning("cannot read an answer from " + address(options_) + ": " + quoted(*failure));
            instead_ = "the last answer that came could not be read: " + quoted(*failure);
        } else {
            record_->values.fold(arrival.result);
            newest_ = arrival.time;
            ++answers_;
        }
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
        // What the poll got so far is printed before the link is given up. finish_record() may
        // itself drop the session or set status_, so both are checked again, or down() could run
        // twice for one loss.
        if (record_)
            finish_record(now);
        if (session_ && !status_) {
            session_.reset();
            down("lost the connection to " + address(options_), *cause, now);
        }
    }
}

// Written apart, with the time of the poll it answers, once that poll's
// record is out: the next poll of its kinds waits for it.
void Watch::late(const Arrival& arrival)
{
    // Raises answers_ but not records_, so a late answer does not use up options_.count.
    Record record;
    record.time = last_sent_;
    record.values.fold(arrival.result);
    record.arrived = wall_time(arrival.time);
    record.late = true;
    printer_.print(record);
    ++answers_;
}

// A loss is only noted here; finish_record() and down() act on it once the poll's record is
// printed. A return keeps the time the trouble began, and change->first turns off the back event
// for it. Without trouble_before no return is noted.
void Watch::take(const std::optional<AnswerPolicy::Change>& change, std::optional<TimePoint> trouble_before)
{
    if (!change)
        return;
    if (change->state == AnswerPolicy::State::lost)
        lost_by_misses_ = true;
    else if (trouble_before)
        returned_ = Return{*trouble_before, !change->first};
}

void Watch::tick(TimePoint now)
{
    const system_clock::time_point sent = system_clock::now();  // before the reads go: a stall may come between
    // Records are stamped to the millisecond: a tick in the one of the last poll (the schedule's
    // next point just after a late tick) is skipped, so that no two records share a time.
    const auto stamp = std::chrono::floor<std::chrono::milliseconds>(sent);
    // session_->poll() sends, so it stands last, after the tests that can still call the tick off.
    // Ticks at 1.0004 s and 1.0009 s both floor to 1.000 s, and the second is skipped.
    if (!policy_.may_poll(kinds_asked(reads_)) || stamp == last_stamp_ || !session_->poll(reads_, password_, now)) {
        policy_.skipped(now);
        return;
    }
    policy_.polled(kinds_asked(reads_), now);
    last_stamp_ = stamp;
    record_ = Record{};
    record_->time = sent;
    last_sent_ = sent;
    // The baseline for finish_record(): the poll was complete if the count has grown by then.
    complete_before_ = policy_.counts().complete;
}

void Watch::finish_record(TimePoint now)
{
    // Needs an open record_. It is emptied at once, so that the same poll can't be finished again
    // further down the line.
    Record record = std::move(*record_);
    record_.reset();
    const bool complete = policy_.counts().complete > complete_before_;
    if (!record.values.empty())
        record.arrived = wall_time(newest_);
    // Of a lost device no records without values, but the poll that lost it shows.
    if (policy_.state() != AnswerPolicy::State::lost || lost_by_misses_) {
        printer_.print(record);
        ++records_;
    }
    // The back event follows the record of the poll that brought the device back, and bears that
    // record's arrival time, or the present if it holds no values.
    if (const auto back = std::exchange(returned_, std::nullopt)) {
        if (back->lost)
            event("back", "", record.arrived.value_or(system_clock::now()));
        say_info(address(options_) + " answers again after " + seconds(now - back->since) + " s (" + attempts() +
                 ")");
    }
    if (complete)
        instead_.reset();
    // A negative count sets no limit; with 3, the third record printed here ends the run.
    if (options_.count >= 0 && records_ >= options_.count) {
        status_ = success;
        return;
    }
    if (!policy_.given_up() || !session_)
        return;
    const std::string polls = std::to_string(policy_.missed_in_row()) + " polls";
    // Reconnecting is kept for a device that has answered at least once; one that has not ends the
    // run with no_answer.
    if (!options_.reconnect || !policy_.answered_ever()) {
        const char* const password = "; a wrong password is the usual cause, as the device ignores such requests";
        say_error("no complete answer to " + polls + " in a row from " + address(options_) +
                  (instead_ ? "; " + *instead_ : !policy_.answered_ever() ? password : std::string()));
        status_ = no_answer;
        return;
    }
    loop_.close(*session_);
    // run() connects again only while session_ is empty, so it is dropped before down() is called.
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
    const bool lost_by_misses = std::exchange(lost_by_misses_, false);
    // Worked out before policy_.ended(), which may itself begin the trouble asked about here.
    const bool outage_starts = lost_by_misses || !policy_.trouble_since();
    const bool lost = policy_.ended(cause, now).has_value() || lost_by_misses;
    last_cause_ = cause;
    // Later failures in the same outage only update last_cause_ and the policy; the attempt count
    // and the minute timer run on.
    if (!outage_starts)
        return;
    note_at_ = now + 60s;
    attempts_ = 0;
    if (lost)
        event("lost", cause, system_clock::now());
    say_warning(what + ": " + cause + "; trying again after a tenth of the time it has been away, from 0.5 s to " +
                std::to_string(options_.reconnect_max.count()) + " s");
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
