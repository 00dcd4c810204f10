/*
 * Writes log lines to standard error in one of three styles, picked once when a Log is built. The
 * journal gets a priority prefix, a terminal the bare line, and anything else a UTC time in front.
 */
#include "gateway/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::gateway {
namespace {

bool stderr_is_journal()
{
    // The variable is inherited even by a process whose standard error was redirected, so its
    // device and inode are compared with those of descriptor 2.
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (!stream || ::fstat(2, &status) != 0)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    return device == status.st_dev && inode == status.st_ino;
}

}  // namespace

std::string iso_time(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // The part below a second: 1500 ms since the epoch gives 500, and the stamp
    // 1970-01-01T00:00:01.500Z.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(stamp, length) + fraction;
}

Log::Log()
    : style_(stderr_is_journal() ? Style::journal : ::isatty(2) ? Style::terminal : Style::timed)
{
}

void Log::write(Priority priority, const std::string& line) const
{
    std::string text;
    if (style_ == Style::journal) {
        text = '<' + std::to_string(static_cast<int>(priority)) + '>';
    } else if (style_ == Style::timed) {
        text = iso_time(std::chrono::system_clock::now()) + ' ';
    }
    // The journal already has the priority from the prefix, so only the other styles spell it out.
    if (style_ != Style::journal && priority != Priority::info)
        text += priority == Priority::error ? "error: " : "warning: ";
    text += line;
    text += '\n';
    // One write per line, so that lines never interleave.
    [[maybe_unused]] const ssize_t written = ::write(2, text.data(), text.size());
}

}  // namespace tavrix::gateway
