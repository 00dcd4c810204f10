// The least a program must spend to poll modules as the gateway does: per
// module and interval the same three requests in three sends, then one recv
// per readiness, on one epoll loop, and no protocol work beyond finding the
// NULs that end frames. scripts/bench-gateway sets the gateway's CPU time per
// poll against this one's.
//   bench-gateway-floor --port PORT --modules N [--interval-ms MS] [--password TEXT] [--host IPV4]
// SIGUSR1 prints "polls P frames F lost L" on standard output; SIGTERM and
// SIGINT print it and end the program.

#include "protocol/encoding.h"
#include "protocol/request.h"
#include "text/utf8.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    // 0 stands for an option not given: number() accepts no port or module count below 1, so parse
    // can tell.
    int port = 0;
    int modules = 0;
    int interval_ms = 1000;
    std::string password;
};

// The gateway's ticks fall in ten slots per interval, each slot's modules in one wake-up.
constexpr int slots = 10;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench-gateway-floor: %s\n", message.c_str());
    std::exit(1);
}

// Accepts a whole decimal text in the given range and ends the program on anything else. "250ms"
// stops the conversion at the m and is refused, as are an empty text and a value too large for
// long, which strtol reports through errno.
int number(const char* text, const char* name, int least, int most)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < least || value > most)
        fail(std::string(name) + " must be a number from " + std::to_string(least) + " to " + std::to_string(most));
    return static_cast<int>(value);
}

// Flags are read in pairs, so a flag left without a value ends in the usage text. A flag given
// twice keeps its last value.
Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc)
            fail("usage: bench-gateway-floor --port PORT --modules N [--interval-ms MS] [--password TEXT] [--host IPV4]");
        const char* value = argv[++i];
        if (flag == "--host")
            options.host = value;
        else if (flag == "--port")
            options.port = number(value, "--port", 1, 65535);
        else if (flag == "--modules")
            options.modules = number(value, "--modules", 1, 100000);
        else if (flag == "--interval-ms")
            options.interval_ms = number(value, "--interval-ms", slots, 3600000);
        else if (flag == "--password")
            options.password = value;
        else
            fail("unknown option " + std::string(flag));
    }
    if (options.port == 0 || options.modules == 0)
        fail("--port and --modules are required");
    return options;
}

// The bytes of a poll's three requests, from the builder the gateway uses.
std::array<std::string, 3> poll_requests(const std::string& password_utf8)
{
    std::size_t bad_byte = 0;
    const std::optional<std::u16string> password = tavrix::text::decode_utf8(password_utf8, bad_byte);
    if (!password)
        fail("the password is not valid UTF-8 (byte " + std::to_string(bad_byte) + ")");
    using tavrix::Request;
    return {tavrix::encode_ascii(tavrix::build_request(Request::output_read(), *password)),
            tavrix::encode_ascii(tavrix::build_request(Request::input_read(), *password)),
            tavrix::encode_ascii(tavrix::build_request(Request::all_counters_read(), *password))};
}

