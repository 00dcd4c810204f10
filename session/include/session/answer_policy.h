#pragma once

#include "protocol/frame_parser.h"
#include "protocol/request.h"
#include "session/session_clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrix {

// Kinds of value a poll asks for and a frame brings, as bits.
namespace answer_kind {
constexpr unsigned outputs = 1, inputs = 2, counter0 = 4, counter1 = 8;
}

unsigned kinds_asked(std::span<const Request> reads);
// What a frame answers; an unreadable state frame answers its kind too.
unsigned kinds_answered(const ParseResult& frame);

struct AnswerRules {
    std::chrono::milliseconds interval{1000};  // between ticks
    // Where in the interval the ticks fall, counted on the clock's own epoch;
    // none: from the connect.
    std::optional<std::chrono::milliseconds> phase = std::nullopt;
    std::chrono::milliseconds timeout{2000};  // a poll's answer is complete within this, counted from the poll
    // Missed polls in a row that lose the device; 0: never. Fewer than
    // two count as two: one dropped answer is never a loss.
    int max_missed = 0;
    std::chrono::milliseconds longest_pause{30000};  // between attempts to reach a lost device
    // After a miss, a read of the missed kinds waits one more timeout for
    // the late answer; false: the next tick asks again at once, and a late
    // answer may count for it (the window, which only tells).
    bool wait_for_late = true;
};

// The shortest timeout a poll can be judged by: under it, a loaded machine's
// own scheduling would count as the device's silence.
constexpr std::chrono::milliseconds shortest_answer_timeout{50};

// Polling defaults of the programs that act on a loss (the gateway, the
// recorder): a device that stops answering is lost after two missed polls,
// interval + 3 timeouts after its last complete answer (a miss, the wait for
// its late answer, a second miss) when the timeout is a whole number of
// intervals: 7 s with a 1 s interval, 6.25 s with 250 ms; within 10 s.
constexpr std::chrono::milliseconds default_answer_timeout{2000};
constexpr int default_max_missed = 2;

// Whether a device answers its polls, and what follows from it, for every
// program that polls one: a plain object with no I/O and no clock of its
// own, fed what was asked, what arrived and the time.
//
// The protocol has no request ids; a device answers the requests of one
// connection in their order, and ignores those with a wrong password. So
// at most one read of each kind is outstanding at a time, polls and other
// reads (a command's read-back) alike, and a frame of a kind is the answer
// to the read of that kind that is outstanding:
// - awaited: within the timeout of its read; a poll's frame counts for it;
// - late: the timeout passed (the poll was missed); the next read of that
//   kind waits until the late answer came or one more timeout passed, and
//   a frame later than that is taken as never coming;
// - none outstanding: the frame is unasked, the device's newest state,
//   completing nothing.
//
// A poll is complete once a frame of every kind it asked for has arrived
// while awaited; missed when it is not complete within the timeout. A tick
// finds the previous poll and the reads of its kinds done and goes, or
// waits: a skipped tick, counted apart, never a miss. So a device that
// answers every poll within its timeout is never lost, whatever the
// interval, and one dropped answer costs one miss. The device is lost after
// max_missed misses in a row (at least two), or when its connection ends;
// back with its next complete answer.
//
// Frames already read are to be fed before the time is judged, so that a
// late wake-up of the program's own loop never counts as the device's silence.
class AnswerPolicy {
public:
    enum class State { unknown, answering, lost };  // unknown: not answered yet
    // What a frame is, by the reads outstanding when it arrives.
    enum class Answer { poll, read, late, unasked };
    struct Change {
        State state;        // answering (the first time, or back) or lost
        std::string cause;  // why it was lost
        bool first = false; // answering for the first time
    };
    struct Counts {
        std::uint64_t polls = 0, complete = 0, missed = 0, skipped = 0, losses = 0, late = 0;
    };

    explicit AnswerPolicy(AnswerRules rules) : rules_(rules) {}

