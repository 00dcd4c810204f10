// Throughput of the device session and of the window under a flood of typical
// frames from the simulated device, each next to its reference.

#include "flood.h"
#include "measures.h"
#include "qt_reference_reader.h"
#include "loopback.h"
#include "loopback_client.h"

#include "window_connect.h"

#include "app/tavrix_ascii_client.h"
#include "session/device_session.h"
#include "test_device.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <arpa/inet.h>
#include <poll.h>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The division rounds down to 1 157 049 rounds, which at four frames a round is 4 628 196 frames.
constexpr std::size_t core_rounds = (64u << 20) / 58;  // about 64 MB
constexpr std::size_t window_rounds = 200000;          // 800 000 frames

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the frames a session reports, driven by a plain poll loop on this
// thread: the session without the window.
struct CountingListener : tavrix::SessionListener {
    // A plain integer is enough, because the same thread steps the session and reads the count.
    std::size_t frames = 0;
    void connected(tavrix::TimePoint) override {}
    void connect_failed(const std::string&, tavrix::TimePoint) override {}
    void frame(std::string_view, const tavrix::ParseResult&, tavrix::TimePoint) override { ++frames; }
    void sent(const tavrix::Request&, tavrix::Origin, tavrix::TimePoint) override {}
    void limit_reached(tavrix::Limit, tavrix::TimePoint) override {}
    void ended(const tavrix::SessionEnd&, tavrix::TimePoint) override {}
};

// Steps the session until `done` or it finishes.
template <typename Done>
void drive(tavrix::DeviceSession& session, Done done)
{
    // `done` is asked before the first poll, so a condition already met costs no wait. A finished
    // session ends the loop too, so returning does not prove that `done` holds.
    while (!done() && !session.finished()) {
        // Descriptor and events are asked for anew each round, since a step may change what the
        // session waits for.
        pollfd watched{session.fd(), session.events(), 0};
        const int ready = ::poll(&watched, 1, 1000);
        // The session is stepped after a timeout or a failed poll as well, with no events, so it
        // gets the current time at least about once a second on a quiet connection.
        session.step(ready > 0 ? watched.revents : 0, tavrix::SessionClock::now());
    }
}

void BM_ReaderCore(benchmark::State& state)
{
    for (auto _ : state) {
        testing_support::TestDevice device;
        device.start();
        CountingListener listener;
        tavrix::DeviceSession session("127.0.0.1", device.port(), listener, tavrix::SessionClock::now());
        drive(session, [&] { return session.open(); });
        // The device must have taken the connection before the flood starts; this also keeps
        // connecting out of the measured time.
        device.wait_for_connections(1, 5s);
        const std::size_t frames = core_rounds * frames_per_round;

        const auto start = Clock::now();
        // flood() returns without waiting for its rounds to be read, so this thread can go on to
        // drain them. The clock starts before it, to count the first bytes too.
        device.flood(typical_frames(), core_rounds);
        drive(session, [&] { return listener.frames >= frames; });
        const double seconds = seconds_since(start);

        // The benchmarks are registered with UseManualTime, so this is the time reported, without
        // the setup of device and session.
        state.SetIterationTime(seconds);
        state.counters["MB/s"] = core_rounds * typical_frames().size() / seconds / 1e6;
        state.counters["frames/s"] = frames / seconds;
    }
}