// Connects while the socket still blocks, so success or failure is known here, and makes it
// non-blocking afterwards. The host must be a numeric address, as inet_pton looks up no names.
int connect_to(const Options& options)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (::inet_pton(AF_INET, options.host.c_str(), &to.sin_addr) != 1)
        fail("--host must be an IPv4 address: " + options.host);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        fail("cannot connect to " + options.host + ":" + std::to_string(options.port) + ": " + std::strerror(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Figures {
    unsigned long long polls = 0;
    unsigned long long frames = 0;
    unsigned long long lost = 0;
};

void print(const Figures& f)
{
    std::printf("polls %llu frames %llu lost %llu\n", f.polls, f.frames, f.lost);
    // Through a pipe stdout is fully buffered, and a reader waiting after SIGUSR1 would not see
    // the line yet.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    const std::array<std::string, 3> requests = poll_requests(options.password);

    // Blocked signals stay pending until the loop reads them from the signalfd; unblocked, their
    // default action would end the program without its figures. This also covers signals that
    // arrive while the modules connect.
    sigset_t taken;
    sigemptyset(&taken);
    for (int s : {SIGUSR1, SIGTERM, SIGINT})
        sigaddset(&taken, s);
    ::sigprocmask(SIG_BLOCK, &taken, nullptr);
    const int signals = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (signals < 0 || epoll < 0)
        fail(std::string("signalfd or epoll_create1: ") + std::strerror(errno));

    // data.u64: the module's index, or -1 for the signals.
    epoll_event event{EPOLLIN, {}};
    // Cannot clash with an index, since those stay below 100000.
    event.data.u64 = ~0ull;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &event);
    std::vector<int> sockets(static_cast<std::size_t>(options.modules));
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        sockets[i] = connect_to(options);
        event.data.u64 = i;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &event) != 0)
            fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    Figures figures;
    // An interval of 1000 ms gives slots of 100 ms, and the least one allowed, 10 ms, still gives
    // 1 ms; a length of 0 would keep the catching-up loop below from ending.
    const Clock::duration slot_length = std::chrono::milliseconds(options.interval_ms) / slots;
    Clock::time_point next_slot = Clock::now();
    long long slot = 0;
    std::array<char, 32768> block;
    std::array<epoll_event, 256> events;
    for (;;) {
        Clock::time_point now = Clock::now();
        // Slots missed during a delay are made up one after another. next_slot moves on by the
        // slot length and not from the current time, so delays do not add up. With 35 modules,
        // slot 13 serves modules 3, 13, 23 and 33.
        while (now >= next_slot) {
            // Modules i, i + slots, ... tick in this slot; the same sends and flags as the gateway's.
            for (auto i = static_cast<std::size_t>(slot % slots); i < sockets.size(); i += slots) {
                if (sockets[i] < 0)
                    continue;
                // A send that fails or takes just part of a request stops the rest, and the poll
                // is not counted. MSG_MORE on the first two lets the kernel join them with the
                // third, which goes without it and so releases the data.
                bool sent = true;
                for (std::size_t r = 0; r < requests.size(); ++r)
                    sent = sent && ::send(sockets[i], requests[r].data(), requests[r].size(),
                                          MSG_NOSIGNAL | MSG_DONTWAIT | (r + 1 < requests.size() ? MSG_MORE : 0)) ==
                                       static_cast<ssize_t>(requests[r].size());
                figures.polls += sent ? 1 : 0;
            }
            ++slot;
            next_slot += slot_length;
        }
        // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the slot is due.
        // The loop above has left next_slot later than now, so the wait is at least 1 ms.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_slot - now).count();
        const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), static_cast<int>(wait));
        // After EINTR count is -1, so the loop over the events does nothing.
        if (count < 0 && errno != EINTR)
            fail(std::string("epoll_wait: ") + std::strerror(errno));
        for (int e = 0; e < count; ++e) {
            const std::uint64_t which = events[static_cast<std::size_t>(e)].data.u64;
            if (which == ~0ull) {
                signalfd_siginfo info{};
                while (::read(signals, &info, sizeof info) == sizeof info) {
                    print(figures);
                    if (info.ssi_signo != SIGUSR1)
                        return 0;
                }
                continue;
            }
            int& fd = sockets[which];
            // One read per event is enough: epoll is level-triggered here, so bytes beyond 32 KiB
            // make the socket ready again at the next wait.
            const ssize_t n = ::recv(fd, block.data(), block.size(), MSG_DONTWAIT);
            if (n > 0) {
                // A frame split over two reads counts once, with the read that brings its NUL.
                figures.frames += static_cast<unsigned long long>(
                    std::count(block.data(), block.data() + n, '\0'));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(fd);
                // close() has also taken the socket out of the epoll set; -1 makes later slots
                // skip this module.
                fd = -1;
                ++figures.lost;
            }
        }
    }
}
