#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrix::cli {

// The priorities of sd-daemon(3) that tavrix-cli's lines carry.
enum class Priority { error = 3, warning = 4, info = 6 };

// How each line on standard error begins: nothing on a terminal; the
// priority prefix when standard error is the journal (which stamps the time
// itself); otherwise the time, so that a log file can be matched to records.
enum class LineStart { plain, journal, time };

// From JOURNAL_STREAM (the device and inode of the journal's stream) and fd 2.
LineStart line_start_of_stderr();

// `message` (one or more lines) with each line begun as `start` says.
std::string log_lines(LineStart start, Priority priority, std::string_view message,
                      std::chrono::system_clock::time_point now);

// Writes `message` to standard error, each line begun as standard error wants.
void say(Priority priority, std::string_view message);

// One line of the program's own, at a priority.
inline void say_error(const std::string& message) { say(Priority::error, "tavrix-cli: " + message); }
inline void say_warning(const std::string& message) { say(Priority::warning, "tavrix-cli: " + message); }
inline void say_info(const std::string& message) { say(Priority::info, "tavrix-cli: " + message); }

}  // namespace tavrix::cli
