/*
 * Tests the rules that decide when a device is polled, when a poll counts as missed and when the
 * device counts as lost. Time is handed to AnswerPolicy as an argument, so the tests simulate
 * seconds or minutes without waiting. Drive plays a program's loop against a scripted device in
 * steps of a millisecond, and a table of rules and scenarios checks the resulting counts. The
 * later tests call the policy directly to pin down exact moments: deadlines, late answers, the
 * grid of ticks and the pause before a retry.
 */
#include "session/answer_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Together these ask for both states and both counters, so a poll is complete only when all of
// them have come.
const std::array<Request, 3> all_reads{Request::output_read(), Request::input_read(), Request::all_counters_read()};
// Far from the clock's epoch, so that a TimePoint left at its default can't pass for a moment of
// the run.
const TimePoint t0 = TimePoint() + 1000h;

// What the device does with the polls, counted from 0, and how the program's
// own loop runs.
struct Scenario {
    // The defaults describe a device that answers every poll after 5 ms; a row sets only what goes
    // wrong. A time of max() means that it never happens.
    milliseconds answer_after{5};        // each answer frame after its poll
    int dropped_poll = -1;               // this poll's counter frame never comes
    int unreadable_poll = -1;            // this poll's output frame comes unreadable
    milliseconds silent_from = milliseconds::max();  // from then on nothing answers
    milliseconds silent_until = milliseconds::max();
    milliseconds stall_at = milliseconds::max();     // the loop does nothing from then...
    milliseconds stall_for{0};                       // ...for so long
    bool connection_ends_at_half = false;
    milliseconds poll_lag{0};  // a tick that polls goes so long after it is due; one that skips, on time
};

struct Expected {
    // Losses have to match exactly, while misses need only lie between two bounds. Both bounds
    // default to 0, so a row that names no misses allows none.
    std::uint64_t losses = 0;
    std::uint64_t missed_at_most = 0;
    std::uint64_t missed_at_least = 0;
    // Checked both ways: a row that leaves it false fails if any tick was skipped. The same goes
    // for some_late.
    bool some_skipped = false;
    bool some_complete = true;
    bool some_late = false;
    // From the last complete answer before the first loss to the loss.
    milliseconds lost_within = milliseconds::max();
};

// A row's rules with max_missed 0 never lose the device through misses, and with 1 a single miss
// doesn't lose it either, as two of the rows show.
struct Row {
    const char* name;
    AnswerRules rules;
    Scenario device;
    milliseconds run;
    Expected expected;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// A driver as the programs have one: ticks when the policy says, answers
// arriving as the scenario has them, frames read before the time is judged.
struct Drive {
    // The poll number lets the driver notice an answer credited to a later poll than the one it
    // belongs to.
    struct Frame {
        ParseResult result;
        int poll;  // whose answer it is
    };
    AnswerPolicy policy;
    // Frames with the same arrival time keep the order in which they were put in, so a poll's
    // output, input and counter frames arrive in that order.
    std::multimap<TimePoint, Frame> in_flight;  // arrival time → frame
    int polls_sent = 0;
    std::vector<std::string> changes;
    TimePoint first_poll = TimePoint::max();
    // last_complete stops moving at the first loss, so the difference between the two is how long
    // the device had been quiet when it was given up.
    TimePoint last_complete{}, first_loss = TimePoint::max();
    int taken_for_another_poll = 0;

    explicit Drive(const AnswerRules& rules) : policy(rules) {}

    // Called with whatever the policy returns, mostly no change at all. Only the first loss sets
    // first_loss; a later one would make the measured time too long.
    void note(const std::optional<AnswerPolicy::Change>& change, TimePoint now)
    {
        if (change && change->state == AnswerPolicy::State::lost && first_loss == TimePoint::max())
            first_loss = now;
        if (change)
            changes.push_back(change->state == AnswerPolicy::State::lost ? "lost: " + change->cause
                                                                         : std::string(change->first ? "answering" : "back"));
    }

