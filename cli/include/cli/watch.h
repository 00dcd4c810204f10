#pragma once

#include "cli/options.h"
#include "cli/record.h"
#include "cli/reports.h"
#include "cli/session_loop.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::cli {

// A recording by watch, over as many connections as it takes. Each tick of
// the schedule (monotonic; a late wake-up moves it on from now) polls once;
// its record holds the newest frame of each kind that came after the tick,
// and is written once all kinds came or at the next tick. With --reconnect a
// loss (the connection ended, or --max-missed polls without a complete
// answer) is one "lost" record and a return (the first complete answer
// after it) one "back" record, however many attempts it took.
class Watch {
public:
    Watch(const Options& options, std::u16string password, SessionLoop& loop);
    // The exit status; after a signal, 0 (the loop has the signal).
    int run();

private:
    void connect(TimePoint now);
    void take_reports(TimePoint now);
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
    Reports reports_;
    std::unique_ptr<DeviceSession> session_;
    std::optional<int> status_;  // set: done

    TimePoint next_tick_ = TimePoint::max();
    std::optional<Record> record_;  // of the last tick, until written
    TimePoint record_due_{};
    TimePoint newest_{};       // when its newest frame came
    Groups waiting_;           // the groups it still lacks
    bool record_skipped_ = false;     // its tick sent nothing
    bool record_unreadable_ = false;  // an answer to it came unreadable

    bool answered_ever_ = false;
    bool trying_ = false;  // attempts after a failure, until the first complete answer
    bool lost_ = false;    // trying, after the device had answered
    TimePoint outage_since_{}, retry_at_ = TimePoint::max(), note_at_ = TimePoint::max();
    long long attempts_ = 0;
    std::string last_cause_;
    std::optional<std::string> instead_;  // what came instead of answers, in this run of misses

    long long polls_ = 0, answers_ = 0, missed_ = 0, missed_in_a_row_ = 0, losses_ = 0, records_ = 0;
};

}  // namespace tavrix::cli
