#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrix::text {

// The priorities of sd-daemon(3) that the programs' lines carry.
enum class Priority { error = 3, warning = 4, info = 6 };

// How each line on standard error begins: nothing on a terminal; the
// priority prefix when standard error is the journal (which stamps the time
// itself); otherwise the time (ISO 8601, UTC), so that a log file can be
// matched to what else the program wrote.
enum class LineStart { plain, journal, time };

// From JOURNAL_STREAM (the device and inode of the journal's stream) and fd 2.
LineStart line_start_of_stderr();

// Where no priority prefix shows it (a terminal, a file), whether an error
// or a warning says so in words before the message ("error: ", "warning: ").
enum class LevelWords { named, none };

// The programs' log on standard error, one write per message so that lines
// of two writers never interleave.
class Log {
public:
    explicit Log(LevelWords words = LevelWords::named) : Log(line_start_of_stderr(), words) {}
    Log(LineStart start, LevelWords words) : start_(start), words_(words) {}

    void error(std::string_view message) const { write(Priority::error, message); }
    void warning(std::string_view message) const { write(Priority::warning, message); }
    void info(std::string_view message) const { write(Priority::info, message); }
    void write(Priority priority, std::string_view message) const;

    // `message` (one or more lines) as it goes out, each line begun as the
    // log's start says.
    std::string lines(Priority priority, std::string_view message, std::chrono::system_clock::time_point now) const;

private:
    LineStart start_;
    LevelWords words_;
};

}  // namespace tavrix::text
