// The simulated device under hostile clients and at the limits of the
// process: it goes on serving the others, holds what it needs and no more,
// and neither dies nor spins.

#include "eventually.h"
#include "loopback_client.h"
#include "process_stats.h"
#include "simulator_process.h"
#include "device/device_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testing_support::open_descriptors;
using testing_support::resident_kib;

namespace {

// Sends one request and waits for its answer frame; false when none came in time.
bool answered(int fd, std::chrono::milliseconds within = 2000ms)
{
    // These 15 bytes make one whole request. The count matters: request_block and
    // requests_per_block are built on it.
    const std::string request = "GET /input?PW=&";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    std::string frame;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
        // arrives, so a call may outlast its limit by up to one slice.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char c = 0;
        // Reading byte by byte stops exactly at the end of one frame, so an answer that follows it
        // stays in the socket for the next call. An end of stream or an error gives false at once.
        if (::recv(fd, &c, 1, 0) != 1)
            return false;
        // A zero byte ends a frame and is not stored. When the deadline passes first, the call
        // gives up but its request remains sent, so a later call on the same connection may read
        // that earlier answer.
        if (c == '\0')
            return frame.starts_with("input;");
        frame += c;
    }
    return false;
}

// Whether the device has ended this connection (end of stream or reset).
bool ended_by_device(int fd, std::chrono::milliseconds within = 2000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        // Pending answers are read and thrown away, because the end of the stream shows only after
        // the data before it. A connection checked this way may have lost answers that a test
        // still wanted to count.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
    return false;
}

// Runs the server inside the test process, so descriptors and memory measured in these tests
// include the clients' side as well as the device's.
class DeviceLimitsTest : public ::testing::Test {
protected:
    void start(tavrix::device::ServerOptions options = {})
    {
        server = std::make_unique<tavrix::device::DeviceServer>(options);
        // The logger is set before start(), so that the first lines are caught too. It locks
        // because lines come in while the test's own thread reads the log.
        server->set_logger([this](const std::string& line) {
            std::lock_guard lock(mutex);
            log.push_back(line);
        });
        server->start();
    }

    // Takes the mutex itself, so a caller must not hold it already: std::mutex cannot be locked
    // twice by one thread.
    std::size_t lines_with(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }

    std::mutex mutex;
    std::vector<std::string> log;
    // Declared last and therefore destroyed first, while the mutex and the log that its logger
    // uses still exist.
    std::unique_ptr<tavrix::device::DeviceServer> server;
};

TEST_F(DeviceLimitsTest, FiveHundredConnectionsComeAndGoAndLeaveNoDescriptorBehind)
{
    tavrix::device::ServerOptions options;
    // Each round opens 50 connections, so 100 places leave room for a round whose predecessor's 50
    // are not yet cleared away.
    options.max_clients = 100;
    start(options);
    // Counted after start(), so the server's own descriptors belong to the baseline and only those
    // of connections can make a difference.
    const int baseline = open_descriptors();
    for (int round = 0; round < 10; ++round) {
        std::vector<int> clients;
        for (int i = 0; i < 50; ++i)
            clients.push_back(testing_support::connect_loopback(server->port()));
        // An answer to the newest client shows that the device has got through the round's queue
        // of connections before they are all closed.
        ASSERT_TRUE(answered(clients.back()));
        for (int fd : clients)
            ::close(fd);
    }
    // The device notices closed clients in its own time, so the count is polled until it falls
    // back to the baseline instead of being compared once.
    EXPECT_TRUE(testing_support::eventually([&] { return open_descriptors() == baseline; }, 5s))
        << open_descriptors() << " descriptors, " << baseline << " before";
}

// Requests "GET /input?PW=&" back to back, in whole requests of about 64 KiB.
const std::string& request_block()
{
    // Built once, on first use. The loop stops at 4369 requests, 65535 bytes, since a further 15
    // would pass 65536; no request is cut at the end of the block.
    static const std::string block = [] {
        std::string b;
        while (b.size() + 15 <= 65536)
            b += "GET /input?PW=&";
        return b;
    }();
    return block;
}
// Rounds down to 4369, the number the loop in request_block arrives at. Both must change together,
// or the expected number of answers is wrong.
constexpr std::size_t requests_per_block = 65536 / 15;

