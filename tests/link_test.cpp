// The link to a device without the window: the attempt, requests on the
// wire, the device's answers, and every way a connection ends.

#include "eventually.h"
#include "link_recorder.h"
#include "loopback.h"
#include "process_stats.h"
#include "net/net_error.h"
#include "net/resolve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;
using tavrix::net::ConnectionClosedError;
using tavrix::net::ConnectionLimits;
using tavrix::net::NetError;
using tavrix::net::Origin;
using testing_support::LinkRecorder;
using testing_support::Listener;
using testing_support::open_descriptors;
using testing_support::settled_thread_count;
using testing_support::thread_count;

namespace {

using Clock = std::chrono::steady_clock;

ConnectionLimits limits(std::chrono::milliseconds connect, std::chrono::milliseconds stalled = 5s)
{
    ConnectionLimits l;
    l.connect = connect;
    l.stalled = stalled;
    return l;
}

// A link connected to a listener, with the accepted end at hand.
struct Connected {
    explicit Connected(ConnectionLimits l = {}, bool taking = true, int peer_receive_buffer = 0)
        : listener(8, peer_receive_buffer), recorder("127.0.0.1", listener.port(), l, taking)
    {
        peer = listener.accept();
        EXPECT_TRUE(recorder.wait_connected());
    }
    ~Connected()
    {
        if (peer >= 0)
            ::close(peer);
    }

