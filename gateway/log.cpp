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
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
        text = stamp;
    }
    if (style_ != Style::journal && priority != Priority::info)
        text += priority == Priority::error ? "error: " : "warning: ";
    text += line;
    text += '\n';
    // One write per line, so that lines never interleave.
    [[maybe_unused]] const ssize_t written = ::write(2, text.data(), text.size());
}

}  // namespace tavrix::gateway
