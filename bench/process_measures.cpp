// Whole-program measures: memory and timer lateness under a flood, CPU time
// idle and polling, and start-up against a bare Qt window.

#include "flood.h"
#include "measures.h"
#include "window_connect.h"
#include "loopback_client.h"
#include "process_stats.h"

#include "app/tavrix_ascii_client.h"
#include "test_device.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Children are started with this environment, so the Qt platform that main chose holds for them
// too.
extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes the value at the nearest rank, without interpolation: with 200 values and p = 0.99 the
// index is 197.01 rounded to 197, the third largest. No values give 0. The copy is sorted, so the
// caller's order stays.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }


// Waits in a nested event loop, so that windows, timers and queued calls go on working; a sleep
// would stop them.
void run_event_loop_for(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// A child process whose standard output is read line by line.
class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        // Both pipe ends are close-on-exec, but the copy that dup2 makes as standard output is
        // not, so the child keeps just that one. The parent closes its writing end after the
        // spawn; otherwise it would never see end of file when the child exits.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        if (error != 0)
            throw std::runtime_error("cannot start " + args[0]);
    }
    // Ends the child and waits for it, so no zombie is left. The test of pid_ matters after
    // wait(): kill() with -1 would signal every process this user may signal.
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }

    // The next line, or an empty text after `timeout`.
    std::string read_line(std::chrono::milliseconds timeout)
    {
        // The deadline covers the whole line, in however many pieces it arrives. Bytes after the
        // newline stay in buffer_ for the next call. End of file and errors give an empty text
        // too, even when part of a line has been read.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void wait()
    {
        ::waitpid(pid_, nullptr, 0);
        // Keeps the destructor from signalling a number the system may have given to another
        // process.
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// How late a 10 ms timer fires while the event loop runs for `duration`;
// resident memory is sampled at each tick.
std::vector<double> timer_lateness_ms(std::chrono::milliseconds duration, long& peak_kib)
{
    std::vector<double> lateness;
    QElapsedTimer clock;
    QTimer timer;
    // A coarse timer, Qt's default, may shift its own ticks, which would be counted as lateness.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    qint64 last = -1;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        // Measures from tick to tick: 13.5 ms after the last one counts as 3.5 ms late, and an
        // early tick as 0. The first tick has no predecessor and gives no value.
        if (last >= 0)
            lateness.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 10.0));
        last = now;
        peak_kib = std::max(peak_kib, testing_support::resident_kib());
    });
    clock.start();
    timer.start();
    run_event_loop_for(duration);
    return lateness;
}

}  // namespace

// Works the window as a user would, through its widgets and status bar. The object names and the
// texts "Connecting" and "Connected" tie it to the window, so a change there must be made here
// too.
void connect_window(Ttavrix_ascii_client& window, std::uint16_t port)
{
    window.findChild<QLineEdit*>(QStringLiteral("ed_ip"))->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit*>(QStringLiteral("ed_port"))->setText(QString::number(port));
    window.findChild<QPushButton*>(QStringLiteral("bt_connect"))->click();
    QDeadlineTimer deadline(5000);
    // Relies on the click having put up "Connecting" before it returns; with another text the loop
    // ends at once.
    while (window.statusBar()->currentMessage().startsWith(QStringLiteral("Connecting")) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!window.statusBar()->currentMessage().startsWith(QStringLiteral("Connected")))
        throw std::runtime_error("the window did not connect");
}

void connect_window(Ttavrix_ascii_client& window, testing_support::TestDevice& device)
{
    window.show();
    connect_window(window, device.port());
    // The window's connect can succeed before the device has accepted, so the device's side is
    // awaited as well.
    device.wait_for_connections(1, std::chrono::seconds(5));
}


// Idle comes first, so its peak is the base for the growth under flood in the same process. Peaks
// of 57344 and 61440 KiB give a growth of 4 MiB, which meets the goal.
std::vector<Row> measure_flood_memory_and_lateness(double flood_seconds)
{
    testing_support::TestDevice device;
    device.start();
    Ttavrix_ascii_client window;
    connect_window(window, device);

    long idle_peak = testing_support::resident_kib();
    const std::vector<double> idle = timer_lateness_ms(2s, idle_peak);

    long flood_peak = testing_support::resident_kib();
    device.flood(typical_frames(), SIZE_MAX);
    const std::vector<double> flooded =
        timer_lateness_ms(std::chrono::milliseconds(static_cast<long>(flood_seconds * 1000)), flood_peak);
    device.close_all();
    // Gives the window time to handle the closed connection before it is destroyed.
    run_event_loop_for(200ms);

    const double growth_mib = static_cast<double>(flood_peak - idle_peak) / 1024.0;
    const double p99 = percentile(flooded, 0.99);
    return {
        {"peak resident memory, flood", flood_peak / 1024.0, "MiB", "same client idle", idle_peak / 1024.0,
         "growth < 8 MiB (" + std::to_string(growth_mib).substr(0, 5) + ")", growth_mib < 8},
        {"10 ms timer lateness p99, flood", p99, "ms", "same timer, idle", percentile(idle, 0.99), "< 20 ms",
         p99 < 20},
    };
}

