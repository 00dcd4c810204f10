/*
 * Turns the command line into one Options value or throws UsageError with the text to show.
 * getopt_long first takes the options out and gathers the remaining words; the first of these is
 * the host, the rest go to parse_command, which picks the action, the groups and the channel.
 * Rules that tie an option to the command are checked last, because options may stand before or
 * after the command. getopt_long keeps its state in globals, so two parses must not run at the
 * same time.
 */
#include "cli/options.h"

#include "session/answer_policy.h"

#include <charconv>
#include <getopt.h>
#include <string_view>

namespace tavrix::cli {

const char* const usage_line = "Usage: tavrix-cli [OPTIONS] HOST COMMAND [ARGS]";

// The ranges stated here are written again as literals in parse_options, and the exit statuses are
// returned elsewhere in the program, so a change to either needs the same change in this text.
// main writes it to standard output as it stands.
const char* const help_text = R"(Usage: tavrix-cli [OPTIONS] HOST COMMAND [ARGS]

Operates one Tavrix I/O module over TCP from the shell.

Commands:
  read outputs | output N | inputs | input N | counters | counter N   (N: 0 or 1)
  set output 0|1 on|off   (checked: the outputs read after the switch)
  clear counter 0 | counter 1 | counters   (checked: read before and after)
  watch [outputs] [inputs] [counters]     (none named: all three)

Options:
  -p, --port N            TCP port, 1 to 65535 (default 42280)
  --password-stdin        read the password from the first line of standard input; on
                          a terminal, ask for it without echo; empty input is a usage
                          error (otherwise the TAVRIX_PASSWORD environment variable,
                          otherwise empty); a password that is not UTF-8 is refused
                          (status 2) by the position of its first invalid byte
  -t, --timeout MS        limit for the connect and for each awaited answer,
                          1 (watch: 50) to 86400000 (default 2000)
  -i, --interval MS       watch: period of the polls, 1 to 86400000 (default 250)
  -n, --count N           watch: stop after N records (of values, not of events),
                          1 to 10^12 (default: until interrupted)
  --max-missed N          watch: N polls in a row without a complete answer, 0 to
                          10^9 (default 2; fewer than 2 count as 2; 0: never), end
                          the program (status 1), or with --reconnect, once the
                          device has answered, are a loss; a poll is missed when
                          its answer is not complete within --timeout of it, and
                          the next waits a timeout more for the late answer; ticks
                          while they wait are skipped, never missed; at the
                          defaults a silent device is lost about 6.25 s (within
                          10 s) after its last complete answer
  --reconnect             watch: a connection that cannot be made, is lost or stays
                          silent for --max-missed polls is made again, after a tenth
                          of the time the device has been away (at least 0.5 s, at
                          most --reconnect-max), and the same output goes on; a loss
                          and the return (the first complete answer) are records of
                          their own and one line each on standard error; without it
                          a lost connection ends the program with status 3
  --reconnect-max S       watch --reconnect: the longest pause between attempts,
                          1 to 86400 seconds (default 30)
  -f, --format FORMAT     text (default), csv or jsonl
  -q, --quiet             watch: no summary on standard error at the end
  --no-header             csv: no header line (to append to an earlier recording)
  -h, --help              show this text
  --version               show the version

watch records: time (when the poll went out), the values, arrived (when the
newest answer in the record came; empty or null without one); in csv also the
columns event and cause, empty in a record of values, and late. An answer that
came after its poll was missed is a record of its own with that poll's time,
marked "late":true (csv: true in the last column; text: the word late), never
a later poll's. A loss is a record
{"time":...,"event":"lost","cause":"..."} (csv: ...,lost,CAUSE; text:
event=lost cause="...") and a return {"time":...,"event":"back"}; between the
two no records of values are written.

Standard error: each line starts with its time (ISO 8601) unless it is a
terminal; with the priority (<3>, <4>, <6>) instead when it is the journal.

Exit status:
  0         success
  1         the device did not answer as asked: no answer within the time-out
            (usually a wrong password: the device ignores such requests), an
            answer this tool cannot read or one too long, after set another
            state than the one asked for, or after clear a counter read back
            neither 0 nor lower than before; watch: --max-missed polls in a
            row without a complete answer (with --reconnect, only from a
            device that has not answered since the start)
  2         usage error, or a password that is not UTF-8
  3         the connection could not be made or was lost (never with watch
            --reconnect)
  4         the output could not be written (a full disk, a closed descriptor,
            or a closed pipe while SIGPIPE is ignored, as under systemd); watch
            still prints its summary
  130, 143  stopped by SIGINT (Ctrl+C) or SIGTERM, at any point: a request not
            yet sent by then is not sent, and watch still prints its summary;
            a signal ignored when the program starts (as by a background
            job) stays ignored
  141       (in the shell) killed by SIGPIPE: the reader of a pipe went away, as
            in tavrix-cli HOST watch | head -n 1; no summary
)";