// Sends requests without blocking until the device takes no more: once
// nothing more goes for 300 ms, the client counts as stalled.
void send_until_stalled(int fd)
{
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (;;) {
        // A partial send is not resumed: the next one starts the block afresh, so a request may be
        // torn in the stream. That does no harm where only the amount of unread answers matters.
        const ssize_t n = ::send(fd, request_block().data(), request_block().size(), MSG_NOSIGNAL);
        if (n > 0)
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0)
            return;
    }
}

TEST(DeviceProgram, AClientThatPipelinesAndReadsSlowerGetsEveryAnswerInBoundedMemory)
{
    const testing_support::SimulatorProcess simulator;
    const long before = simulator.resident_kib();
    const int fd = testing_support::connect_loopback(simulator.port());
    // 300000 / 4369 gives 68, and one more makes 69 blocks, or 301461 requests. Rounding up to
    // whole blocks lets the exact number of answers be known beforehand.
    constexpr std::size_t blocks = 300000 / requests_per_block + 1, requests = blocks * requests_per_block;
    std::atomic<std::size_t> sent{0};
    // Writing needs a thread of its own: send blocks once the device stops taking requests, and
    // only reading answers, which the main thread does, gets it going again.
    std::thread writer([&] {
        for (std::size_t i = 0; i < blocks; ++i) {
            for (std::size_t at = 0; at < request_block().size();) {
                // Here a partial send goes on from where it stopped, unlike in send_until_stalled,
                // because each request must arrive whole for the answers to add up.
                const ssize_t n = ::send(fd, request_block().data() + at, request_block().size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += static_cast<std::size_t>(n);
                sent += static_cast<std::size_t>(n);
            }
        }
    });
    // The reader starts late and takes 4 KiB a millisecond at most, so that
    // the answers pile up at the device.
    while (sent < (1u << 20))
        std::this_thread::sleep_for(1ms);
    std::size_t answers = 0;
    long peak = 0;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answers < requests && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        // Counting the zero bytes counts finished answers without putting frames together; an
        // answer split over two reads still has just one.
        answers += static_cast<std::size_t>(std::count(buffer, buffer + n, '\0'));
        // Memory is sampled only when the count happens to be a multiple of 64, which keeps the
        // measuring from slowing the reader at each step.
        if (answers % 64 == 0)
            peak = std::max(peak, simulator.resident_kib());
        std::this_thread::sleep_for(1ms);
    }
    writer.join();
    EXPECT_EQ(answers, requests) << "every request answered, none dropped";
    if (testing_support::memory_is_measurable) {
        // The growth is taken from the peak seen while answers were going out, not from the end,
        // when a backlog would already be gone.
        EXPECT_LT(peak - before, 2048) << "KiB grown while " << requests << " answers went out";
    }
    ::close(fd);
}

TEST(DeviceProgram, NeverReadingClientsStallAloneTheOthersAreServedAndTheirMemoryGoesBack)
{
    const testing_support::SimulatorProcess simulator;
    const int good[2] = {testing_support::connect_loopback(simulator.port()),
                         testing_support::connect_loopback(simulator.port())};
    ASSERT_TRUE(answered(good[0]));
    // Measured after a first answer and before the greedy clients connect, so that their cost
    // alone is compared.
    const long before = simulator.resident_kib();
    std::vector<int> greedy;
    for (int i = 0; i < 8; ++i) {
        greedy.push_back(testing_support::connect_loopback(simulator.port()));
        // Each client fills up until it stalls before the next connects, so by the end all eight
        // hold as much as the device lets them.
        send_until_stalled(greedy.back());
    }
    // Must be taken before ended_by_device below, which reads from the greedy clients and so lets
    // some of their held answers go.
    const long stalled = simulator.resident_kib();
    for (int round = 0; round < 5; ++round) {
        for (const int fd : good) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(answered(fd));
            // A sanitizer's simulator on a loaded machine answers slower.
            EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::under_sanitizer ? 1000ms : 200ms);
        }
    }
    for (const int fd : greedy)
        EXPECT_FALSE(ended_by_device(fd, 10ms)) << "a client that does not read is not closed for it";
    if (testing_support::memory_is_measurable) {
        // Allows 512 KiB for each of the eight, 4096 KiB together, however many requests they
        // tried to send.
        EXPECT_LT(stalled - before, 8 * 512) << "KiB held for 8 clients that read nothing";
    }
    for (const int fd : greedy)
        ::close(fd);
    if (testing_support::memory_is_measurable) {
        // Freed memory need not leave the process at once, so the fall is awaited for 2 s, with
        // 2048 KiB of slack over the level before.
        EXPECT_TRUE(testing_support::eventually([&] { return simulator.resident_kib() - before < 2048; }, 2s))
            << simulator.resident_kib() - before << " KiB more than before them";
    }
    EXPECT_TRUE(answered(good[1]));
    for (const int fd : good)
        ::close(fd);
}