    // A connection has been made: a new run of misses, and the first tick is due now.
    void connected(TimePoint now);
    // The connection ended, or an attempt failed, with `cause`; returns the
    // loss of a device that was answering. The next attempt is due at retry_at().
    std::optional<Change> ended(const std::string& cause, TimePoint now);

    // When the next tick is due: at once after a connect, then on the
    // interval's grid; a late tick moves on to the next point of it that is
    // more than half an interval away.
    TimePoint next_tick() const { return next_tick_; }
    // A tick may poll for `kinds` once the previous poll is done and no read
    // of those kinds is outstanding; judge() first.
    bool may_poll(unsigned kinds) const { return !pending_ && may_read(kinds); }
    void polled(unsigned asked, TimePoint now);
    // A tick that sent nothing: the previous poll was not done, or the link
    // could not take the reads.
    void skipped(TimePoint now);
    // Reads other than polls (a command's read-back) may go for `kinds`.
    bool may_read(unsigned kinds) const { return (outstanding_kinds() & kinds) == 0; }
    // A device may answer a switch or a clear with a frame of its kind, or
    // not: such a frame is taken for the read-back that follows it, which
    // shows the same state.
    void read(unsigned kinds, TimePoint now);

    // What a frame of `kinds` arriving now would be.
    Answer answer(unsigned kinds) const;
    // A frame of the kinds given; `readable` false: it came, but could not be
    // read, and its poll cannot be complete.
    std::optional<Change> arrived(unsigned kinds, bool readable, TimePoint now);
    std::optional<Change> arrived(const ParseResult& frame, TimePoint now);
    // A poll past its timeout is missed; returns the loss when that makes
    // max_missed. Reads past their wait for a late answer are given up.
    std::optional<Change> judge(TimePoint now);

    // When judge() has something to decide next; TimePoint::max(): nothing.
    TimePoint deadline() const;
    // A poll has gone and is neither complete nor missed yet.
    bool waiting() const { return pending_.has_value(); }
    // Kinds with a read awaited or late.
    unsigned outstanding_kinds() const;
    // Misses in a row have reached max_missed: the connection is not worth
    // keeping. Reset by a complete answer or a new connection.
    bool given_up() const { return rules_.max_missed > 0 && missed_in_row_ >= std::max(rules_.max_missed, 2); }

    State state() const { return state_; }
    bool answered_ever() const { return answered_ever_; }
    int missed_in_row() const { return missed_in_row_; }
    // The time of the first missed poll of the current run of misses.
    std::optional<TimePoint> quiet_since() const { return missed_in_row_ > 0 ? std::optional(quiet_since_) : std::nullopt; }
    // Since the first failure after the last complete answer (or the start).
    std::optional<TimePoint> trouble_since() const { return trouble_since_; }
    TimePoint retry_at() const { return retry_at_; }
    const Counts& counts() const { return counts_; }
    const AnswerRules& rules() const { return rules_; }

private:
    static constexpr int kind_count = 4;
    struct Poll {
        unsigned asked = 0;
        unsigned arrived = 0;
        bool readable = true;
        TimePoint at;
    };
    struct Outstanding {
        TimePoint at;       // when the read went
        bool poll = false;  // of the pending poll
        bool late = false;  // past its timeout
    };

    void forget_reads();
    void move_on(TimePoint now);
    std::optional<Change> miss(TimePoint poll_time, TimePoint now);
    std::optional<Change> lose(std::string cause, TimePoint now);

    AnswerRules rules_;
    std::optional<Poll> pending_;
    std::array<std::optional<Outstanding>, kind_count> reads_;  // by the kind's bit
    State state_ = State::unknown;
    bool answered_ever_ = false;
    int missed_in_row_ = 0;
    TimePoint quiet_since_{};
    std::optional<TimePoint> trouble_since_;
    TimePoint retry_at_ = TimePoint::max();
    TimePoint anchor_{};  // a point of the tick grid
    TimePoint next_tick_ = TimePoint::max();
    Counts counts_;
};

}  // namespace tavrix
