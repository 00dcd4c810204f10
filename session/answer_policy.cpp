/*
 * Keeps the books on a polled device: when the next poll is due, which kinds of answer are
 * outstanding, and whether the device counts as answering or lost. Each kind has one slot in
 * reads_, so a newer request replaces an older one of its kind, while pending_ holds the poll
 * being judged. polled() and read() fill the slots, arrived() empties them and judge() ages them.
 * Complete and missed polls move state_, which ended() can also turn to lost. No clock is read
 * here; callers pass the time in.
 */
#include "session/answer_policy.h"

#include "session/back_off.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <variant>

namespace tavrix {

using namespace answer_kind;

unsigned kinds_asked(std::span<const Request> reads)
{
    unsigned kinds = 0;
    for (const Request& read : reads) {
        switch (read.kind) {
        case RequestKind::OutputRead:
            kinds |= outputs;
            break;
        case RequestKind::InputRead:
            kinds |= inputs;
            break;
        case RequestKind::CounterRead:
            kinds |= read.index == 0 ? counter0 : counter1;
            break;
        case RequestKind::AllCountersRead:
            kinds |= counter0 | counter1;
            break;
        case RequestKind::OutputSwitch:
        case RequestKind::CounterClear:
        case RequestKind::AllCountersClear:
            break;
        }
    }
    return kinds;
}

// A states frame that could not be converted still counts for its kind, so it settles the read
// that asked for it.
unsigned kinds_answered(const ParseResult& frame)
{
    return std::visit(overloaded{
                          [](const OutputStates&) { return outputs; },
                          [](const InputStates&) { return inputs; },
                          [](const CounterValue& c) { return c.index == 0 ? counter0 : counter1; },
                          [](const BothCounterValues&) { return counter0 | counter1; },
                          [](const Ignored&) { return 0u; },
                          [](const ConversionFailure& f) { return f.outputs ? outputs : inputs; },
                      },
                      frame);
}

namespace {

// The bits of `kinds`, as indexes.
template <typename Each>
void each_kind(unsigned kinds, Each each)
{
    for (int k = 0; k < 4; ++k)
        if ((kinds & (1u << k)) != 0)
            each(k);
}

}  // namespace

// A poll still pending is dropped without being counted as missed.
void AnswerPolicy::forget_reads()
{
    pending_.reset();
    reads_.fill(std::nullopt);
}

// trouble_since_ survives a connect and is cleared only by a complete poll, so a device that
// connects but never answers keeps its reconnect pause measured from the start of the trouble.
void AnswerPolicy::connected(TimePoint now)
{
    forget_reads();
    missed_in_row_ = 0;
    anchor_ = rules_.phase ? TimePoint(*rules_.phase) : now;
    next_tick_ = now;
}

void AnswerPolicy::move_on(TimePoint now)
{
    // The next point more than half an interval on: a late tick is not
    // followed by another at once.
    const auto interval = std::max<std::chrono::milliseconds>(rules_.interval, std::chrono::milliseconds(1));
    // With an interval of 1000 ms and the anchor at 0, a tick at 2400 gives 2900 / 1000 + 1 = 3
    // periods, so the next is at 3000; a tick at 2600 gives 4000.
    const TimePoint after = now + interval / 2;
    // While the anchor is still ahead, the next tick is the anchor itself.
    const auto periods = after >= anchor_ ? (after - anchor_) / interval + 1 : 0;
    next_tick_ = anchor_ + interval * periods;
}

void AnswerPolicy::skipped(TimePoint now)
{
    ++counts_.skipped;
    move_on(now);
    // A tick that only waited for late answers goes again as soon as that
    // wait ends, not an interval on: a read is stamped a little after its
    // tick, so the wait ends just after a later tick of the grid.
    if (pending_)
        return;
    // min() stands for no outstanding read and leaves the grid alone. With timeout and interval
    // both 1000 ms, a late read stamped at 3 is given up at 2003, so a tick skipped at 2000 goes
    // again at 2003, not 3000.
    TimePoint free_at = TimePoint::min();
    for (const auto& read : reads_) {
        if (read && !read->late)
            return;
        if (read)
            free_at = std::max(free_at, read->at + 2 * rules_.timeout);
    }
    if (free_at != TimePoint::min())
        next_tick_ = std::min(next_tick_, free_at);
}

std::optional<AnswerPolicy::Change> AnswerPolicy::ended(const std::string& cause, TimePoint now)
{
    forget_reads();
    next_tick_ = TimePoint::max();
    if (!trouble_since_)
        trouble_since_ = now;
    std::optional<Change> change = state_ == State::answering ? lose(cause, now) : std::nullopt;
    retry_at_ = now + reconnect_pause(std::chrono::duration_cast<std::chrono::milliseconds>(now - *trouble_since_),
                                      rules_.longest_pause);
    return change;
}

void AnswerPolicy::polled(unsigned asked, TimePoint now)
{
    ++counts_.polls;
    pending_ = Poll{asked, 0, true, now};
    each_kind(asked, [&](int k) { reads_[k] = Outstanding{now, true, false}; });
    move_on(now);
}

void AnswerPolicy::read(unsigned kinds, TimePoint now)
{
    each_kind(kinds, [&](int k) { reads_[k] = Outstanding{now, false, false}; });
}

unsigned AnswerPolicy::outstanding_kinds() const
{
    unsigned kinds = 0;
    for (int k = 0; k < kind_count; ++k)
        kinds |= reads_[k] ? 1u << k : 0u;
    return kinds;
}

AnswerPolicy::Answer AnswerPolicy::answer(unsigned kinds) const
{
    Answer answer = Answer::unasked;
    each_kind(kinds, [&](int k) {
        if (!reads_[k])
            return;
        const Answer own = reads_[k]->late ? Answer::late : reads_[k]->poll ? Answer::poll : Answer::read;
        // This relies on the order of Answer's enumerators: the smallest value among the frame's
        // kinds wins.
        answer = std::min(answer, own);  // a frame that answers an awaited poll at all is the poll's
    });
    return answer;
}

TimePoint AnswerPolicy::deadline() const
{
    TimePoint next = TimePoint::max();
    // With a timeout of 500 ms, a read sent at 0 is due at 500 and, once marked late, again at
    // 1000.
    for (const auto& read : reads_)
        if (read)
            next = std::min(next, read->at + rules_.timeout * (read->late ? 2 : 1));
    return next;
}

std::optional<AnswerPolicy::Change> AnswerPolicy::arrived(const ParseResult& frame, TimePoint now)
{
    return arrived(kinds_answered(frame), !std::holds_alternative<ConversionFailure>(frame), now);
}

std::optional<AnswerPolicy::Change> AnswerPolicy::arrived(unsigned kinds, bool readable, TimePoint now)
{
    unsigned for_poll = 0;
    each_kind(kinds, [&](int k) {
        if (!reads_[k])
            return;  // unasked
        // A late answer is counted but does not help the pending poll, which may be a newer one.
        if (reads_[k]->late)
            ++counts_.late;
        else if (reads_[k]->poll)
            for_poll |= 1u << k;
        // With the slot empty, a second frame of this kind counts as unasked.
        reads_[k].reset();
    });
    if (!pending_ || for_poll == 0)
        return std::nullopt;
    pending_->arrived |= for_poll;
    pending_->readable = pending_->readable && readable;
    // Bits collect over several frames, so a poll for both counters is done after one combined
    // frame or two single ones.
    if ((pending_->arrived & pending_->asked) != pending_->asked)
        return std::nullopt;
    const Poll done = *pending_;
    pending_.reset();
    if (!done.readable)
        return miss(done.at, now);  // all came, but not all could be read: done, not complete
    ++counts_.complete;
    missed_in_row_ = 0;
    trouble_since_.reset();
    if (state_ == State::answering)
        return std::nullopt;
    state_ = State::answering;
    // exchange() returns the old flag, so the last field is true only for the first time the
    // device ever answers.
    return Change{State::answering, {}, !std::exchange(answered_ever_, true)};
}

std::optional<AnswerPolicy::Change> AnswerPolicy::judge(TimePoint now)
{
    for (auto& read : reads_) {
        if (!read || now < read->at + rules_.timeout)
            continue;
        // At one timeout a read turns late if late answers are waited for, otherwise its slot is
        // freed; at two timeouts it is freed either way.
        if (!rules_.wait_for_late || now >= read->at + 2 * rules_.timeout)
            read.reset();  // taken as never coming
        else
            read->late = true;
    }
    // The poll itself is missed after one timeout, even while its reads are still awaited as late.
    if (!pending_ || now < pending_->at + rules_.timeout)
        return std::nullopt;
    const TimePoint at = pending_->at;
    pending_.reset();
    return miss(at, now);
}
std::optional<AnswerPolicy::Change> AnswerPolicy::miss(TimePoint poll_time, TimePoint now)
{
    ++counts_.missed;
    // The quiet period starts when the first missed poll was sent, not when the miss was noticed.
    if (missed_in_row_ == 0)
        quiet_since_ = poll_time;
    missed_in_row_ = std::min(missed_in_row_, INT_MAX - 1) + 1;  // a device silent for years overflows nothing
    if (!given_up())
        return std::nullopt;
    if (!trouble_since_)
        trouble_since_ = now;
    // Further misses in a device not answering are counted but report no second loss.
    if (state_ != State::answering)
        return std::nullopt;
    return lose("no complete answer to " + std::to_string(missed_in_row_) + " polls", now);
}

std::optional<AnswerPolicy::Change> AnswerPolicy::lose(std::string cause, TimePoint now)
{
    state_ = State::lost;
    ++counts_.losses;
    if (!trouble_since_)
        trouble_since_ = now;
    return Change{State::lost, std::move(cause)};
}

}  // namespace tavrix
