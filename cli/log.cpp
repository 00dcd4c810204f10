/*
 * Writes messages to standard error, each line led by what its reader lacks: the priority for the
 * journal, the time for a file or pipe, nothing on a terminal. The kind of stream is judged once,
 * at the first message, and kept for the life of the process.
 */
#include "cli/log.h"

#include "cli/record.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::cli {

LineStart line_start_of_stderr()
{
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0)
        return LineStart::plain;
    // The variable can be inherited by a process whose standard error was redirected, so its
    // device and inode must match the open descriptor; the %c refuses trailing text.
    if (const char* stream = std::getenv("JOURNAL_STREAM")) {
        unsigned long long device = 0, inode = 0;
        char end = 0;
        if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 && device == status.st_dev &&
            inode == status.st_ino)
            return LineStart::journal;
    }
    return ::isatty(STDERR_FILENO) ? LineStart::plain : LineStart::time;
}

std::string log_lines(LineStart start, Priority priority, std::string_view message,
                      std::chrono::system_clock::time_point now)
{
    const std::string begin = start == LineStart::journal ? '<' + std::to_string(static_cast<int>(priority)) + '>'
                              : start == LineStart::time  ? rfc3339_utc(now) + ' '
                                                          : std::string();
    std::string out;
    for (std::size_t at = 0; at < message.size();) {
        // Without a further newline the end is the message's size: "a\nb" and "a\nb\n" both give
        // two lines, an empty message none.
        const std::size_t end = std::min(message.find('\n', at), message.size());
        out.append(begin).append(message.substr(at, end - at)) += '\n';
        at = end + 1;
    }
    return out;
}

void say(Priority priority, std::string_view message)
{
    static const LineStart start = line_start_of_stderr();
    std::cerr << log_lines(start, priority, message, std::chrono::system_clock::now()) << std::flush;
}

}  // namespace tavrix::cli