int connect_raw(std::uint16_t port)
{
    const int fd = testing_support::connect_loopback(port);
    // Turns the negative descriptor into an exception, so callers always get an open one, which is
    // theirs to close.
    if (fd < 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// The limit of this machine: 32 KiB reads, NUL bytes counted.
void BM_PlainRecvLoop(benchmark::State& state)
{
    for (auto _ : state) {
        testing_support::TestDevice device;
        device.start();
        const int fd = connect_raw(device.port());
        device.wait_for_connections(1, 5s);
        const std::size_t frames = core_rounds * frames_per_round;
        std::size_t seen = 0;
        static char buffer[32768];

        const auto start = Clock::now();
        device.flood(typical_frames(), core_rounds);
        while (seen < frames) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            // Each frame ends in one NUL, so a frame cut by the end of the buffer is counted once,
            // in the read that brings its NUL: "output;3", NUL, "inp" adds 1.
            seen += static_cast<std::size_t>(std::count(buffer, buffer + n, '\0'));
        }
        const double seconds = seconds_since(start);

        state.SetIterationTime(seconds);
        state.counters["MB/s"] = core_rounds * typical_frames().size() / seconds / 1e6;
        state.counters["frames/s"] = frames / seconds;
        ::close(fd);
    }
}

bool run_events_until(const std::function<bool()>& condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Asked once more, so that a condition met in the very last pass before the deadline still
    // counts as met.
    return condition();
}

// What the window shows of the device once a flood is through, per benchmark.
std::map<std::string, QString>& final_states()
{
    // Shared by the two window benchmarks, which write it, and run_throughput_benchmarks, which
    // compares the entries afterwards. A repetition overwrites its benchmark's entry, so the last
    // one stays.
    static std::map<std::string, QString> states;
    return states;
}

QString shown_state(QWidget& window)
{
    // Builds one comparable line: with output 0 and both inputs checked, and counters "end" and
    // "12", it is "1011 end 12".
    QString state;
    for (const char* name : {"cb_output0", "cb_output1", "cb_input0", "cb_input1"})
        state += window.findChild<QCheckBox*>(QString::fromLatin1(name))->isChecked() ? u'1' : u'0';
    for (const char* name : {"ed_counter0", "ed_counter1"})
        state += u' ' + window.findChild<QLineEdit*>(QString::fromLatin1(name))->text();
    return state;
}

// Sends the flood and runs the event loop until its last frame is shown.
void time_until_shown(benchmark::State& state, const char* name, testing_support::TestDevice& device,
                      const std::string& stream, QWidget& window)
{
    auto* counter0 = window.findChild<QLineEdit*>(QStringLiteral("ed_counter0"));
    const auto start = Clock::now();
    device.send(stream);
    // The stream's last frame puts "end" into counter 0. Frames are handled in order, so seeing it
    // means the ones before it have been taken. The field must not hold "end" beforehand, or the
    // wait is over at once.
    run_events_until([&] { return counter0->text() == QStringLiteral("end"); }, 120000);
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    // The 1 is the closing frame: 200 000 rounds of four frames and the end make 800 001.
    state.counters["frames/s"] = (window_rounds * frames_per_round + 1) / seconds;
    final_states()[name] = shown_state(window);
}

void BM_WindowFlood(benchmark::State& state)
{
    const std::string stream = flood_with_end(window_rounds);
    for (auto _ : state) {
        testing_support::TestDevice device;
        device.start();
        // A new window for each run, because a used one would still show "end" in counter 0.
        Ttavrix_ascii_client window;
        connect_window(window, device);
        time_until_shown(state, "window", device, stream, window);
    }
}

void BM_QtSocketReference(benchmark::State& state)
{
    const std::string stream = flood_with_end(window_rounds);
    for (auto _ : state) {
        testing_support::TestDevice device;
        device.start();
        Ttavrix_ascii_client window;
        window.show();
        // The window's own link is never connected here, so only this reader changes its controls.
        // It is declared after the window and therefore destroyed before it.
        QtReferenceReader reference(&window);
        reference.connect_to(device.port());
        device.wait_for_connections(1, 5s);
        time_until_shown(state, "reference", device, stream, window);
    }
}

// Blocks until `fd` has received `count` bytes.
void receive(int fd, std::size_t count)
{
    static char buffer[65536];
    for (std::size_t got = 0; got < count;) {
        // recv may return fewer bytes than asked for, so the loop asks for the rest: of 16 bytes,
        // after 10 it asks for 6. The cap keeps it from taking bytes of a following request.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got), 0);
        if (n <= 0)
            throw std::runtime_error("the peer went");
        got += static_cast<std::size_t>(n);
    }
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Takes the upper of the two middle values for an even number, such as the third of four.
    // There must be at least one value. The vector is a copy, so the caller's order stays.
    return values[values.size() / 2];
}

}  // namespace