namespace {

// The whole text must be a number within low and high, both included. from_chars skips no blanks
// and takes no plus sign, so " 5" and "+5" are refused; "12x" is refused because parsing stops
// before its end, and a value too large for long long because it reports an error instead of
// wrapping. The option's name is passed only for the message.
long long number(const std::string& option, const std::string& text, long long low, long long high)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    return value;
}

// Compares the text itself instead of parsing a number, so "00" and "+1" are refused; the result
// can index the two-element arrays of outputs and counters.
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
    // words[0] is the verb. A missing subject becomes an empty string, which matches no group
    // below and so ends in the usage error.
    const std::string what = words.size() > 1 ? words[1] : "";
    // The singular forms need a channel after them. "clear output" does not count as one and sets
    // no group either, so it is refused along with unknown subjects.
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
    // Without a number the channel keeps its default; one_request.cpp takes a negative channel to
    // mean both counters.
    if (one)
        command.channel = channel(words[2]);
    // The checks above guarantee at least this many words, so a different size can only mean more,
    // and words[expected] exists. For "read counter 0 x" that is words[3], the "x".
    const std::size_t expected = one ? 3 : 2;
    if (words.size() != expected)
        throw UsageError("unexpected '" + words[expected] + "'");
    return command;
}

Command parse_command(const std::vector<std::string>& words)
{
    // Needs at least one word; parse_options makes sure of it by asking for a host and a command.
    const std::string& verb = words[0];
    if (verb == "read")
        return read_or_clear(Action::read, words);
    if (verb == "clear")
        return read_or_clear(Action::clear, words);
    if (verb == "set") {
        // The size is tested first, so the words after it are read only when they exist.
        if (words.size() != 4 || words[1] != "output" || (words[3] != "on" && words[3] != "off"))
            throw UsageError("set takes: output 0|1 on|off");
        // A group is filled in here too, because the answer to a set is picked by the command's
        // group, just as for a read.
        Command command{Action::set, {true, false, false}, channel(words[2]), words[3] == "on"};
        return command;
    }
    if (verb == "watch") {
        Command command;
        command.action = Action::watch;
        for (std::size_t i = 1; i < words.size(); ++i) {
            // The conditional yields the chosen flag itself, not a copy, as its last operand only
            // throws; the assignment below therefore changes the command. Naming a group twice has
            // no further effect.
            bool& group = words[i] == "outputs"    ? command.groups.outputs
                          : words[i] == "inputs"   ? command.groups.inputs
                          : words[i] == "counters" ? command.groups.counters
                                                   : throw UsageError("watch outputs, inputs or counters, not '" +
                                                                      words[i] + "'");
            group = true;
        }
        // Only a bare "watch" selects all three groups; "watch inputs" leaves the other two off.
        if (words.size() == 1)
            command.groups = {true, true, true};
        return command;
    }
    throw UsageError("unknown command '" + verb + "'");
}

}  // namespace