TEST_F(DeviceLimitsTest, ASlowClientOrAGarbageFloodDoesNotDelayTheOthersNorStayInMemory)
{
    start();
    const int slow = testing_support::connect_loopback(server->port());
    const int flood = testing_support::connect_loopback(server->port());
    const int polite = testing_support::connect_loopback(server->port());
    // One byte opens a request that stays unfinished through the flood; its other 14 bytes follow
    // in two parts.
    ASSERT_EQ(::send(slow, "G", 1, 0), 1);
    const long memory = resident_kib();
    std::size_t flooded = 0;
    std::thread garbage([&] {
        const std::string chunk(1 << 20, 'x');
        // 64 chunks of 1 MiB. A failed send counts as zero, so a device that hung up would leave
        // the total short. The plain counter is read only after join().
        for (int i = 0; i < 64; ++i)
            flooded += static_cast<std::size_t>(std::max<ssize_t>(0, ::send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL)));
        ::close(flood);
    });
    for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(answered(polite));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
        if (i == 5) {
            ASSERT_EQ(::send(slow, "E", 1, 0), 1);  // one more byte of the slow one, a while later
        }
    }
    garbage.join();
    EXPECT_EQ(flooded, 64u << 20) << "the device took all of the garbage";
    // 1 + 1 + 13 bytes complete the 15 of the request, which shows that the device kept the
    // beginnings while others were served.
    ASSERT_EQ(::send(slow, "T /input?PW=&", 13, 0), 13);
    // This sends another request, but the first frame it reads is the answer to the one sent in
    // pieces.
    EXPECT_TRUE(answered(slow));
    EXPECT_LT(resident_kib() - memory, 8 * 1024) << "KiB grown over 64 MiB of garbage";
    ::close(slow);
    ::close(polite);
}

TEST_F(DeviceLimitsTest, ClientsThatResetLeaveTheOthersServedAndNothingBehind)
{
    start();
    // Taken before the polite client connects, so that client has to be closed before the count
    // can match again.
    const int baseline = open_descriptors();
    const int polite = testing_support::connect_loopback(server->port());
    for (int i = 0; i < 50; ++i) {
        const int fd = testing_support::connect_loopback(server->port());
        ::send(fd, "GET /outp", 9, 0);
        // Lingering switched on with a time of zero makes close() reset the connection instead of
        // ending it in order, here in the middle of a request.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    EXPECT_TRUE(answered(polite));
    ::close(polite);
    EXPECT_TRUE(testing_support::eventually([&] { return open_descriptors() == baseline; }, 5s))
        << open_descriptors() << " descriptors, " << baseline << " before";
}

TEST_F(DeviceLimitsTest, OneClientBeyondTheLimitIsClosedAtOnceWithOneLogLine)
{
    tavrix::device::ServerOptions options;
    options.max_clients = 2;
    start(options);
    const int first = testing_support::connect_loopback(server->port());
    const int second = testing_support::connect_loopback(server->port());
    // Both answers are awaited first, so the two places are surely taken when the third client
    // comes.
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(answered(second));
    // Connecting succeeds even beyond the limit, since the kernel completes it; the refusal shows
    // only as the end of the connection afterwards.
    const int third = testing_support::connect_loopback(server->port());
    EXPECT_TRUE(ended_by_device(third));
    EXPECT_EQ(lines_with("already serving 2 clients"), 1u);
    EXPECT_TRUE(answered(first));
    EXPECT_TRUE(answered(second));
    for (int fd : {first, second, third})
        ::close(fd);
}

// Whether a log line starts with its time, as 2026-12-15T18:33:33.414Z and a blank.
bool stamped(const std::string& line)
{
    // A 'd' stands for any digit, other characters for themselves. The shape has 25 characters,
    // and a line must be longer, so a stamp with no text after it does not pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (line.size() <= shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    }
    return true;
}

TEST_F(DeviceLimitsTest, TheLogKeepsToItsRateStampsEachLineAndSaysWithinASecondHowManyItLeftOut)
{
    tavrix::device::ServerOptions options;
    options.log_lines_per_second = 5;
    start(options);
    const int fd = testing_support::connect_loopback(server->port());
    // 9000 requests in one go, every answer read.
    std::string requests;
    for (int i = 0; i < 9000; ++i)
        requests += "GET /input?PW=&";
    // All 135000 bytes go out before the first answer is read, so the device must take them while
    // its answers wait.
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::size_t answers = 0;
    char buffer[65536];
    while (answers < 9000) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        answers += static_cast<std::size_t>(std::count(buffer, buffer + n, '\0'));
    }
    const auto flood_ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing_support::eventually([&] { return lines_with("left out of the log") > 0; }, 3s));
    // One second for the log's interval and 100 ms of slack, counted from the last answer.
    EXPECT_LT(std::chrono::steady_clock::now() - flood_ended, 1100ms) << "the count comes within a second";
    EXPECT_EQ(lines_with("left out of the log"), 1u);
    EXPECT_LE(lines_with("GET /input"), 5u);
    EXPECT_EQ(lines_with("connected from"), 1u);
    // The server still runs and may add a line, which could move the vector's contents during the
    // loop. No call to lines_with may follow, as it takes the same mutex.
    std::lock_guard lock(mutex);
    for (const std::string& line : log)
        EXPECT_TRUE(stamped(line)) << line;
    ::close(fd);
}

