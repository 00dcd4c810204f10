// tavrix-device-sim: a simulated Tavrix I/O module on TCP, for trying the
// client by hand. Prints a line for every connection and request.

#include "device/device_server.h"
#include "device/log_limiter.h"
#include "net/net_error.h"
#include "net/write_whole.h"
#include "text/iso_time.h"
#include "text/secret_file.h"
#include "text/utf8.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <getopt.h>
#include <malloc.h>
#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The limits in this text are repeated by hand as the bounds given to number() in
// parse_arguments(), such as 1 to 100000 for --max-clients; change both together.
constexpr const char* usage = R"(Usage: tavrix-device-sim [OPTIONS]

A simulated Tavrix I/O module: two outputs, two inputs and two counters that
count the rising edges of their inputs, served over TCP with the ASCII
command protocol.

Options:
  -p, --port N          TCP port to listen on, 0 to 65535 (default 42280; 0: any
                        free port, printed in the first line)
  -b, --bind ADDR       IPv4 address to listen on (default 127.0.0.1)
  --password-file FILE  read the device password from the first line of FILE
  --password PW         device password; other users of the machine can read it
                        in the process list, so prefer --password-file or the
                        TAVRIX_PASSWORD environment variable (default: empty);
                        not together with either
  --wiggle MS           toggle input 0 every MS milliseconds and input 1 every
                        3*MS, 0 to 86400000 (default 0: never)
  --max-clients N       serve at most N clients at once, 1 to 100000 (default 64)
  --idle-timeout S      close a client that neither sends nor takes anything for
                        S seconds, 0 to 86400 (default 300; 0: never)
  -h, --help            show this text
  --version             show the version

A password may hold only ASCII characters: no client can send others.

Commands on standard input:
  in 0 on | in 0 off | in 0 toggle     set input 0 (likewise input 1)
  status                               show outputs, inputs and counters
  help                                 list the commands
  quit                                 stop the device
Ctrl+C stops it too.
)";

// Raised by on_signal() and by the quit command; main()'s loop and the wiggler thread look at it
// between short waits. It is atomic because threads and a signal handler share it.
std::atomic<bool> stop_requested{false};
// say() is called here and also handed to the server as its logger; the lock keeps lines from
// different threads whole.
std::mutex output_mutex;

