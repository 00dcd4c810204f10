// The simulated device under hostile clients and at the limits of the
// process: it goes on serving the others, holds what it needs and no more,
// and neither dies nor spins.

#include "eventually.h"
#include "loopback_client.h"
#include "process_stats.h"
#include "simulator_process.h"
#include "device/device_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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
    const std::string request = "GET /input?PW=&";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    std::string frame;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char c = 0;
        if (::recv(fd, &c, 1, 0) != 1)
            return false;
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
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
    return false;
}

class DeviceLimitsTest : public ::testing::Test {
protected:
    void start(tavrix::device::ServerOptions options = {})
    {
        server = std::make_unique<tavrix::device::DeviceServer>(options);
        server->set_logger([this](const std::string& line) {
            std::lock_guard lock(mutex);
            log.push_back(line);
        });
        server->start();
    }

    std::size_t lines_with(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }

    std::mutex mutex;
    std::vector<std::string> log;
    std::unique_ptr<tavrix::device::DeviceServer> server;
};

TEST_F(DeviceLimitsTest, FiveHundredConnectionsComeAndGoAndLeaveNoDescriptorBehind)
{
    tavrix::device::ServerOptions options;
    options.max_clients = 100;
    start(options);
    const int baseline = open_descriptors();
    for (int round = 0; round < 10; ++round) {
        std::vector<int> clients;
        for (int i = 0; i < 50; ++i)
            clients.push_back(testing_support::connect_loopback(server->port()));
        ASSERT_TRUE(answered(clients.back()));
        for (int fd : clients)
            ::close(fd);
    }
    EXPECT_TRUE(testing_support::eventually([&] { return open_descriptors() == baseline; }, 1s))
        << open_descriptors() << " descriptors, " << baseline << " before";
}

TEST_F(DeviceLimitsTest, AClientThatNeverReadsIsClosedOnceItsAnswersPileUpAndTheOthersAreServed)
{
    start();
    const long memory = resident_kib();
    const int greedy = testing_support::connect_loopback(server->port());
    const int polite = testing_support::connect_loopback(server->port());
    ::fcntl(greedy, F_SETFL, O_NONBLOCK);
    std::string requests;
    while (requests.size() < 65536)
        requests += "GET /counter?PW=&";
    // Requests at full speed, answers never read: the device must close it.
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(greedy, requests.data(), requests.size(), MSG_NOSIGNAL);
        closed = n < 0 && errno != EAGAIN;
        if (n < 0 && errno == EAGAIN) {
            EXPECT_TRUE(answered(polite, 1000ms)) << "the other client is served meanwhile";
            closed = ended_by_device(greedy, 10ms);
        }
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answered(polite));
    EXPECT_EQ(lines_with("of answers unread"), 1u);
    EXPECT_LT(resident_kib() - memory, 16 * 1024) << "KiB grown";
    ::close(greedy);
    ::close(polite);
}

TEST_F(DeviceLimitsTest, ASlowClientOrAGarbageFloodDoesNotDelayTheOthersNorStayInMemory)
{
    start();
    const int slow = testing_support::connect_loopback(server->port());
    const int flood = testing_support::connect_loopback(server->port());
    const int polite = testing_support::connect_loopback(server->port());
    ASSERT_EQ(::send(slow, "G", 1, 0), 1);
    const long memory = resident_kib();
    std::size_t flooded = 0;
    std::thread garbage([&] {
        const std::string chunk(1 << 20, 'x');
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
    ASSERT_EQ(::send(slow, "T /input?PW=&", 13, 0), 13);
    EXPECT_TRUE(answered(slow));
    EXPECT_LT(resident_kib() - memory, 8 * 1024) << "KiB grown over 64 MiB of garbage";
    ::close(slow);
    ::close(polite);
}

TEST_F(DeviceLimitsTest, ClientsThatResetLeaveTheOthersServedAndNothingBehind)
{
    start();
    const int baseline = open_descriptors();
    const int polite = testing_support::connect_loopback(server->port());
    for (int i = 0; i < 50; ++i) {
        const int fd = testing_support::connect_loopback(server->port());
        ::send(fd, "GET /outp", 9, 0);
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    EXPECT_TRUE(answered(polite));
    ::close(polite);
    EXPECT_TRUE(testing_support::eventually([&] { return open_descriptors() == baseline; }, 1s))
        << open_descriptors() << " descriptors, " << baseline << " before";
}

TEST_F(DeviceLimitsTest, OneClientBeyondTheLimitIsClosedAtOnceWithOneLogLine)
{
    tavrix::device::ServerOptions options;
    options.max_clients = 2;
    start(options);
    const int first = testing_support::connect_loopback(server->port());
    const int second = testing_support::connect_loopback(server->port());
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(answered(second));
    const int third = testing_support::connect_loopback(server->port());
    EXPECT_TRUE(ended_by_device(third));
    EXPECT_EQ(lines_with("already serving 2 clients"), 1u);
    EXPECT_TRUE(answered(first));
    EXPECT_TRUE(answered(second));
    for (int fd : {first, second, third})
        ::close(fd);
}

TEST_F(DeviceLimitsTest, TheLogKeepsToItsRateAndSaysHowManyLinesItLeftOut)
{
    tavrix::device::ServerOptions options;
    options.log_lines_per_second = 5;
    start(options);
    const int fd = testing_support::connect_loopback(server->port());
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(answered(fd));
    ASSERT_TRUE(testing_support::eventually([&] { return lines_with("left out of the log") > 0; }, 3s));
    EXPECT_EQ(lines_with("left out of the log"), 1u);
    EXPECT_LE(lines_with("GET /input"), 5u);
    EXPECT_EQ(lines_with("connected from"), 1u) << "lines about connections are not limited";
    ::close(fd);
}

// CPU seconds a process has used so far.
double cpu_seconds_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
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
    EXPECT_LT(cpu_seconds_of(child) - cpu, 0.2) << "CPU seconds in 2 s while out of descriptors";
    EXPECT_TRUE(answered(clients[0])) << "the clients it has are still served";
    EXPECT_FALSE(answered(clients[19], 300ms)) << "one beyond the limit waits";

    for (int i = 0; i < 15; ++i)
        ::close(clients[i]);
    EXPECT_TRUE(answered(clients[19], 2000ms)) << "accepted once descriptors are free";

    const std::string output = simulator.output();
    std::size_t said = 0;
    for (std::size_t at = 0; (at = output.find("cannot accept more clients", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_GE(said, 1u);
    EXPECT_LE(said, 2u) << "a line when it runs out, not one per try";
    for (std::size_t i = 15; i < clients.size(); ++i)
        ::close(clients[i]);
}

}  // namespace