TEST_F(DeviceLimitsTest, AnEmptyLoggerWhileRunningStopsTheLogNotTheDevice)
{
    tavrix::device::ServerOptions options;
    options.log_lines_per_second = 5;
    start(options);
    const int fd = testing_support::connect_loopback(server->port());
    // 30 requests against 5 lines a second leave a count of omitted lines still to be reported
    // when the logger is taken away.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(answered(fd));  // lines left out, to be counted at the end of the second
    server->set_logger({});
    // 1500 ms outlasts the second in which lines were left out, so the report falls due while
    // there is no logger to take it.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(answered(fd)) << "the device still answers once the second is over";
    EXPECT_FALSE(server->failure());
    ::close(fd);
}

// Hooks that fail on the server's thread, as a loop may fail for want of
// memory: the server says why instead of stopping silently.
struct FailingHooks : tavrix::device::ServerHooks {
    // Throws as soon as the first client connects, so a single connection is enough to make the
    // loop fail.
    void connected(std::size_t) override { throw std::runtime_error("no memory for the connection list"); }
};

TEST(DeviceServer, ALoopThatFailsSaysWhy)
{
    // Declared before the server, so it is destroyed after it and the pointer given to set_hooks
    // stays valid throughout.
    FailingHooks hooks;
    tavrix::device::DeviceServer server({});
    server.set_hooks(&hooks);
    server.start();
    const int fd = testing_support::connect_loopback(server.port());
    EXPECT_TRUE(testing_support::eventually([&] { return server.failure().has_value(); }, 5s));
    EXPECT_EQ(server.failure().value_or(""), "no memory for the connection list");
    ::close(fd);
}

TEST_F(DeviceLimitsTest, ARequestTooSlowToArriveAndAnIdleClientAreClosedWithOneLineEach)
{
    tavrix::device::ServerOptions options;
    options.request_time_limit = 300ms;
    options.idle_timeout = 600ms;
    start(options);
    const int trickle = testing_support::connect_loopback(server->port());
    const int idle = testing_support::connect_loopback(server->port());
    const int busy = testing_support::connect_loopback(server->port());
    const std::string request = "GET /input?PW=&";
    bool trickle_closed = false;
    // At 50 ms a byte the 15 bytes would need about 750 ms, so the 300 ms limit strikes near the
    // sixth or seventh. The steady bytes keep this client from being idle.
    for (std::size_t i = 0; i < request.size() && !trickle_closed; ++i) {  // a byte every 50 ms
        ::send(trickle, &request[i], 1, MSG_NOSIGNAL);
        // Serves as the pause between two bytes as well as the check, and ends the loop once the
        // device has hung up.
        trickle_closed = ended_by_device(trickle, 50ms);
        ASSERT_TRUE(answered(busy));
    }
    EXPECT_TRUE(trickle_closed);
    EXPECT_TRUE(ended_by_device(idle, 2000ms));
    EXPECT_TRUE(answered(busy)) << "a client with requests coming is kept";
    EXPECT_EQ(lines_with("took longer than 300 ms to arrive whole"), 1u);
    EXPECT_EQ(lines_with("(--idle-timeout)"), 1u);
    for (int fd : {trickle, idle, busy})
        ::close(fd);
}