    void answer(const Scenario& s, TimePoint polled)
    {
        // Counted before the silence is looked at, so dropped_poll and unreadable_poll number the
        // polls sent, not those answered.
        const int n = polls_sent++;
        const milliseconds since_start = std::chrono::duration_cast<milliseconds>(polled - t0);
        // The silence goes by when the poll was sent and leaves out its end: a poll at exactly
        // silent_until is answered.
        if (since_start >= s.silent_from && since_start < s.silent_until)
            return;
        const TimePoint at = polled + s.answer_after;
        // The unreadable frame takes the place of the output frame; the other two still come, so
        // the poll lacks one kind.
        if (n == s.unreadable_poll)
            in_flight.emplace(at, Frame{ConversionFailure{true, u"S:zz"}, n});
        else
            in_flight.emplace(at, Frame{OutputStates{}, n});
        in_flight.emplace(at, Frame{InputStates{}, n});
        if (n != s.dropped_poll)
            in_flight.emplace(at, Frame{BothCounterValues{u"1", u"2"}, n});
    }

    void go(const Row& row)
    {
        const Scenario& s = row.device;
        policy.connected(t0);
        const TimePoint end = t0 + row.run;
        bool ended = false;
        // Simulated time, one round of the loop per millisecond.
        for (TimePoint now = t0; now < end; now += 1ms) {
            const milliseconds at = std::chrono::duration_cast<milliseconds>(now - t0);
            // Frames that fall due during the stall stay in in_flight and are read in the first
            // round after it. In the row that stalls from 3002 to 8002 ms, the answer to the poll
            // at 3000 ms is due at 3005 ms and read 5 s later, yet it counts as in time.
            if (at >= s.stall_at && at < s.stall_at + s.stall_for)
                continue;  // the loop is busy elsewhere; frames wait in the socket
            // Frames on their way are lost with the connection. The new one is made in the same
            // millisecond, so the policy has to start again from a clean slate.
            if (s.connection_ends_at_half && !ended && now >= t0 + row.run / 2) {
                ended = true;
                in_flight.clear();
                note(policy.ended("Connection closed by the device", now), now);
                policy.connected(now);
            }
            // Reading goes before judge(): the other way round, an answer that waited through a
            // stall would be judged missed although it had come.
            while (!in_flight.empty() && in_flight.begin()->first <= now) {
                const Frame& frame = in_flight.begin()->second;
                // Asked before arrived(), which settles the read and would change the reply.
                const bool for_poll = policy.answer(kinds_answered(frame.result)) == AnswerPolicy::Answer::poll;
                // The newest poll has the number polls_sent - 1; a frame accepted as a poll's
                // answer has to belong to it.
                taken_for_another_poll += for_poll && frame.poll != polls_sent - 1 ? 1 : 0;
                // arrived() reports only changes of state, so a complete answer is noticed by the
                // count going up.
                const auto complete = policy.counts().complete;
                note(policy.arrived(frame.result, now), now);
                if (policy.counts().complete != complete && first_loss == TimePoint::max())
                    last_complete = now;
                // Erased last, because frame refers into the map.
                in_flight.erase(in_flight.begin());
            }
            note(policy.judge(now), now);
            if (now >= policy.next_tick()) {
                if (policy.may_poll(kinds_asked(all_reads))) {
                    // The tick stays due and is tried again a millisecond later, until the lag is
                    // over. Skipped ticks don't come here and go on time.
                    if (now < policy.next_tick() + s.poll_lag)
                        continue;
                    first_poll = std::min(first_poll, now);
                    // The policy is told of the poll before its answers are scheduled. The frames
                    // get their time from the same now, so timeout and answer delay count from one
                    // moment.
                    policy.polled(kinds_asked(all_reads), now);
                    answer(s, now);
                } else {
                    // The tick has to be used up even when nothing is sent; otherwise next_tick()
                    // would stay in the past and a poll would go the moment the answer came, off
                    // the grid.
                    policy.skipped(now);
                }
            }
        }
    }
};

class AnswerPolicyTable : public ::testing::TestWithParam<Row> {};

// In the row with 50 ms ticks and poll 10 dropped, that poll goes at 500 ms. The ticks from 550 ms
// on find its counters still outstanding and are skipped until the policy stops waiting, hence one
// miss and some skips but no loss.
TEST_P(AnswerPolicyTable, LossesMissesAndSkips)
{
    const Row& row = GetParam();
    Drive run(row.rules);
    run.go(row);
    const AnswerPolicy::Counts& counts = run.policy.counts();
    std::string changes;
    for (const std::string& change : run.changes)
        changes += change + "; ";
    EXPECT_EQ(counts.losses, row.expected.losses) << changes;
    EXPECT_LE(counts.missed, row.expected.missed_at_most) << changes;
    EXPECT_GE(counts.missed, row.expected.missed_at_least) << changes;
    EXPECT_EQ(counts.skipped > 0, row.expected.some_skipped) << counts.skipped;
    EXPECT_EQ(counts.late > 0, row.expected.some_late) << counts.late;
    EXPECT_EQ(run.taken_for_another_poll, 0) << "frames counted for a later poll than their own";
    EXPECT_EQ(run.first_poll, t0 + row.device.poll_lag) << "the first poll goes as soon as the connection is made";
    // Only rows that set a limit are held to it. The ASSERT keeps max() out of the subtraction.
    if (row.expected.lost_within != milliseconds::max()) {
        ASSERT_NE(run.first_loss, TimePoint::max());
        EXPECT_LE(run.first_loss - run.last_complete, row.expected.lost_within);
    }
    // Such a device never gets to answering, so there may be no change to look at, and front()
    // below needs at least one.
    if (!row.expected.some_complete) {
        EXPECT_EQ(counts.complete, 0u) << "a late answer is never another poll's";
        return;
    }
    ASSERT_FALSE(run.changes.empty());
    EXPECT_EQ(run.changes.front(), "answering");
}

// The gateway's rules (interval, timeout 2000 ms by default, 20 misses), the
// recorder's (tavrix-cli watch: timeout as given, 3 misses) and the window's
// (a second's wait, 3 misses before its note).
INSTANTIATE_TEST_SUITE_P(
    Rules, AnswerPolicyTable,
    ::testing::Values(
        Row{"TimeoutShorterThanTheIntervalAnsweredAtOnce", {.interval = 3000ms, .timeout = 2000ms, .max_missed = 20},
            {}, 15s, {.losses = 0, .missed_at_most = 0}},
        Row{"FastPollsOneAnswerFrameDropped", {.interval = 50ms, .timeout = 2000ms, .max_missed = 20},
            {.dropped_poll = 10}, 10s, {.losses = 0, .missed_at_most = 1, .missed_at_least = 1, .some_skipped = true}},
        Row{"FastPollsOneDroppedWithTwoMissesAllowed", {.interval = 50ms, .timeout = 200ms, .max_missed = 2},
            {.dropped_poll = 3}, 5s, {.losses = 0, .missed_at_most = 1, .missed_at_least = 1, .some_skipped = true}},
        Row{"AnswersSlowerThanTheIntervalWithinTheTimeout", {.interval = 50ms, .timeout = 100ms, .max_missed = 1},
            {.answer_after = 90ms}, 5s, {.losses = 0, .missed_at_most = 0, .some_skipped = true}},
        Row{"TheShortestTimeoutAnsweredJustInTime", {.interval = 20ms, .timeout = shortest_answer_timeout, .max_missed = 1},
            {.answer_after = 49ms}, 2s, {.losses = 0, .missed_at_most = 0, .some_skipped = true}},
        Row{"LongIntervalPhasedTicks", {.interval = 20000ms, .phase = 7000ms, .timeout = 2000ms, .max_missed = 20},
            {}, 60s, {.losses = 0, .missed_at_most = 0}},
        Row{"TheLoopStallsLongerThanTheTimeout", {.interval = 1000ms, .timeout = 200ms, .max_missed = 1},
            {.stall_at = 3002ms, .stall_for = 5000ms}, 12s, {.losses = 0, .missed_at_most = 0}},
        // Polls at 2, 6 and 10 s go unanswered: each miss waits a timeout more for its late answer.
        Row{"SilentUntilMaxMissedIsLostThenBack", {.interval = 1000ms, .timeout = 2000ms, .max_missed = 3},
            {.silent_from = 2000ms, .silent_until = 13000ms}, 20s,
            {.losses = 1, .missed_at_most = 3, .missed_at_least = 3, .some_skipped = true}},
        Row{"SilentButFewerMissesThanAllowed", {.interval = 1000ms, .timeout = 2000ms, .max_missed = 20},
            {.silent_from = 2000ms, .silent_until = 13000ms}, 20s,
            {.losses = 0, .missed_at_most = 3, .missed_at_least = 3, .some_skipped = true}},
        Row{"NeverLostByMissesWhenNoneAreCounted", {.interval = 100ms, .timeout = 100ms, .max_missed = 0},
            {.silent_from = 500ms, .silent_until = 4500ms}, 5s, {.losses = 0, .missed_at_most = 21, .missed_at_least = 19, .some_skipped = true}},
        Row{"GatewayDefaultsSilentDeviceLostWithinTenSeconds",
            {.interval = 1000ms, .timeout = default_answer_timeout, .max_missed = default_max_missed},
            {.silent_from = 3000ms}, 11s,
            {.losses = 1, .missed_at_most = 2, .missed_at_least = 2, .some_skipped = true, .lost_within = 7s}},
        // A poll stamped after its tick: the wait for its late answer ends just
        // after a later tick, and the next poll goes then, not an interval on.
        Row{"GatewayDefaultsSilentDeviceWithALaggingLoop",
            {.interval = 1000ms, .timeout = default_answer_timeout, .max_missed = default_max_missed},
            {.silent_from = 3000ms, .poll_lag = 3ms}, 11s,
            {.losses = 1, .missed_at_most = 2, .missed_at_least = 2, .some_skipped = true, .lost_within = 7010ms}},
        Row{"RecorderDefaultsSilentDeviceLostWithinTenSeconds",
            {.interval = 250ms, .timeout = default_answer_timeout, .max_missed = default_max_missed},
            {.silent_from = 3000ms}, 10s,
            {.losses = 1, .missed_at_most = 2, .missed_at_least = 2, .some_skipped = true, .lost_within = 6250ms}},
        Row{"DefaultsOneDroppedAnswerAtTheShortestInterval",
            {.interval = 50ms, .timeout = default_answer_timeout, .max_missed = default_max_missed},
            {.dropped_poll = 10}, 10s, {.losses = 0, .missed_at_most = 1, .missed_at_least = 1, .some_skipped = true}},
        Row{"DefaultsOneDroppedAnswerAtALongInterval",
            {.interval = 20000ms, .timeout = default_answer_timeout, .max_missed = default_max_missed},
            {.dropped_poll = 1}, 90s, {.losses = 0, .missed_at_most = 1, .missed_at_least = 1}},
        Row{"OneMissAllowedCountsAsTwo", {.interval = 50ms, .timeout = 200ms, .max_missed = 1},
            {.dropped_poll = 3}, 3s, {.losses = 0, .missed_at_most = 1, .missed_at_least = 1, .some_skipped = true}},
        // Each answer 1.2 s after its poll, judged by 1 s: every poll missed, every answer late.
        Row{"AnswersLaterThanTheTimeoutAreNeverTheNextPolls", {.interval = 250ms, .timeout = 1000ms, .max_missed = 0},
            {.answer_after = 1200ms}, 10s,
            {.missed_at_most = 10, .missed_at_least = 7, .some_skipped = true, .some_complete = false, .some_late = true}},
        Row{"AnswersJustWithinTheWaitForThemAreLate", {.interval = 100ms, .timeout = 500ms, .max_missed = 0},
            {.answer_after = 990ms}, 5s,
            {.missed_at_most = 6, .missed_at_least = 4, .some_skipped = true, .some_complete = false, .some_late = true}},
        Row{"RecorderAnUnreadableAnswerIsAMiss", {.interval = 1000ms, .timeout = 1000ms, .max_missed = 3},
            {.unreadable_poll = 2}, 6s, {.losses = 0, .missed_at_most = 1, .missed_at_least = 1}},
        Row{"RecorderTheConnectionEnds", {.interval = 1000ms, .timeout = 1000ms, .max_missed = 3},
            {.connection_ends_at_half = true}, 6s, {.losses = 1, .missed_at_most = 0}},
        Row{"WindowSilentDeviceIsToldAfterThreeMisses",
            {.interval = 250ms, .timeout = 1000ms, .max_missed = 3, .wait_for_late = false}, {.silent_from = 1000ms}, 6s,
            {.losses = 1, .missed_at_most = 5, .missed_at_least = 4, .some_skipped = true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerPolicy, LostAndBackWithTheirCausesAndTheQuietSinceTheFirstMiss)
{
    // Polls at 2, 6 and 10 s go unanswered. The third is judged missed at 12 s, which makes the
    // loss; a poll after the silence ends at 13 s is answered and brings "back".
    Drive run({.interval = 1000ms, .timeout = 2000ms, .max_missed = 3});
    run.go({"", run.policy.rules(), {.silent_from = 2000ms, .silent_until = 13000ms}, 20s, {}});
    ASSERT_EQ(run.changes.size(), 3u);
    EXPECT_EQ(run.changes[0], "answering");
    EXPECT_EQ(run.changes[1], "lost: no complete answer to 3 polls");
    EXPECT_EQ(run.changes[2], "back");
    EXPECT_FALSE(run.policy.quiet_since()) << "a complete answer ends the quiet";

    // This policy is never told of a connection and polled() is called without asking may_poll(),
    // so only the counting of misses is at work.
    AnswerPolicy window({.timeout = 1000ms, .max_missed = 3});
    window.polled(answer_kind::outputs, t0);
    // Exactly one timeout after the poll is already a miss.
    window.judge(t0 + 1000ms);
    window.polled(answer_kind::outputs, t0 + 1250ms);
    // The quiet counts from when the first missed poll was sent, not from when it was judged, and
    // the second poll doesn't move it.
    EXPECT_EQ(window.quiet_since(), t0) << "the first unanswered poll";
    EXPECT_FALSE(window.given_up());
    window.judge(t0 + 2250ms);
    window.polled(answer_kind::outputs, t0 + 2500ms);
    // The third miss, 1000 ms after the poll at 2500 ms, reaches max_missed.
    window.judge(t0 + 3500ms);
    EXPECT_TRUE(window.given_up());
    EXPECT_EQ(window.state(), AnswerPolicy::State::unknown) << "never answered: given up, not lost";
}

// One read of a kind at a time; a frame is the answer to the one of its kind
// that is outstanding, if any.
TEST(AnswerPolicy, AFrameAnswersTheReadOfItsKindThatIsOutstandingOrNone)
{
    using Answer = AnswerPolicy::Answer;
    using namespace answer_kind;
    AnswerPolicy policy({.interval = 250ms, .timeout = 1000ms, .max_missed = 20});
    policy.connected(t0);
    EXPECT_EQ(policy.answer(outputs), Answer::unasked);
    // Reads and polls share one record of what is outstanding: the read blocks a poll that
    // includes outputs, while inputs alone may still be polled.
    policy.read(outputs, t0);  // a command's read-back
    EXPECT_FALSE(policy.may_poll(outputs | inputs)) << "a poll never overlaps a read-back of its kind";
    EXPECT_TRUE(policy.may_poll(inputs));
    EXPECT_EQ(policy.answer(outputs), Answer::read);
    // The arrival settles the read-back and so frees outputs for the next poll.
    policy.arrived(OutputStates{}, t0 + 5ms);
    EXPECT_TRUE(policy.may_poll(outputs | inputs));

    policy.polled(outputs | inputs, t0 + 10ms);
    // It works the other way round too: an outstanding poll holds back a read of the same kind.
    EXPECT_FALSE(policy.may_read(outputs));
    EXPECT_EQ(policy.answer(inputs), Answer::poll);
    EXPECT_EQ(policy.answer(counter0 | counter1), Answer::unasked);
    policy.arrived(InputStates{}, t0 + 20ms);
    EXPECT_EQ(policy.answer(inputs), Answer::unasked) << "its answer came";
    // Sent at 10 ms plus the timeout of 1000 ms. The input frame that came doesn't move it,
    // because outputs are still missing.
    EXPECT_EQ(policy.deadline(), t0 + 1010ms);
    // At the deadline the poll is missed, but outputs stay reserved until 10 + 2 × 1000 = 2010 ms.
    // Without that wait a slow answer would be taken for the next poll's.
    policy.judge(t0 + 1010ms);
    EXPECT_EQ(policy.counts().missed, 1u);
    EXPECT_EQ(policy.answer(outputs), Answer::late);
    EXPECT_FALSE(policy.may_poll(outputs | inputs)) << "the late answer is waited for one more timeout";
    EXPECT_TRUE(policy.may_poll(inputs));
    EXPECT_EQ(policy.deadline(), t0 + 2010ms);
    // The late frame frees outputs at 1200 ms, well before the wait would have run out.
    policy.arrived(OutputStates{}, t0 + 1200ms);
    EXPECT_EQ(policy.counts().late, 1u);
    EXPECT_EQ(policy.counts().complete, 0u) << "a late answer completes nothing";
    EXPECT_TRUE(policy.may_poll(outputs | inputs)) << "it came";

    // The same again with no late frame: missed at 2250 ms, still blocked at 3249 ms, free at 3250
    // ms.
    policy.polled(outputs, t0 + 1250ms);
    policy.judge(t0 + 2250ms);
    EXPECT_FALSE(policy.may_poll(outputs));
    policy.judge(t0 + 3249ms);
    EXPECT_FALSE(policy.may_poll(outputs));
    policy.judge(t0 + 3250ms);
    EXPECT_TRUE(policy.may_poll(outputs)) << "two timeouts on, taken as never coming";
    EXPECT_EQ(policy.answer(outputs), Answer::unasked);
    // Nothing is outstanding any more, so there is no moment to wake up for.
    EXPECT_EQ(policy.deadline(), TimePoint::max());

    // Without the wait for late answers, a miss frees the kind at once.
    AnswerPolicy window({.timeout = 1000ms, .max_missed = 3, .wait_for_late = false});
    window.polled(outputs, t0);
    window.judge(t0 + 1000ms);
    EXPECT_TRUE(window.may_poll(outputs)) << "the window's next tick asks again at once";
}

TEST(AnswerPolicy, TicksFollowTheGridFromTheConnectAndALateOneIsNotFollowedAtOnce)
{
    AnswerPolicy policy({.interval = 1000ms, .timeout = 500ms});
    // The grid starts at the connect: 3, 1003, 2003, 3003 ms and so on.
    policy.connected(t0 + 3ms);
    EXPECT_EQ(policy.next_tick(), t0 + 3ms) << "at once";
    policy.polled(answer_kind::outputs, t0 + 3ms);
    EXPECT_EQ(policy.next_tick(), t0 + 1003ms);
    // The next point, 2003 ms, is only 53 ms away, less than half an interval, so it is passed
    // over for 3003 ms.
    policy.skipped(t0 + 1950ms);  // late by most of an interval
    EXPECT_EQ(policy.next_tick(), t0 + 3003ms) << "not 53 ms after it";
    // From 3010 ms the next point is 993 ms away and is used as it is: a small delay doesn't shift
    // the grid.
    policy.skipped(t0 + 3010ms);
    EXPECT_EQ(policy.next_tick(), t0 + 4003ms);

    // With a phase the first poll still goes at once. The point at 200 ms is then only 190 ms off,
    // so the next tick is the one at 1200 ms.
    AnswerPolicy phased({.interval = 1000ms, .phase = 200ms, .timeout = 500ms});
    phased.connected(t0 + 10ms);
    phased.polled(answer_kind::outputs, t0 + 10ms);
    EXPECT_EQ(phased.next_tick(), t0 + 1200ms) << "the phase's point more than half an interval on";
}

TEST(AnswerPolicy, TheConnectionsEndLosesAnAnsweringDeviceAndTheRetryWaitsATenthOfTheOutage)
{
    AnswerPolicy policy({.timeout = 1000ms, .max_missed = 20, .longest_pause = 30s});
    policy.connected(t0);
    policy.polled(kinds_asked(all_reads), t0);
    policy.arrived(OutputStates{}, t0);
    policy.arrived(InputStates{}, t0);
    EXPECT_EQ(policy.state(), AnswerPolicy::State::unknown) << "the counters have not come";
    // Two frames of one counter each do the work of one frame with both; the answer is complete
    // with the second.
    policy.arrived(CounterValue{0, u"5"}, t0);
    policy.arrived(CounterValue{1, u"6"}, t0);
    EXPECT_EQ(policy.state(), AnswerPolicy::State::answering);

    // The device was answering, so the end of the connection is a loss at once, without any missed
    // poll, and its message becomes the cause.
    const auto lost = policy.ended("Connection reset by peer", t0 + 5s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->cause, "Connection reset by peer");
    // The outage has only just begun, so a tenth of it is nothing and the lower limit applies.
    EXPECT_EQ(policy.retry_at(), t0 + 5s + 500ms) << "at least half a second";
    EXPECT_FALSE(policy.ended("Connection refused", t0 + 65s)) << "one loss per outage";
    EXPECT_EQ(policy.retry_at(), t0 + 65s + 6s) << "a tenth of the minute it has been away";
    // Away for 995 s, a tenth would be 99.5 s; longest_pause cuts it to 30 s.
    EXPECT_FALSE(policy.ended("Connection refused", t0 + 1000s));
    EXPECT_EQ(policy.retry_at(), t0 + 1030s) << "at most the longest pause";
    EXPECT_EQ(policy.counts().losses, 1u);
}

}  // namespace
}  // namespace tavrix
