// tavrix-cli: one Tavrix I/O module from the shell, for scripts, checks and
// recordings. See --help.

#include "cli/answers.h"
#include "cli/log.h"
#include "cli/one_request.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/session_loop.h"
#include "cli/watch.h"
#include "net/net_error.h"
#include "net/write_whole.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace tavrix;
using namespace tavrix::cli;

namespace {

// The first line of standard input, without its line end; nothing when a
// signal came first. On a terminal it asks on standard error and does not
// echo, as sudo and ssh do. Throws UsageError when the input is empty.
std::optional<std::string> password_from_stdin(SessionLoop& loop)
{
    termios before{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        // Echo off before the prompt, so that nothing typed after it shows.
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << "Password: " << std::flush;
    }
    std::string text;
    bool ended = false, any = false;
    for (char c; !loop.signal();) {
        if (!loop.wait(nullptr, TimePoint::max(), STDIN_FILENO))
            continue;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0 || c == '\n') {
            ended = true;
            any = any || n > 0;
            break;
        }
        any = true;
        text += c;
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
        std::cerr << '\n';
    }
    if (!ended)
        return std::nullopt;
    if (!any)
        throw UsageError("--password-stdin: standard input is empty; give the password on its first line");
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// The password as UTF-16 text; nothing when a signal came first.
std::optional<std::u16string> password(const Options& options, SessionLoop& loop)
{
    if (options.password_stdin) {
        const std::optional<std::string> text = password_from_stdin(loop);
        return text ? std::optional(password_utf16(*text, "standard input")) : std::nullopt;
    }
    const char* variable = std::getenv("TAVRIX_PASSWORD");
    return password_utf16(variable ? variable : "", "TAVRIX_PASSWORD");
}

// The status to end with once standard output has been flushed: a failed
// last write is no success.
int flushed(int status)
{
    errno = 0;
    std::cout.flush();
    if (std::cout)
        return status;
    say_error(std::string("cannot write the output: ") + (errno != 0 ? std::strerror(errno) : "the stream failed"));
    return output_failed;
}

void say_usage_error(const UsageError& error)
{
    say(Priority::error,
        "tavrix-cli: " + std::string(error.what()) + '\n' + usage_line + "\n(tavrix-cli --help tells more)");
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        say_usage_error(error);
        return usage;
    }
    if (options.help || options.version) {
        const std::string text = options.help ? help_text : std::string("tavrix-cli ") + TAVRIX_VERSION + '\n';
        if (net::write_whole(STDOUT_FILENO, text))
            return success;
        say_error("cannot write the output: " + net::system_error_text(errno));
        return output_failed;
    }

    int status = success;
    SessionLoop loop;
    try {
        const std::optional<std::u16string> secret = password(options, loop);
        if (secret && !loop.signal())
            status = options.command.action == Action::watch ? Watch(options, *secret, loop).run()
                                                             : run_one_request(options, *secret, loop);
        // The session has ended here: a request not yet sent never will be.
    } catch (const OutputFailed& error) {
        say_error(error.what());
        status = output_failed;
    } catch (const PasswordError& error) {
        say_error(error.what());
        status = usage;
    } catch (const UsageError& error) {
        say_usage_error(error);
        status = usage;
    }
    if (loop.signal()) {
        std::cout.flush();
        loop.end_by_signal();
    }
    return flushed(status);
}