// Expects the arguments without the program's name. With help or version set, the returned Options
// may lack a host and a command, so the caller must look at these two flags first.
Options parse_options(const std::vector<std::string>& arguments)
{
    // GNU option syntax, by getopt_long: --port=N and --port N, -pN and -p N,
    // grouped short options, options anywhere, and -- before words that
    // start with a dash.
    enum Long { no_header = 256, password_stdin, version, max_missed, reconnect, reconnect_max };
    // Options without a short form have codes from 256 up, out of reach of the letters used for
    // the others, so one switch can serve both. The row of nulls ends the table for getopt_long.
    static const option long_options[] = {
        {"port", required_argument, nullptr, 'p'},     {"timeout", required_argument, nullptr, 't'},
        {"interval", required_argument, nullptr, 'i'}, {"count", required_argument, nullptr, 'n'},
        {"format", required_argument, nullptr, 'f'},   {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},           {"no-header", no_argument, nullptr, no_header},
        {"password-stdin", no_argument, nullptr, password_stdin},
        {"version", no_argument, nullptr, version},    {"max-missed", required_argument, nullptr, max_missed},
        {"reconnect", no_argument, nullptr, reconnect},
        {"reconnect-max", required_argument, nullptr, reconnect_max},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long wants char pointers that it may reorder, so argv points into these copies. They
    // must not be resized or destroyed while argv or optarg is in use.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv{const_cast<char*>("tavrix-cli")};
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    // The closing null is part of the argv convention but is not counted in argc.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    Options options;
    bool reconnect_max_given = false;
    // Silences getopt_long's own messages; errors reach the user through UsageError alone.
    opterr = 0;
    optind = 0;  // start afresh (GNU)
    // The leading colon makes a missing value come back as ':' instead of '?', which tells it from
    // an unknown option. getopt_long sets index only for a long option, so it is reset each round;
    // otherwise a later -p would be reported under the previous long name.
    for (int index = -1, c; (c = ::getopt_long(argc, argv.data(), ":p:t:i:n:f:qh", long_options, &index)) != -1;
         index = -1) {
        // The option's name for error messages. On an error c is only the marker, and the
        // offending letter is in optopt.
        const std::string name = index >= 0 ? std::string("--") + long_options[index].name
                                            : std::string("-") + static_cast<char>(c == '?' || c == ':' ? optopt : c);
        switch (c) {
        // The range is checked before the cast, so no value is cut down to 16 bits: 65536 is
        // refused, not turned into 0.
        case 'p': options.port = static_cast<std::uint16_t>(number(name, optarg, 1, 65535)); break;
        case 't': options.timeout = std::chrono::milliseconds(number(name, optarg, 1, 86400000)); break;
        case 'i': options.interval = std::chrono::milliseconds(number(name, optarg, 1, 86400000)); break;
        case 'n': options.count = number(name, optarg, 1, 1000000000000); break;
        case 'f':
            if (std::string_view(optarg) == "text")
                options.format = Format::text;
            else if (std::string_view(optarg) == "csv")
                options.format = Format::csv;
            else if (std::string_view(optarg) == "jsonl")
                options.format = Format::jsonl;
            else
                throw UsageError(std::string("the format is text, csv or jsonl, not '") + optarg + "'");
            break;
        case 'q': options.quiet = true; break;
        case 'h': options.help = true; break;
        case no_header: options.header = false; break;
        case password_stdin: options.password_stdin = true; break;
        case version: options.version = true; break;
        case max_missed: options.max_missed = number(name, optarg, 0, 1000000000); break;
        case reconnect: options.reconnect = true; break;
        case reconnect_max:
            // Noted separately, since a given value may equal the default; the check waits until
            // after the loop because --reconnect may come later on the line.
            reconnect_max_given = true;
            options.reconnect_max = std::chrono::seconds(number(name, optarg, 1, 86400)); break;
        case ':':
            throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        default:
            // An unknown letter is left in optopt, so "-qx" is reported as "-x". For an unknown
            // long option optopt is 0, and the word is shown as typed.
            throw UsageError("unknown option '" + (optopt ? name : std::string(argv[optind - 1])) + "'");
        }
    }
    // By now getopt_long has moved the words that are not options to the end, starting at optind:
    // "HOST -p 5 read inputs" leaves HOST, read, inputs. The last element of argv is the closing
    // null and is left out.
    const std::vector<std::string> words(argv.begin() + optind, argv.end() - 1);
    // Comes before the checks for host and command so that --help works alone; a bad option on the
    // same line has still thrown in the loop above.
    if (options.help || options.version)
        return options;
    if (words.size() < 2)
        throw UsageError(words.empty() ? "no host given" : "no command given");
    options.host = words[0];
    // An empty word still counts as a word, as from a quoted shell variable that is unset, so the
    // size check does not catch it.
    if (options.host.empty())
        throw UsageError("the host is empty");
    options.command = parse_command({words.begin() + 1, words.end()});
    if (options.reconnect && options.command.action != Action::watch)
        throw UsageError("--reconnect is for watch");
    if (reconnect_max_given && !options.reconnect)
        throw UsageError("--reconnect-max is for watch --reconnect");
    // The loop accepts any time-out from 1 ms, as the command is not yet known there. "-t 20 read
    // inputs" passes, while "-t 20 watch" is refused here.
    if (options.command.action == Action::watch && options.timeout < shortest_answer_timeout)
        throw UsageError("--timeout takes at least " + std::to_string(shortest_answer_timeout.count()) +
                         " ms for watch, which judges each poll by it");
    return options;
}

}  // namespace tavrix::cli