    // What the peer receives until it has `count` bytes or the stream ends.
    std::string receive(std::size_t count = SIZE_MAX) const
    {
        std::string all;
        char buffer[65536];
        for (ssize_t n; all.size() < count && (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    void reset_peer()
    {
        const linger abort{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer);
        peer = -1;
    }

    Listener listener;
    LinkRecorder recorder;
    int peer = -1;
};

// Requests of one size, each telling its number, so that the peer can check
// that every one arrived whole and in order.
std::string numbered_request(int number, std::size_t size = 1000)
{
    std::string text = "GET /output?PW=" + std::to_string(number) + '&';
    text.resize(size, '&');
    return text;
}

TEST(Link, RefusesWithoutHostOrPort)
{
    try {
        LinkRecorder recorder("127.0.0.1", 0);
        FAIL() << "started without a port";
    } catch (const NetError& e) {
        EXPECT_STREQ(e.what(), "A port is required");
    }
    EXPECT_THROW(LinkRecorder("", 1), NetError);
}

TEST(Link, ResolvesLocalhostInAnyCaseAndRefusesWhatNamesNoIpv4Host)
{
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const char* name : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1"})
        EXPECT_EQ(tavrix::net::resolve_ipv4(name), loopback) << name;
    EXPECT_THROW(tavrix::net::resolve_ipv4(testing_support::unresolvable_host()), NetError);
    EXPECT_THROW(tavrix::net::resolve_ipv4(std::string("127.0.0.1\0x", 11)), NetError);
    EXPECT_THROW(tavrix::net::resolve_ipv4("::1"), NetError);
}

struct AttemptCase {
    const char* name;
    std::string host;
    int port;             // 0: a closed port, -1: a silent one
    std::string message;  // %p: the port
    std::chrono::milliseconds at_least, below;
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class FailedAttemptTest : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(FailedAttemptTest, ReportsTheCauseOnceAndLeavesNothingBehind)
{
    const AttemptCase& c = GetParam();
    testing_support::SilentListener silent;
    std::thread([] {}).join();  // a sanitizer's runtime starts a thread of its own with the first one
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    const int port = c.port == 0 ? testing_support::closed_port() : c.port < 0 ? silent.port() : c.port;
    std::string message = c.message;
    if (const auto at = message.find("%p"); at != std::string::npos)
        message.replace(at, 2, std::to_string(port));

    const auto start = Clock::now();
    {
        LinkRecorder recorder(c.host, static_cast<std::uint16_t>(port), limits(300ms));
        EXPECT_EQ(recorder.wait_failed(), message);
        EXPECT_FALSE(recorder.link->open());
        EXPECT_THROW(recorder.link->send("GET /input?PW=&", Origin::user), ConnectionClosedError);
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    // A look-up's helper thread lets go of its own descriptor as it ends.
    EXPECT_TRUE(testing_support::eventually([&] { return open_descriptors() == descriptors; }, 1s));
    EXPECT_TRUE(testing_support::eventually([&] { return thread_count() == threads; }, 1s));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedAttemptTest,
    ::testing::Values(
        AttemptCase{"refused", "127.0.0.1", 0, "Socket error 111: Connection refused", 0ms, 200ms},
        AttemptCase{"silent", "127.0.0.1", -1, "No answer from 127.0.0.1, port %p, within 300 ms", 300ms, 600ms},
        AttemptCase{"name_not_found", testing_support::unresolvable_host(), 42280,
                    std::string("The host '") + testing_support::unresolvable_host() +
                        "' was not found (Name or service not known)",
                    0ms, 200ms},
        AttemptCase{"ipv6", "::1", 42280,
                    "'::1' is an IPv6 address; the device is reached over IPv4 only, so it cannot be used", 0ms,
                    200ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Link, DestroyedDuringAnAttemptEndsAtOnceAndReportsNothing)
{
    testing_support::SilentListener silent;
    std::thread([] {}).join();
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    const auto start = Clock::now();
    {
        LinkRecorder recorder("127.0.0.1", silent.port());
        std::this_thread::sleep_for(50ms);  // well into the handshake
    }
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(thread_count(), threads);
}

TEST(Link, RequestsGoOutWholeAndInOrderAndTheEndSendsNothingQueued)
{
    Connected c;
    EXPECT_TRUE(c.recorder.link->open());
    for (int i = 0; i < 100; ++i)
        c.recorder.link->send(numbered_request(i, 40), i % 2 ? Origin::user : Origin::polling);
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += numbered_request(i, 40);
    EXPECT_EQ(c.receive(expected.size()), expected);
    EXPECT_TRUE(testing_support::eventually([&] { return c.recorder.link->idle(); }));

    const int threads = settled_thread_count();
    c.recorder.link.reset();
    EXPECT_EQ(c.receive(), "") << "an orderly end, and no byte";
    EXPECT_EQ(thread_count(), threads - 1);
    EXPECT_FALSE(c.recorder.wait_ended(50ms)) << "an end of the owner's is not reported";
}

struct EndCase {
    const char* name;
    bool reset;         // or an orderly close
    bool user_waiting;  // a request of the user's waits when the device goes
    std::string message;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LinkEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(LinkEndTest, AnswersBeforeTheEndArriveThenTheEndWithItsCause)
{
    const EndCase& c = GetParam();
    Connected link(limits(5s), true);
    // Full buffers: whatever the user asks now can't reach the device.
    const int small = 4096;
    ::setsockopt(link.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (c.user_waiting) {
        link.recorder.link->send(std::string(8 << 20, 'x'), Origin::user);
        ASSERT_TRUE(testing_support::eventually([&] { return !link.recorder.link->idle(); }));
    }
    ASSERT_EQ(::send(link.peer, "output;3\0input;1\0count", 23, 0), 23);
    ASSERT_TRUE(link.recorder.wait_results(2));
    if (c.reset)
        link.reset_peer();
    else
        ::shutdown(link.peer, SHUT_WR);

    const auto end = link.recorder.wait_ended();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message, c.message);
    EXPECT_EQ(end->request_lost, c.user_waiting);
    const std::vector<tavrix::ParseResult> expected{tavrix::OutputStates{true, true},
                                                    tavrix::InputStates{true, false}};
    EXPECT_EQ(link.recorder.results(), expected) << "the unfinished frame is dropped";
    EXPECT_FALSE(link.recorder.link->open());
    EXPECT_THROW(link.recorder.link->send("GET /input?PW=&", Origin::user), ConnectionClosedError);
    EXPECT_FALSE(link.recorder.link->send("GET /input?PW=&", Origin::polling)) << "a poll is dropped quietly";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LinkEndTest,
    ::testing::Values(EndCase{"device_closes", false, false, "Connection closed"},
                      EndCase{"device_resets", true, false, "Socket error 104: Connection reset by peer"},
                      EndCase{"device_resets_with_a_request_waiting", true, true,
                              "Socket error 104: Connection reset by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Link, ADeviceThatTakesNothingEndsTheLinkSayingForHowLong)
{
    Connected c(limits(5s, 300ms));
    // A request larger than every buffer on the way: part of it is never taken.
    const auto start = Clock::now();
    c.recorder.link->send(numbered_request(0, 4 << 20), Origin::polling);
    const auto end = c.recorder.wait_ended();
    ASSERT_TRUE(end);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(end->request_lost) << "a stall is reported whoever asked";
    const std::string& message = end->message;
    EXPECT_TRUE(message.starts_with("Send timed out: the device took no data for ")) << message;
    const long long idle_ms = std::stoll(message.substr(message.find(" for ") + 5));
    EXPECT_GE(idle_ms, 300);
    EXPECT_LT(idle_ms, 450);
}

TEST(Link, IsIdleOnlyWhenNothingWaitsAndRequestsMadeMeanwhileArriveWholeInOrder)
{
    Connected c;
    // The device reads nothing: large polls fill its buffers, and the rest waits.
    std::vector<std::string> requests;
    while (requests.size() < 64 && testing_support::eventually([&] { return c.recorder.link->idle(); }, 200ms)) {
        requests.push_back(numbered_request(static_cast<int>(requests.size()), 1 << 20));
        c.recorder.link->send(requests.back(), Origin::polling);
    }
    ASSERT_LT(requests.size(), 64u) << "the buffers never filled";
    EXPECT_FALSE(c.recorder.link->idle());
    // Requests made while it takes nothing wait their turn.
    for (int i = 0; i < 50; ++i) {
        requests.push_back(numbered_request(static_cast<int>(requests.size())));
        c.recorder.link->send(requests.back(), Origin::user);
    }
    EXPECT_FALSE(c.recorder.link->idle());

    std::string expected;
    for (const std::string& request : requests)
        expected += request;
    EXPECT_TRUE(c.receive(expected.size()) == expected) << "a request was split, lost or out of order";
    EXPECT_TRUE(testing_support::eventually([&] { return c.recorder.link->idle(); }));
    EXPECT_EQ(c.recorder.wait_ended(10ms), std::nullopt);
}

TEST(Link, TooMuchWaitingRefusesTheUsersRequestAndSkipsAPoll)
{
    ConnectionLimits l;
    l.queued_bytes = 64 << 10;
    // A peer that reads nothing into a small buffer that does not grow.
    Connected c(l, true, 4096);
    // Far more than the socket's buffers hold. Until they are full the link
    // may move a refused request's predecessors on into the socket, and a
    // poll right after finds room again; once they are full, a refusal and
    // a skipped poll go together.
    bool refused = false, skipped = false;
    for (int i = 0; i < 256 && !skipped; ++i) {
        try {
            c.recorder.link->send(std::string(1 << 20, 'x'), Origin::user);
        } catch (const NetError& e) {
            EXPECT_STREQ(e.what(), "Too many requests are waiting for the device; this one was not sent");
            refused = true;
            skipped = !c.recorder.link->send("GET /input?PW=&", Origin::polling);
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(c.recorder.link->open());
}

}  // namespace
