#pragma once

#include "cli/options.h"
#include "cli/record.h"
#include "cli/reports.h"
#include "cli/session_loop.h"
#include "session/answer_policy.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::cli {

// A recording by watch, over as many connections as it takes. Whether a tick
// polls or is skipped, when a poll is missed, and whether the device is lost
// or back is the AnswerPolicy's to say; the first tick of a connection comes
// at once, the others on the interval's grid (a late wake-up goes on at the
// next point of it). A poll's record holds the newest frame of each kind that
// came after it went out, and is written once its answer is complete, or
// missed, or its connection ends. With --reconnect a loss (the connection
// ended, or --max-missed polls without a complete answer) is one "lost"
// record and a return (the first complete answer after it) one "back"
// record, however many attempts it took.
class Watch {
public:
    Watch(const Options& options, std::u16string password, SessionLoop& loop);
    // The exit status; after a signal, 0 (the loop has the signal).
    int run();

private:
    // An outage that ended with a complete answer: since when, and whether
    // the device had been lost (answering before it).
    struct Return {
        TimePoint since;
        bool lost;
    };

    void connect(TimePoint now);
    void take_reports(TimePoint now);
    void late(const Arrival& arrival);
    void take(const std::optional<AnswerPolicy::Change>& change, std::optional<TimePoint> trouble_before);
    void tick(TimePoint now);
    void finish_record(TimePoint now);
    // This attempt is over: the end of the program, or the next attempt.
    void down(const std::string& what, const std::string& cause, TimePoint now);
    void event(const std::string& name, const std::string& cause, std::chrono::system_clock::time_point time);
    TimePoint next_wake() const;
    std::string attempts() const;

    const Options& options_;
    const std::u16string password_;
    SessionLoop& loop_;
    Printer printer_;
    std::vector<Request> reads_;
    AnswerPolicy policy_;
    Reports reports_;
    std::unique_ptr<DeviceSession> session_;
    std::optional<int> status_;  // set: done

    std::optional<Record> record_;  // of the poll that waits, until written
    std::uint64_t complete_before_ = 0;  // the policy's complete polls before it
    std::chrono::sys_time<std::chrono::milliseconds> last_stamp_{};  // of the last poll
    std::chrono::system_clock::time_point last_sent_{};              // of the last poll, whole
    TimePoint newest_{};                 // when its newest frame came

    bool lost_by_misses_ = false;    // the policy lost the device for its misses, not yet told
    std::optional<Return> returned_;  // not yet told
    TimePoint note_at_ = TimePoint::max();
    long long attempts_ = 0;
    std::string last_cause_;
    std::optional<std::string> instead_;  // what came instead of answers, in this run of misses

    long long answers_ = 0, records_ = 0;
};

}  // namespace tavrix::cli
