// tavrix-cli: one Tavrix I/O module from the shell, for scripts, checks and
// recordings. See --help.

#include "cli/device_link.h"
#include "cli/log.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/record.h"
#include "session/back_off.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <iomanip>
#include <optional>
#include <termios.h>
#include <unistd.h>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace tavrix;
using namespace tavrix::cli;

namespace {

enum Exit { success = 0, no_answer = 1, usage = 2, link_failed = 3, output_failed = 4 };

// The signal (SIGINT or SIGTERM) that asked the program to stop; 0: none.
std::atomic<int> interrupted{0};

void on_signal(int signal) { interrupted = signal; }

// The first line of standard input, without its line end; nothing when a
// signal came first. On a terminal it asks on standard error and does not
// echo, as sudo and ssh do. Throws UsageError when the input is empty.
std::optional<std::string> password_from_stdin()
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
    for (char c; !interrupted;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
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
std::optional<std::u16string> password(const Options& options)
{
    if (options.password_stdin) {
        const std::optional<std::string> text = password_from_stdin();
        return text ? std::optional(password_utf16(*text, "standard input")) : std::nullopt;
    }
    const char* variable = std::getenv("TAVRIX_PASSWORD");
    return password_utf16(variable ? variable : "", "TAVRIX_PASSWORD");
}

// The request the window sends for a single command.
Request request_of(const Command& c)
{
    switch (c.action) {
    case Action::set:
        return Request::output_switch(c.channel, c.on);
    case Action::clear:
        return c.channel < 0 ? Request::all_counters_clear() : Request::counter_clear(c.channel);
    default:
        if (c.groups.outputs)
            return Request::output_read();
        if (c.groups.inputs)
            return Request::input_read();
        return c.channel < 0 ? Request::all_counters_read() : Request::counter_read(c.channel);
    }
}

// Whether a result answers for a group (and, for one counter, that counter).
// A state frame that cannot be read answers for its group too: it is what
// came instead of the values.
bool answers(const ParseResult& result, const Groups& groups, int channel)
{
    return std::visit(overloaded{
                          [&](const OutputStates&) { return groups.outputs; },
                          [&](const InputStates&) { return groups.inputs; },
                          [&](const CounterValue& c) { return groups.counters && channel >= 0 && c.index == channel; },
                          [&](const BothCounterValues&) { return groups.counters; },
                          [](const Ignored&) { return false; },
                          [&](const ConversionFailure& f) { return f.outputs ? groups.outputs : groups.inputs; },
                      },
                      result);
}

void say_error(const std::string& message) { say(Priority::error, "tavrix-cli: " + message); }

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

std::string address(const Options& options) { return options.host + " port " + std::to_string(options.port); }

// An answer that cannot be read, as it came: quoted, control characters escaped.
std::string quoted(const ConversionFailure& failure)
{
    return '"' + escape_controls(utf8(failure.frame)) + '"';
}

// The counters a clear left at the value text they had before it, other
// than "0": those the device did not clear.
std::vector<int> kept_counters(const Command& command, const LatestState& before, const LatestState& after)
{
    std::vector<int> kept;
    for (int i = 0; i < 2; ++i) {
        if ((command.channel < 0 || command.channel == i) && before.counter[i] && after.counter[i] &&
            *before.counter[i] != u"0" && *before.counter[i] == *after.counter[i])
            kept.push_back(i);
    }
    return kept;
}

int run_once(const Options& options, DeviceLink& link)
{
    const Command& command = options.command;
    // One request and its answer; nothing when none came in time.
    auto ask = [&](const Request& request) {
        link.send(request);
        return link.await([&](const ParseResult& r) { return answers(r, command.groups, command.channel); },
                          DeviceLink::Clock::now() + options.timeout, interrupted);
    };
    Command read = command;
    read.action = Action::read;
    // A clear is checked as a set is: the counters are read before and after.
    std::optional<ParseResult> before;
    if (command.action == Action::clear && !(before = ask(request_of(read))))
        return no_answer;
    auto sent = std::chrono::system_clock::now();
    std::optional<ParseResult> answer = ask(request_of(command));
    if (answer && command.action == Action::clear) {
        sent = std::chrono::system_clock::now();
        answer = ask(request_of(read));
    }
    if (!answer) {
        if (!interrupted)
            say_error("no answer from " + address(options) + " within " + std::to_string(options.timeout.count()) +
                      " ms; a wrong password is the usual cause, as the device ignores such requests");
        return no_answer;
    }
    if (const auto* failure = std::get_if<ConversionFailure>(&*answer)) {
        say_error("cannot read the answer from " + address(options) + ": " + quoted(*failure));
        return no_answer;
    }
    Record record;
    record.time = sent;
    record.values.fold(*answer);
    Printer(options.format, Fields::of(command), options.header, std::cout).print(record);
    if (command.action == Action::set) {
        const auto& outputs = std::get<OutputStates>(*answer);
        if ((command.channel == 0 ? outputs.output0 : outputs.output1) != command.on) {
            say_error(address(options) + " reports output " + std::to_string(command.channel) + ' ' +
                      (command.on ? "off" : "on") + " after it was asked to switch it " + (command.on ? "on" : "off"));
            return no_answer;
        }
    }
    if (command.action == Action::clear) {
        LatestState earlier;
        earlier.fold(*before);
        for (const int i : kept_counters(command, earlier, record.values)) {
            say_error(address(options) + " reports counter " + std::to_string(i) + " at " +
                      escape_controls(utf8(*earlier.counter[i])) + " after it was asked to clear it, as before");
            return no_answer;
        }
    }
    return success;
}

// Sleeps until `until` or a signal, whichever comes first.
void pause_until(DeviceLink::Clock::time_point until)
{
    while (!interrupted && DeviceLink::Clock::now() < until)
        std::this_thread::sleep_for(
            std::min<DeviceLink::Clock::duration>(until - DeviceLink::Clock::now(), std::chrono::milliseconds(50)));
}

std::string seconds(std::chrono::duration<double> time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", time.count());
    return text;
}

// A recording by watch, over as many connections as it takes.
class Watch {
public:
    Watch(const Options& options, std::u16string password)
        : options_(options), password_(std::move(password)),
          printer_(options.format, Fields::of(options.command), options.header, std::cout)
    {
    }

    int run();

private:
    // Polls over one connection until the recording is done (its status) or
    // the link ends (LinkFailed).
    std::optional<int> poll(DeviceLink& link);

    const Options& options_;
    const std::u16string password_;
    Printer printer_;
    long long polls_ = 0, answered_ = 0, missed_ = 0, missed_in_a_row_ = 0, losses_ = 0;
    std::optional<std::string> unreadable_;  // the last answer that could not be read, in this run of misses
};

int Watch::run()
{
    bool down = false;  // the connection was lost, or never made, and is not made again yet
    DeviceLink::Clock::time_point lost_at = DeviceLink::Clock::now();
    int status = success;
    try {
        while (!interrupted) {
            bool made = false;
            try {
                DeviceLink link(options_.host, options_.port, password_, options_.timeout);
                if (!link.wait_until_connected(interrupted))
                    break;
                made = true;
                if (down) {
                    say(Priority::info, "tavrix-cli: connected to " + address(options_) + " again after " +
                                            seconds(DeviceLink::Clock::now() - lost_at) + " s");
                    down = false;
                }
                if (const auto done = poll(link)) {
                    status = *done;
                    break;
                }
            } catch (const LinkFailed& error) {
                if (!options_.reconnect) {
                    say_error(error.what());
                    status = link_failed;
                    break;
                }
                if (!down) {
                    losses_ += made ? 1 : 0;
                    down = true;
                    lost_at = DeviceLink::Clock::now();
                    say(Priority::warning, "tavrix-cli: " + std::string(error.what()) +
                                               "; trying again after a fifth of the time it has been away, at "
                                               "least 0.5 s, at most every " +
                                               std::to_string(options_.reconnect_max.count()) + " s");
                }
                const auto now = DeviceLink::Clock::now();
                pause_until(now + reconnect_pause(std::chrono::duration_cast<std::chrono::milliseconds>(now - lost_at),
                                                  options_.reconnect_max));
            }
        }
    } catch (const OutputFailed& error) {
        say_error(error.what());
        status = output_failed;
    }
    if (!options_.quiet) {
        std::string summary = "polls: " + std::to_string(polls_) + ", answers: " + std::to_string(answered_) +
                              ", missed: " + std::to_string(missed_);
        if (options_.reconnect)
            summary += ", connections lost: " + std::to_string(losses_);
        say(Priority::info, summary);
    }
    return status;
}

std::optional<int> Watch::poll(DeviceLink& link)
{
    const Groups& groups = options_.command.groups;
    auto next = DeviceLink::Clock::now();
    while (!interrupted && (options_.count < 0 || polls_ < options_.count)) {
        pause_until(next);
        if (interrupted)
            break;
        const auto start = DeviceLink::Clock::now();
        next = std::max(next + options_.interval, start);
        Record record;
        record.time = std::chrono::system_clock::now();
        Groups waiting = groups;
        if (groups.outputs)
            link.send(Request::output_read());
        if (groups.inputs)
            link.send(Request::input_read());
        if (groups.counters)
            link.send(Request::all_counters_read());
        // A poll waits no longer than until the next one: a device that
        // ignores the polls (a wrong password) shows at the interval's pace.
        const auto deadline = std::min(start + options_.timeout, next);
        bool complete = true;
        while (waiting.outputs || waiting.inputs || waiting.counters) {
            const auto answer =
                link.await([&](const ParseResult& r) { return answers(r, waiting, -1); }, deadline, interrupted);
            if (!answer) {
                complete = false;
                break;
            }
            const auto* failure = std::get_if<ConversionFailure>(&*answer);
            if (failure) {
                // Said once for a run of such answers; the poll counts as missed.
                if (!unreadable_)
                    say(Priority::warning,
                        "tavrix-cli: cannot read an answer from " + address(options_) + ": " + quoted(*failure));
                unreadable_ = quoted(*failure);
                complete = false;
            } else {
                record.values.fold(*answer);
                ++answered_;
            }
            const bool outputs = std::holds_alternative<OutputStates>(*answer) || (failure && failure->outputs);
            const bool inputs = std::holds_alternative<InputStates>(*answer) || (failure && !failure->outputs);
            waiting.outputs = waiting.outputs && !outputs;
            waiting.inputs = waiting.inputs && !inputs;
            waiting.counters = waiting.counters && !std::holds_alternative<BothCounterValues>(*answer);
        }
        if (interrupted)
            break;  // a poll cut short is neither printed nor counted
        ++polls_;
        missed_ += complete ? 0 : 1;
        missed_in_a_row_ = complete ? 0 : missed_in_a_row_ + 1;
        if (complete)
            unreadable_.reset();
        printer_.print(record);
        if (options_.max_missed > 0 && missed_in_a_row_ >= options_.max_missed) {
            say_error("no complete answer to " + std::to_string(missed_in_a_row_) + " polls in a row from " +
                      address(options_) +
                      (unreadable_ ? "; the last answer that came could not be read: " + *unreadable_
                                   : std::string("; a wrong password is the usual cause, as the device ignores such "
                                                 "requests")));
            return no_answer;
        }
    }
    return success;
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
        if (options.help)
            std::cout << help_text;
        else
            std::cout << "tavrix-cli " << TAVRIX_VERSION << '\n';
        return flushed(success);
    }

    // No SA_RESTART: a signal also ends a wait for the password. A signal
    // ignored from the start (a background job's SIGINT) stays ignored.
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }

    int status = success;
    try {
        const std::optional<std::u16string> secret = password(options);
        if (secret && !interrupted && options.command.action == Action::watch) {
            status = Watch(options, *secret).run();
        } else if (secret && !interrupted) {
            DeviceLink link(options.host, options.port, *secret, options.timeout);
            if (link.wait_until_connected(interrupted))
                status = run_once(options, link);
        }
        // The link has gone here: a request not yet sent never will be.
    } catch (const LinkFailed& error) {
        say_error(error.what());
        status = link_failed;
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
    if (const int signal = interrupted.load()) {
        // Ended by the signal, as the caller expects of it (status 128 + its number).
        std::cout.flush();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return 128 + signal;
    }
    return flushed(status);
}