std::vector<Row> measure_cpu(double seconds)
{
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // The bare window idles beside the client, in its own process.
    Child bare({TAVRIX_BENCH_BARE_PATH, "--idle", std::to_string(static_cast<int>(seconds))});
    Ttavrix_ascii_client window;
    window.show();
    // Leaves the work of showing the window out of the figure.
    run_event_loop_for(500ms);

    double cpu = testing_support::cpu_seconds();
    auto wall = Clock::now();
    run_event_loop_for(duration);
    // Divides by the time that really passed, as the event loop may overrun: 0.03 s of CPU in 30 s
    // is 0.1 %.
    const double idle_percent = (testing_support::cpu_seconds() - cpu) / std::chrono::duration<double>(Clock::now() - wall).count() * 100;
    const std::string bare_line = bare.read_line(duration + 10s);
    const double bare_percent = bare_line.empty() ? 0 : std::stod(bare_line);

    // The device runs in a process of its own, so its work is not counted.
    Child device({TAVRIX_DEVICE_SIM_PATH, "--port", "0"});
    const std::string banner = device.read_line(5s);
    // Port 0 lets the system choose, so the real port is read from the banner: the digits after
    // the last colon before " (". Colons later in the line are ignored, and an empty banner makes
    // stoi throw.
    const auto colon = banner.rfind(':', banner.find(" ("));
    const int port = std::stoi(banner.substr(colon + 1));
    connect_window(window, static_cast<std::uint16_t>(port));
    for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
        window.findChild<QCheckBox*>(QString::fromLatin1(name))->setChecked(true);
    // Connecting and the first polls stay outside the measured time.
    run_event_loop_for(500ms);
    cpu = testing_support::cpu_seconds();
    wall = Clock::now();
    run_event_loop_for(duration);
    const double polling_percent =
        (testing_support::cpu_seconds() - cpu) / std::chrono::duration<double>(Clock::now() - wall).count() * 100;

    return {
        {"CPU, not connected", idle_percent, "% core", "bare Qt window, idle", bare_percent, "< 0.2 %",
         idle_percent < 0.2},
        {"CPU, polling 3 boxes @250 ms", polling_percent, "% core", "client not connected", idle_percent, "< 1 %",
         polling_percent < 1.0},
    };
}

std::vector<Row> measure_simulator_memory(std::size_t requests)
{
    // Gives resident memory in MiB from the kernel's kB figure: 5120 kB gives 5. A status without
    // that line gives 0.
    auto rss_mib = [](pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stod(line.substr(6)) / 1024;
        }
        return 0.0;
    };
    Child device({TAVRIX_DEVICE_SIM_PATH, "--port", "0"});
    const std::string banner = device.read_line(5s);
    const auto colon = banner.rfind(':', banner.find(" ("));
    const auto port = static_cast<std::uint16_t>(std::stoi(banner.substr(colon + 1)));
    const double at_start = rss_mib(device.pid());

    // Three clients, each sending its share in batches and reading every answer.
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([port, share = requests / 3] {
            const int fd = testing_support::connect_loopback(port);
            if (fd < 0)
                return;
            std::string batch;
            for (int i = 0; i < 1000; ++i)
                batch += "GET /counter?PW=&";
            char buffer[65536];
            // Sends whole batches, so the share is rounded up: 333333 requests become 334 batches.
            // All 1000 answers are read before the next batch, which keeps at most one batch per
            // client under way.
            for (std::size_t sent = 0; sent < share; sent += 1000) {
                if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size()))
                    break;
                for (std::size_t answers = 0; answers < 1000;) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        return;
                    answers += static_cast<std::size_t>(std::count(buffer, buffer + n, '\0'));
                }
            }
            ::close(fd);
        });
    }
    for (std::thread& client : clients)
        client.join();
    const double after = rss_mib(device.pid());
    return {{"simulator RSS after 1 M requests, 3 clients", after, "MiB", "simulator right after start", at_start,
             "growth < 2 MiB", after - at_start < 2.0}};
}

std::vector<Row> measure_startup(int runs)
{
    std::vector<double> client, bare;
    auto time_one = [](const char* path) {
        // The clock runs from before the spawn until the line "shown" arrives; the program's exit
        // is awaited afterwards and not counted.
        const auto start = Clock::now();
        Child child({path});
        const std::string line = child.read_line(10s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        child.wait();
        if (line != "shown")
            throw std::runtime_error(std::string(path) + " did not show its window");
        return ms;
    };
    time_one(TAVRIX_BENCH_CLIENT_PATH);  // warm the page cache
    time_one(TAVRIX_BENCH_BARE_PATH);
    // Alternating the two programs spreads a change in the machine's load over both, and the
    // medians keep one slow run from deciding.
    for (int i = 0; i < runs; ++i) {
        client.push_back(time_one(TAVRIX_BENCH_CLIENT_PATH));
        bare.push_back(time_one(TAVRIX_BENCH_BARE_PATH));
    }
    const double c = median(client);
    const double b = median(bare);
    return {{"start-up to window shown", c, "ms", "bare Qt window", b, "ratio <= 1.3", c <= 1.3 * b}};
}

}  // namespace bench