// From a click of "Read all" to the last byte of its request at the peer,
// against a plain send() of the same bytes from the same thread.
std::vector<Row> measure_click_to_wire(int clicks)
{
    // Its length has to be that of the request the click sends: if longer, receive() would block
    // for bytes that never come; if shorter, the rest would be left for the next round.
    const std::string request = "GET /output?PW=&";
    testing_support::Listener listener;
    Ttavrix_ascii_client window;
    window.show();
    connect_window(window, listener.port());
    // Accepted before the plain connection is made, so that each peer descriptor belongs to the
    // connection it is named for.
    const int peer = listener.accept();
    auto* read_all = window.findChild<QPushButton*>(QStringLiteral("bt_outputs_read"));

    const int plain = connect_raw(listener.port());
    const int plain_peer = listener.accept();
    std::vector<double> click_us, send_us;
    for (int i = 0; i < clicks; ++i) {
        auto start = Clock::now();
        read_all->click();
        // This blocks the window's thread without running its events, so the request has to reach
        // the wire without help from the event loop.
        receive(peer, request.size());
        click_us.push_back(seconds_since(start) * 1e6);

        start = Clock::now();
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
        // process.
        if (::send(plain, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
        receive(plain_peer, request.size());
        send_us.push_back(seconds_since(start) * 1e6);
    }
    ::close(plain), ::close(plain_peer), ::close(peer);
    const double click = median_of(click_us), send = median_of(send_us);
    // The last value is fixed because this row has no bound to meet, unlike the click during a
    // flood.
    return {{"click to last byte on the wire", click, "us", "plain send, same thread", send, "figure only", true}};
}

// How long a click of "Read all" holds the window's thread while the device
// floods the connection (the session's thread reading all the while), worst
// of `clicks`, against the median of the same click on a quiet connection.
std::vector<Row> measure_click_during_flood(int clicks)
{
    testing_support::TestDevice device;
    device.start();
    Ttavrix_ascii_client window;
    connect_window(window, device);
    auto* read_all = window.findChild<QPushButton*>(QStringLiteral("bt_outputs_read"));
    const auto click_ms = [&] {
        std::vector<double> took;
        for (int i = 0; i < clicks; ++i) {
            const auto start = Clock::now();
            read_all->click();
            took.push_back(seconds_since(start) * 1e3);
            // Lets the window catch up between clicks, outside the measured time.
            QApplication::processEvents();
            std::this_thread::sleep_for(1ms);  // the clicks of a hurried user
        }
        return took;
    };
    const double quiet = median_of(click_ms());
    // The length is given because the text holds NULs, at which a plain conversion would stop: 9 +
    // 8 + 12 = 29 bytes, the last NUL included. The huge round count keeps the flood going through
    // all clicks.
    device.flood(std::string("output;3\0input;1\0counter;1;2\0", 29), SIZE_MAX);
    const std::vector<double> flooded = click_ms();
    const double worst = *std::max_element(flooded.begin(), flooded.end());
    return {{"click during a flood, worst", worst, "ms", "same click, quiet (median)", quiet, "< 50 ms", worst < 50}};
}

namespace {

// One iteration per repetition gives five separate measurements, and the repetitions make the
// library report the median that MedianReporter picks up.
BENCHMARK(BM_ReaderCore)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRecvLoop)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowFlood)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtSocketReference)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints as usual and keeps the medians.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> medians;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Single runs and the other aggregates, such as the mean, are passed over here but
            // still printed below.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            for (const auto& [name, counter] : run.counters)
                medians[run.run_name.function_name][name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

Throughput run_throughput_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.medians;
    Throughput t;
    // The keys are bare function names, without the iteration and repetition suffixes of the
    // printed names. A benchmark that was filtered out reads as 0 here.
    t.core_mb_s = m["BM_ReaderCore"]["MB/s"];
    t.core_frames_s = m["BM_ReaderCore"]["frames/s"];
    t.plain_mb_s = m["BM_PlainRecvLoop"]["MB/s"];
    t.plain_frames_s = m["BM_PlainRecvLoop"]["frames/s"];
    t.window_frames_s = m["BM_WindowFlood"]["frames/s"];
    t.qt_reference_frames_s = m["BM_QtSocketReference"]["frames/s"];
    std::set<QString> states;
    for (const auto& [name, shown] : final_states())
        states.insert(shown);
    // Both benchmarks must have left a state, and the set must have merged them into one; a single
    // entry alone would prove nothing.
    t.final_states_equal = final_states().size() == 2 && states.size() == 1;
    return t;
}

}  // namespace bench