TEST_F(DeviceLimitsTest, WithEveryPlaceHeldByIdleOrTricklingClientsANewClientIsServedAtOnce)
{
    tavrix::device::ServerOptions options;
    options.idle_to_make_room = 300ms;
    options.log_lines_per_second = 1000;  // every line about connections, to count
    start(options);
    // Six that send a byte now and then, and 58 that send nothing: every place taken.
    std::vector<int> trickling, hostile;
    // 6 + 58 make 64 clients, while max_clients is left at its default; the number must fit that
    // default for the places to be full.
    for (int i = 0; i < 6; ++i)
        trickling.push_back(testing_support::connect_loopback(server->port()));
    for (int i = 0; i < 58; ++i)
        hostile.push_back(testing_support::connect_loopback(server->port()));
    std::atomic<bool> done{false};
    std::thread trickle([&] {  // a byte of a request from each, every 100 ms
        for (std::size_t i = 0; !done; i = (i + 1) % 4) {
            for (const int fd : trickling)
                ::send(fd, &"GET "[i], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
        }
    });
    // After 400 ms the silent clients are past the 300 ms limit, while the trickling ones sent
    // something about 100 ms ago.
    std::this_thread::sleep_for(options.idle_to_make_room + 100ms);  // until the idle ones count as idle
    const auto start = std::chrono::steady_clock::now();
    const int good = testing_support::connect_loopback(server->port());
    EXPECT_TRUE(answered(good, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    // Just one client gives way for one newcomer; the others keep their places.
    EXPECT_EQ(lines_with("to make room for a new client"), 1u);
    // Set before join(), which would otherwise wait forever. The trickling descriptors are closed
    // only afterwards, so the thread never sends on a closed one.
    done = true;
    trickle.join();
    for (const int fd : hostile)
        ::close(fd);
    for (const int fd : trickling)
        ::close(fd);
    ::close(good);
}

// CPU seconds a process has used so far.
double cpu_seconds_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    // Skips 13 fields to reach the user and system times, which are in clock ticks: 15 + 5 ticks
    // at 100 a second give 0.2 s. The program's name must hold no blank, or the fields shift.
    for (int i = 1; i <= 13 && stat >> field; ++i) {
    }
    long user = 0, system = 0;
    stat >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(DeviceProgram, OutOfDescriptorsItServesWhomItHasDoesNotSpinAndAcceptsAgainLater)
{
    // Three standard streams, the listener, the wake: room for about 10 clients.
    const testing_support::SimulatorProcess simulator({}, [] {
        const rlimit few{16, 16};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    const pid_t child = simulator.pid();
    const std::uint16_t port = simulator.port();

    std::vector<int> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(testing_support::connect_loopback(port));  // the rest wait in the listen queue
    ASSERT_TRUE(answered(clients[0]));
    const double cpu = cpu_seconds_of(child);
    std::this_thread::sleep_for(2s);
    // A waiting connection keeps the listener readable, so a loop that just tried again would burn
    // nearly the whole 2 s; 0.2 s allows a tenth of that.
    EXPECT_LT(cpu_seconds_of(child) - cpu, 0.2) << "CPU seconds in 2 s while out of descriptors";
    EXPECT_TRUE(answered(clients[0])) << "the clients it has are still served";
    EXPECT_FALSE(answered(clients[19], 300ms)) << "one beyond the limit waits";

    // Closes clients 0 to 14 and keeps 15 to 19, few enough to fit under the limit together.
    for (int i = 0; i < 15; ++i)
        ::close(clients[i]);
    EXPECT_TRUE(answered(clients[19], 2000ms)) << "accepted once descriptors are free";

    const std::string output = simulator.output();
    std::size_t said = 0;
    // Stepping one past each match keeps the search from finding the same one again.
    for (std::size_t at = 0; (at = output.find("cannot accept more clients", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_GE(said, 1u);
    EXPECT_LE(said, 2u) << "a line when it runs out, not one per try";
    for (std::size_t i = 15; i < clients.size(); ++i)
        ::close(clients[i]);
}

}  // namespace