void say(const std::string& line)
{
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

// A line of the program's own log, with its time as the server's lines have it.
void log_line(const std::string& text)
{
    say(tavrix::text::iso_time(std::chrono::system_clock::now()) + ' ' + text);
}

// Only sets the flag, as little else is allowed in a signal handler. A poll() in main() that the
// signal interrupts returns -1, and the loop then sees the flag.
void on_signal(int) { stop_requested = true; }

// A command line that can't be carried out; the message names the argument
// and says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// from_chars takes no leading space or sign and reports overflow, and comparing `stop` with `end`
// refuses trailing text. So "80x", "-1", an empty text and a number of 30 digits fail just as one
// outside `low` to `high` does; both bounds are allowed.
unsigned long number(const std::string& option, const char* text, unsigned long low, unsigned long high)
{
    unsigned long value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value < low || value > high)
        throw UsageError(option + ": a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                         " is wanted, not '" + text + "'");
    return value;
}

// The characters of `password` that no client can send: each of them as
// it stands (UTF-8), or as a byte value when it is not UTF-8.
std::string unsendable(const std::string& password)
{
    // For "pä" in UTF-8 the result is 'ä' in quotes; a lone E4 byte gives "byte 0xE4". An empty
    // result means that the password can be sent.
    std::string found;
    for (std::size_t i = 0; i < password.size();) {
        const auto byte = static_cast<unsigned char>(password[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = tavrix::text::utf8_length_at(password, i);
        if (!found.empty())
            found += ", ";
        if (length > 0) {
            found += '\'';
            found.append(password, i, length);
            found += '\'';
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", byte);
            found += "byte ";
            found += hex;
            // Steps over the one byte that begins no valid sequence; a length of 0 would keep the
            // loop on it for good.
            length = 1;
        }
        i += length;
    }
    return found;
}

struct Arguments {
    tavrix::device::ServerOptions server;
    unsigned long wiggle_ms = 0;
    std::vector<std::string> warnings;  // said once the arguments are found usable
    bool help = false;
    bool version = false;
};

Arguments parse_arguments(int argc, char** argv)
{
    // Values from 256 up can't collide with the short options' letters or with the ':' and '?'
    // that getopt_long returns.
    enum Long { password = 256, password_file, wiggle, max_clients, idle_timeout, version };
    static const option long_options[] = {
        {"port", required_argument, nullptr, 'p'},
        {"bind", required_argument, nullptr, 'b'},
        {"password", required_argument, nullptr, password},
        {"password-file", required_argument, nullptr, password_file},
        {"wiggle", required_argument, nullptr, wiggle},
        {"max-clients", required_argument, nullptr, max_clients},
        {"idle-timeout", required_argument, nullptr, idle_timeout},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version},
        {nullptr, 0, nullptr, 0},
    };
    Arguments arguments;
    arguments.server.port = 42280;
    bool password_given = false, file_given = false;
    // Keeps getopt_long from printing messages of its own; the UsageErrors below word them.
    opterr = 0;
    // In glibc 0, unlike 1, also resets the scanner's inner state, so that a further call would
    // start afresh.
    optind = 0;
    // The leading ':' among the short options makes a missing value come back as ':' instead of
    // '?'. getopt_long sets index for long options only, so it goes back to -1 after each round;
    // otherwise a short option after a long one would be reported under the long one's name.
    for (int index = -1, c; (c = ::getopt_long(argc, argv, ":p:b:h", long_options, &index)) != -1; index = -1) {
        const std::string name = index >= 0 ? std::string("--") + long_options[index].name
                                            : std::string("-") + static_cast<char>(c == '?' || c == ':' ? optopt : c);
        switch (c) {
        case 'p': arguments.server.port = static_cast<std::uint16_t>(number(name, optarg, 0, 65535)); break;
        case 'b': {
            // start() parses the address again, but a bad one caught here is a usage error with
            // exit status 2 and not a failed start with 1.
            in_addr address{};
            if (::inet_pton(AF_INET, optarg, &address) != 1)
                throw UsageError(name + ": an IPv4 address such as 127.0.0.1 or 0.0.0.0 is wanted, not '" +
                                 optarg + "'");
            arguments.server.bind_address = optarg;
            break;
        }
        case password:
            arguments.server.password = optarg;
            password_given = true;
            break;
        case password_file: {
            const tavrix::text::SecretFile file = tavrix::text::read_secret_file(optarg);
            if (!file.line)
                throw UsageError(name + ": cannot read a password from the first line of '" + optarg +
                                 "': " + file.error);
            if (!file.warning.empty())
                arguments.warnings.push_back(name + ": " + optarg + ": " + file.warning);
            arguments.server.password = *file.line;
            file_given = true;
            break;
        }
        case wiggle: arguments.wiggle_ms = number(name, optarg, 0, 86400000); break;
        case max_clients: arguments.server.max_clients = number(name, optarg, 1, 100000); break;
        case idle_timeout:
            arguments.server.idle_timeout = std::chrono::seconds(number(name, optarg, 0, 86400));
            break;
        case 'h': arguments.help = true; break;
        case version: arguments.version = true; break;
        // A value can be missing only at the end of the command line, so the argument just passed
        // is the one that wanted it.
        case ':': throw UsageError(std::string(argv[optind - 1]) + ": a value is wanted after it");
        default:
            // For an unknown long option optopt is 0 and `name` holds nothing useful, so the
            // argument just scanned is quoted instead.
            throw UsageError((optopt ? name : std::string(argv[optind - 1])) + ": no such option");
        }
    }
    // getopt_long moves what is not an option to the end, so anything left from optind on was not
    // asked for.
    if (optind < argc)
        throw UsageError(std::string(argv[optind]) + ": unexpected argument");
    const char* variable = std::getenv("TAVRIX_PASSWORD");
    // A variable that is set but empty counts as given, because only the pointer is tested.
    // Together with --password it is refused; with --password-file it is passed over, and the
    // file's password stands.
    if (password_given && (file_given || variable))
        throw UsageError(std::string("--password: give the password one way only, not together with ") +
                         (file_given ? "--password-file" : "TAVRIX_PASSWORD"));
    if (!password_given && !file_given && variable)
        arguments.server.password = variable;
    // Runs once the source is settled, so one check serves all three and the message names the one
    // used. With no source the password is empty and passes.
    if (const std::string bad = unsendable(arguments.server.password); !bad.empty())
        throw UsageError(std::string(password_given ? "--password" : file_given ? "--password-file" : "TAVRIX_PASSWORD") +
                         ": the password holds characters no client can send (only ASCII can be sent): " + bad);
    return arguments;
}

// Reads up to three words and ignores the rest, and a blank line does nothing. The channel is
// compared as text, so "in 00 on" is an unknown command.
void run_command(const std::string& line, tavrix::device::DeviceServer& server)
{
    std::istringstream words(line);
    std::string verb, channel, value;
    words >> verb >> channel >> value;
    auto& state = server.state();
    if (verb.empty())
        return;
    if (verb == "quit" || verb == "exit") {
        stop_requested = true;
    } else if (verb == "status") {
        say(state.describe());
    } else if (verb == "help") {
        say("commands: in 0|1 on|off|toggle, status, help, quit");
    } else if (verb == "in" && (channel == "0" || channel == "1") &&
               (value == "on" || value == "off" || value == "toggle")) {
        const int index = channel == "1" ? 1 : 0;
        if (value == "toggle")
            state.toggle_input(index);
        else
            state.set_input(index, value == "on");
        // Read back after the change; with --wiggle running it can already show a later toggle as
        // well.
        say(state.describe());
    } else {
        say("unknown command; try: in 0 on, in 1 off, status, help, quit");
    }
}

}  // namespace

// Returns 2 for a command line that can't be used, and 1 when the help text can't be written or
// the server can't start.
int main(int argc, char** argv)
{
    Arguments arguments;
    try {
        arguments = parse_arguments(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "tavrix-device-sim: " << error.what() << "\n(tavrix-device-sim --help tells more)\n";
        return 2;
    }
    // Reached only once the whole command line has been accepted, so --help beside a bad option
    // still ends with status 2. --help wins over --version.
    if (arguments.help || arguments.version) {
        const std::string text = arguments.help ? usage : std::string("tavrix-device-sim ") + TAVRIX_VERSION + '\n';
        if (tavrix::net::write_whole(STDOUT_FILENO, text))
            return 0;
        std::cerr << "tavrix-device-sim: cannot write the output: " << tavrix::net::system_error_text(errno) << '\n';
        return 1;
    }
    for (const std::string& warning : arguments.warnings)
        std::cerr << "tavrix-device-sim: warning: " << warning << '\n';
    const tavrix::device::ServerOptions& options = arguments.server;
    const unsigned long wiggle_ms = arguments.wiggle_ms;

    // Set before the server starts: a Ctrl+C during the start only raises the flag, and the
    // command loop below is then not entered.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A client's large output buffer comes from the system and goes back to
    // it when freed: without a fixed threshold glibc raises it after the
    // first such free, and later ones stay in the heap after their clients left.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    tavrix::device::DeviceServer server(options);
    // Comes before start(), so that the loop has its logger before its thread runs.
    server.set_logger(say);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "tavrix-device-sim: " << e.what() << "\n";
        return 1;
    }
    // port() gives the port really bound, which with --port 0 is the only way to learn it.
    log_line("Tavrix device simulator listening on " + options.bind_address + ":" + std::to_string(server.port()) +
             (options.password.empty() ? " (no password)" : " (password set)") + "; type help for commands");

    std::thread wiggler;
    if (wiggle_ms > 0) {
        wiggler = std::thread([&server, wiggle_ms] {
            unsigned long tick = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_requested) {
                // Each deadline builds on the last one and not on the present time, so delays do
                // not add up: with 100 the toggles are due 100, 200 and 300 ms after the start.
                next += std::chrono::milliseconds(wiggle_ms);
                // Short naps, so that a stop is not kept waiting for a long period.
                while (!stop_requested && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        next - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
                // A stop during the wait must not cause one more toggle.
                if (stop_requested)
                    break;
                ++tick;
                server.state().toggle_input(0);
                // With --wiggle 1000, input 0 changes at 1, 2 and 3 s, and input 1 for the first
                // time at 3 s.
                if (tick % 3 == 0)
                    server.state().toggle_input(1);
            }
        });
    }

    // Standard input may be closed (started in the background): then the
    // device runs until it is stopped by a signal.
    bool input_open = true;
    std::string pending;
    while (!stop_requested && !server.failure()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // A timeout or an interrupted poll() leads back to the loop's condition, so a stop or a
        // failure is noticed within about 200 ms. Once input is closed, the poll() without
        // descriptors serves as the pause that keeps the loop from spinning.
        if (!input_open || ::poll(&p, 1, 200) <= 0) {
            if (!input_open)
                ::poll(nullptr, 0, 200);
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input_open = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read need not end where a line does: "in 0 o" followed by "n" and a newline runs "in 0
        // on" once. An unfinished rest waits in `pending` for more.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            run_command(pending.substr(0, end), server);
            pending.erase(0, end + 1);
        }
        // No newline is left in `pending` by now, so this limits the memory that one endless line
        // can take.
        if (pending.size() > 4096)
            pending.clear();
    }
    server.stop();
    if (wiggler.joinable())
        wiggler.join();
    // stop() does not clear the failure text, so it can still be reported here.
    if (const auto failure = server.failure()) {
        std::cerr << "tavrix-device-sim: the device stopped serving: " << *failure << '\n';
        return 1;
    }
    log_line("Tavrix device simulator stopped");
    return 0;
}
