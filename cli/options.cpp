#include "cli/options.h"

#include <charconv>

namespace tavrix::cli {

const char* const usage_line = "Usage: tavrix-cli [OPTIONS] HOST COMMAND [ARGS]";

const char* const help_text = R"(Usage: tavrix-cli [OPTIONS] HOST COMMAND [ARGS]

Operates one Tavrix I/O module over TCP from the shell.

Commands:
  read outputs | output N | inputs | input N | counters | counter N   (N: 0 or 1)
  set output 0|1 on|off
  clear counter 0 | counter 1 | counters
  watch [outputs] [inputs] [counters]     (none named: all three)

Options:
  -p, --port N            TCP port (default 42280)
  --password-stdin        read the password from the first line of standard input; on
                          a terminal, ask for it without echo; empty input is a usage
                          error (otherwise the TAVRIX_PASSWORD environment variable,
                          otherwise empty)
  -t, --timeout MS        limit for the connect and for each awaited answer (default 2000)
  -i, --interval MS       watch: period of the polls (default 250)
  -n, --count N           watch: stop after N polls (default: until interrupted)
  -f, --format FORMAT     text (default), csv or jsonl
  -q, --quiet             watch: no summary on standard error at the end
  --no-header             csv: no header line (to append to an earlier recording)
  -h, --help              show this text
  --version               show the version

Exit status: 0 success; 1 no matching answer within the time-out (usually a
wrong password: the device ignores such requests); 2 usage error; 3 the
connection failed or was lost; 4 the output could not be written (a full
disk, a closed pipe or descriptor); 130 or 143 stopped by SIGINT (Ctrl+C) or
SIGTERM, at any point: a request not yet sent by then is not sent, and watch
still prints its summary. A signal ignored when the program starts (as by a
background job) stays ignored.
)";

namespace {

long long number(const std::string& option, const std::string& text, long long low, long long high)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    return value;
}

int channel(const std::string& text)
{
    if (text == "0" || text == "1")
        return text[0] - '0';
    throw UsageError("a channel is 0 or 1, not '" + text + "'");
}

// read/clear: "outputs", "inputs", "counter N", "counters".
Command read_or_clear(Action action, const std::vector<std::string>& words)
{
    Command command;
    command.action = action;
    const std::string what = words.size() > 1 ? words[1] : "";
    const bool one = what == "counter" || (action == Action::read && (what == "output" || what == "input"));
    if (action == Action::read && (what == "outputs" || what == "output"))
        command.groups.outputs = true;
    else if (action == Action::read && (what == "inputs" || what == "input"))
        command.groups.inputs = true;
    else if (what == "counters" || what == "counter")
        command.groups.counters = true;
    if ((!command.groups.outputs && !command.groups.inputs && !command.groups.counters) || (one && words.size() < 3))
        throw UsageError(action == Action::read
                             ? "read what? outputs, output N, inputs, input N, counters or counter N (N: 0 or 1)"
                             : "clear what? counters or counter N (N: 0 or 1)");
    if (one)
        command.channel = channel(words[2]);
    const std::size_t expected = one ? 3 : 2;
    if (words.size() != expected)
        throw UsageError("unexpected '" + words[expected] + "'");
    return command;
}

Command parse_command(const std::vector<std::string>& words)
{
    const std::string& verb = words[0];
    if (verb == "read")
        return read_or_clear(Action::read, words);
    if (verb == "clear")
        return read_or_clear(Action::clear, words);
    if (verb == "set") {
        if (words.size() != 4 || words[1] != "output" || (words[3] != "on" && words[3] != "off"))
            throw UsageError("set takes: output 0|1 on|off");
        Command command{Action::set, {true, false, false}, channel(words[2]), words[3] == "on"};
        return command;
    }
    if (verb == "watch") {
        Command command;
        command.action = Action::watch;
        for (std::size_t i = 1; i < words.size(); ++i) {
            bool& group = words[i] == "outputs"    ? command.groups.outputs
                          : words[i] == "inputs"   ? command.groups.inputs
                          : words[i] == "counters" ? command.groups.counters
                                                   : throw UsageError("watch outputs, inputs or counters, not '" +
                                                                      words[i] + "'");
            group = true;
        }
        if (words.size() == 1)
            command.groups = {true, true, true};
        return command;
    }
    throw UsageError("unknown command '" + verb + "'");
}

}  // namespace

Options parse_options(const std::vector<std::string>& arguments)
{
    Options options;
    std::vector<std::string> words;
    bool only_words = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (only_words || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);
            continue;
        }
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw UsageError(argument + " needs a value");
            return arguments[++i];
        };
        if (argument == "--")
            only_words = true;
        else if (argument == "-h" || argument == "--help")
            options.help = true;
        else if (argument == "--version")
            options.version = true;
        else if (argument == "-p" || argument == "--port")
            options.port = static_cast<std::uint16_t>(number(argument, value(), 1, 65535));
        else if (argument == "-q" || argument == "--quiet")
            options.quiet = true;
        else if (argument == "--no-header")
            options.header = false;
        else if (argument == "--password-stdin")
            options.password_stdin = true;
        else if (argument == "-t" || argument == "--timeout")
            options.timeout = std::chrono::milliseconds(number(argument, value(), 1, 86400000));
        else if (argument == "-i" || argument == "--interval")
            options.interval = std::chrono::milliseconds(number(argument, value(), 1, 86400000));
        else if (argument == "-n" || argument == "--count")
            options.count = number(argument, value(), 1, 1000000000000);
        else if (argument == "-f" || argument == "--format") {
            const std::string& format = value();
            if (format == "text")
                options.format = Format::text;
            else if (format == "csv")
                options.format = Format::csv;
            else if (format == "jsonl")
                options.format = Format::jsonl;
            else
                throw UsageError("the format is text, csv or jsonl, not '" + format + "'");
        } else {
            throw UsageError("unknown option '" + argument + "'");
        }
    }
    if (options.help || options.version)
        return options;
    if (words.size() < 2)
        throw UsageError(words.empty() ? "no host given" : "no command given");
    options.host = words[0];
    if (options.host.empty())
        throw UsageError("the host is empty");
    options.command = parse_command({words.begin() + 1, words.end()});
    return options;
}

}  // namespace tavrix::cli
