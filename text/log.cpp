/*
 * Decides once how lines on standard error begin, then turns each message into complete lines and
 * writes them out.
 */
#include "text/log.h"

#include "text/iso_time.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::text {

LineStart line_start_of_stderr()
{
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0)
        return LineStart::plain;
    // The variable is inherited even by a program whose standard error was redirected, so its
    // numbers must match the open descriptor.
    if (const char* stream = std::getenv("JOURNAL_STREAM")) {
        unsigned long long device = 0, inode = 0;
        char end = 0;
        // The %c catches trailing text: "8:12x" gives 3 conversions and is not accepted.
        if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 && device == status.st_dev &&
            inode == status.st_ino)
            return LineStart::journal;
    }
    return ::isatty(STDERR_FILENO) ? LineStart::plain : LineStart::time;
}

std::string Log::lines(Priority priority, std::string_view message, std::chrono::system_clock::time_point now) const
{
    const std::string begin = start_ == LineStart::journal ? '<' + std::to_string(static_cast<int>(priority)) + '>'
                              : start_ == LineStart::time  ? iso_time(now) + ' '
                                                           : std::string();
    std::string level;
    if (words_ == LevelWords::named && start_ != LineStart::journal && priority != Priority::info)
        level = priority == Priority::error ? "error: " : "warning: ";
    std::string out;
    // The test for 0 gives an empty message its one line. A newline at the end adds none: "a\nb\n"
    // gives two lines.
    for (std::size_t at = 0; at < message.size() || at == 0;) {
        const std::size_t end = std::min(message.find('\n', at), message.size());
        // Only the first line names the level; each gets the time or priority.
        out.append(begin).append(at == 0 ? level : std::string()).append(message.substr(at, end - at)) += '\n';
        at = end + 1;
    }
    return out;
}

void Log::write(Priority priority, std::string_view message) const
{
    const std::string text = lines(priority, message, std::chrono::system_clock::now());
    // A write may take only part of the text; the loop goes on from there.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a log that cannot be written is no reason to stop
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tavrix::text
