#pragma once

#include <chrono>
#include <string>

namespace tavrix::gateway {

// One line per event on standard error. To the journal (JOURNAL_STREAM names
// stderr's device and inode) each line starts with its priority as
// sd-daemon(3) has it and no time, since the journal stamps it; to a file or
// pipe with its ISO 8601 time (UTC); to a terminal as it is.
class Log {
public:
    enum class Priority { error = 3, warning = 4, info = 6 };

    Log();  // looks at stderr once
    void error(const std::string& line) const { write(Priority::error, line); }
    void warning(const std::string& line) const { write(Priority::warning, line); }
    void info(const std::string& line) const { write(Priority::info, line); }
    void write(Priority priority, const std::string& line) const;

private:
    enum class Style { terminal, journal, timed };
    Style style_;
};

// A time as ISO 8601 in UTC with milliseconds: 2026-12-16T00:20:00.123Z.
std::string iso_time(std::chrono::system_clock::time_point time);

}  // namespace tavrix::gateway
