// tavrix-device-sim: a simulated Tavrix I/O module on TCP, for trying the
// client by hand. Prints a line for every connection and request.

#include "device/device_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* usage = R"(Usage: tavrix-device-sim [options]

A simulated Tavrix I/O module: two outputs, two inputs and two counters that
count the rising edges of their inputs, served over TCP with the ASCII
command protocol.

Options:
  --port N        TCP port to listen on (default 42280)
  --bind ADDR     IPv4 address to listen on (default 127.0.0.1)
  --password-file FILE
                  read the device password from the first line of FILE
  --password PW   device password; other users of the machine can read it
                  in the process list, so prefer --password-file or the
                  TAVRIX_PASSWORD environment variable (default: empty)
  --wiggle MS     toggle input 0 every MS milliseconds and input 1 every 3*MS
  --max-clients N serve at most N clients at once (default 64); one more is
                  closed at once
  --help          show this text
  --version       show the version

Commands on standard input:
  in 0 on | in 0 off | in 0 toggle     set input 0 (likewise input 1)
  status                               show outputs, inputs and counters
  help                                 list the commands
  quit                                 stop the device
Ctrl+C stops it too.
)";

std::atomic<bool> stop_requested{false};
std::mutex output_mutex;

void say(const std::string& line)
{
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

void on_signal(int) { stop_requested = true; }

bool parse_number(const std::string& text, unsigned long max, unsigned long& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        return false;
    out = std::stoul(text);
    return out <= max;
}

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
        say(state.describe());
    } else {
        say("unknown command; try: in 0 on, in 1 off, status, help, quit");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    tavrix::device::ServerOptions options;
    options.port = 42280;
    unsigned long wiggle_ms = 0;
    bool password_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        unsigned long number = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "tavrix-device-sim " << TAVRIX_VERSION << '\n';
            return 0;
        } else if (arg == "--port" && has_value && parse_number(argv[i + 1], 65535, number)) {
            options.port = static_cast<std::uint16_t>(number);
            ++i;
        } else if (arg == "--bind" && has_value) {
            options.bind_address = argv[++i];
        } else if (arg == "--password" && has_value) {
            options.password = argv[++i];
            password_given = true;
        } else if (arg == "--password-file" && has_value) {
            std::ifstream file(argv[++i]);
            if (!file || !std::getline(file, options.password)) {
                std::cerr << "tavrix-device-sim: cannot read a password from " << argv[i] << "\n";
                return 2;
            }
            if (!options.password.empty() && options.password.back() == '\r')
                options.password.pop_back();
            password_given = true;
        } else if (arg == "--max-clients" && has_value && parse_number(argv[i + 1], 100000, number) && number > 0) {
            options.max_clients = number;
            ++i;
        } else if (arg == "--wiggle" && has_value && parse_number(argv[i + 1], 86400000, number)) {
            wiggle_ms = number;
            ++i;
        } else {
            std::cerr << "tavrix-device-sim: bad argument: " << arg << "\n\n" << usage;
            return 2;
        }
    }

    if (const char* variable = std::getenv("TAVRIX_PASSWORD"); variable && !password_given)
        options.password = variable;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    tavrix::device::DeviceServer server(options);
    server.set_logger(say);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "tavrix-device-sim: " << e.what() << "\n";
        return 1;
    }
    say("Tavrix device simulator listening on " + options.bind_address + ":" + std::to_string(server.port()) +
        (options.password.empty() ? " (no password)" : " (password set)") + "; type help for commands");

    std::thread wiggler;
    if (wiggle_ms > 0) {
        wiggler = std::thread([&server, wiggle_ms] {
            unsigned long tick = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_requested) {
                next += std::chrono::milliseconds(wiggle_ms);
                // Short naps, so that a stop is not kept waiting for a long period.
                while (!stop_requested && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        next - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
                if (stop_requested)
                    break;
                ++tick;
                server.state().toggle_input(0);
                if (tick % 3 == 0)
                    server.state().toggle_input(1);
            }
        });
    }

    // Standard input may be closed (started in the background): then the
    // device runs until it is stopped by a signal.
    bool input_open = true;
    std::string pending;
    while (!stop_requested) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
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
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            run_command(pending.substr(0, end), server);
            pending.erase(0, end + 1);
        }
        if (pending.size() > 4096)
            pending.clear();
    }
    server.stop();
    if (wiggler.joinable())
        wiggler.join();
    say("Tavrix device simulator stopped");
    return 0;
}
