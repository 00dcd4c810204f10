/*
 * Tries the TCP client, single connect attempts and the thread component on real loopback sockets
 * and threads. Most client tests start from a connected pair, act on one end and look at the
 * other: bytes written by the client are read from the accepted socket, and closing or resetting
 * that socket must show in the client's state and exceptions. Tests of silence use a listener that
 * does not answer, or a peer that does not read, and check elapsed time against the limit set.
 * Several also compare descriptor and thread counts before and after, so what is counted must be
 * set up before the first count.
 */
#include "eventually.h"
#include "loopback.h"
#include "process_stats.h"
#include "net/net_error.h"
#include "net/resolve.h"
#include "net/tcp_client.h"
#include "net/thread_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;
using tavrix::net::ConnectionClosedError;
using tavrix::net::NetError;
using tavrix::net::TcpClient;
using testing_support::Listener;

namespace {

// A client connected to a listener, with the accepted end at hand.
struct ConnectedPair {
    Listener listener;
    TcpClient client;
    // A test that closes this end itself sets it back to -1, so that the destructor does not close
    // a descriptor number that has since been given to something else.
    int peer = -1;

    ConnectedPair()
    {
        client.Host = "127.0.0.1";
        client.Port = listener.port();
        // Connecting before accepting works on one thread because the kernel completes the
        // handshake for a listening socket and keeps the connection until it is accepted.
        client.Connect();
        peer = listener.accept();
    }
    ~ConnectedPair() { ::close(peer); }

    // Everything the peer receives until the client's end of stream.
    std::string read_peer_to_end() const
    {
        // Blocks until the stream ends, so the client has to be disconnected first or the loop
        // would wait for more.
        std::string all;
        char buffer[256];
        for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
};

// What the read end returns until it holds at least `count` bytes.
std::string receive_at_least(tavrix::net::ReadEnd& connection, std::size_t count)
{
    std::string received;
    // TCP keeps no message boundaries, so three bytes may come in one piece or in three. The
    // result can be longer than `count`, and an error from receive() passes to the caller.
    while (received.size() < count) {
        const auto bytes = connection.receive();
        received.append(bytes.begin(), bytes.end());
    }
    return received;
}

TEST(TcpClient, RefusesWithoutHostOrPortOrWhenConnected)
{
    TcpClient client;
    client.Port = 1;
    EXPECT_THROW(client.Connect(), NetError);
    client.Host = "127.0.0.1";
    client.Port = 0;
    try {
        client.Connect();
        // FAIL() returns from the test and throws nothing, so the handler below sees only what
        // Connect() threw.
        FAIL() << "connected without a port";
    } catch (const NetError& e) {
        EXPECT_STREQ(e.what(), "A port is required");
    }

    ConnectedPair pair;
    // The refused second call must leave the existing connection as it was.
    EXPECT_THROW(pair.client.Connect(), NetError);
    EXPECT_TRUE(pair.client.Connected());
}

TEST(TcpClient, RefusedConnectionCarriesTheSystemErrorAndLeavesNothingOpen)
{
    TcpClient client;
    int connected_events = 0;
    client.OnConnected = [&] { ++connected_events; };
    client.Host = "127.0.0.1";
    client.Port = testing_support::closed_port();
    try {
        client.Connect();
        FAIL() << "connected to a closed port";
    } catch (const NetError& e) {
        // 111 is ECONNREFUSED on Linux; the text holds both the number and the system's wording.
        EXPECT_STREQ(e.what(), "Socket error 111: Connection refused");
    }
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(connected_events, 0);
}

TEST(TcpClient, ResolvesLocalhostInAnyCaseAndFailsOnBadNames)
{
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const char* name : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1"})
        EXPECT_EQ(tavrix::net::resolve_ipv4(name), loopback) << name;
    EXPECT_THROW(tavrix::net::resolve_ipv4(testing_support::unresolvable_host()), NetError);
    // Eleven bytes: the nine of the address, a zero byte and an x. Code that passed this on as a C
    // string would stop at the zero and accept it as 127.0.0.1.
    EXPECT_THROW(tavrix::net::resolve_ipv4(std::string("127.0.0.1\0x", 11)), NetError);
}

TEST(TcpClient, DisconnectReleasesABlockedReadAndThePeerSeesAnOrderlyEnd)
{
    ConnectedPair pair;
    int disconnected_events = 0;
    pair.client.OnDisconnected = [&] { ++disconnected_events; };
    // The read end is an object of its own, so one thread can block in receive() while another
    // calls Disconnect() on the client.
    auto connection = pair.client.take_read_end();

    std::promise<std::string> read_outcome;
    std::thread reader([&] {
        try {
            connection->receive();
            read_outcome.set_value("read a byte");
        } catch (const NetError& e) {
            read_outcome.set_value(e.what());
        }
    });
    auto outcome = read_outcome.get_future();
    // A time-out is the wanted outcome here: no value after 50 ms means that receive() is still
    // blocked, so the disconnect below has a read to release.
    EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout) << "the read should be waiting";

    pair.client.Disconnect();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "Connection closed");
    reader.join();

    // An empty result means that the peer met the end of the stream with no data before it.
    EXPECT_EQ(pair.read_peer_to_end(), "") << "no byte is sent on disconnect";
    EXPECT_FALSE(pair.client.Connected());
    pair.client.Disconnect();  // a second time: nothing
    EXPECT_EQ(disconnected_events, 1);
}

TEST(TcpClient, ReadServesEveryByteThenFailsWhenThePeerClosesAndConnectedTurnsFalse)
{
    ConnectedPair pair;
    // The zero byte is part of the data and shows that bytes are passed on by length, not as a C
    // string.
    ASSERT_EQ(::send(pair.peer, "ab\0", 3, 0), 3);
    ::shutdown(pair.peer, SHUT_WR);
    auto connection = pair.client.take_read_end();
    EXPECT_EQ(receive_at_least(*connection, 3), std::string("ab\0", 3));
    // The end is reported by a call of its own, after the three bytes were handed over.
    EXPECT_THROW(connection->receive(), ConnectionClosedError);
    EXPECT_FALSE(pair.client.Connected());
    // The peer closed only its sending side and could still read, yet the client treats the
    // connection as over and refuses to write.
    EXPECT_THROW(pair.client.Write("x"), ConnectionClosedError);
}

TEST(TcpClient, OnceThePeerHasClosedNothingIsWrittenEvenBeforeTheReaderGetsThere)
{
    ConnectedPair pair;
    // Eight bytes, because the terminating zero is sent along with the seven characters.
    ASSERT_EQ(::send(pair.peer, "input;1", 8, 0), 8);
    ::close(pair.peer);
    pair.peer = -1;
    // Nothing has been read at this point, so Connected() has to notice the peer's close by
    // itself. The wait gives the close time to arrive.
    EXPECT_TRUE(testing_support::eventually([&] { return !pair.client.Connected(); }));
    EXPECT_THROW(pair.client.Write("GET /output?PW=&"), ConnectionClosedError);
    // The bytes before the close are still there for the reader.
    auto connection = pair.client.take_read_end();
    // Noticing the close must not use up data: all eight bytes are still delivered before the
    // error.
    EXPECT_EQ(receive_at_least(*connection, 8), std::string("input;1", 8));
    EXPECT_THROW(connection->receive(), ConnectionClosedError);
}

TEST(TcpClient, WritesWholeTextAndFailsWithoutAConnection)
{
    TcpClient never_connected;
    EXPECT_THROW(never_connected.Write("GET /output?PW=&"), ConnectionClosedError);

    ConnectedPair pair;
    pair.client.Write("GET /output?PW=&");
    pair.client.Write("GET /input?PW=&");
    pair.client.Disconnect();
    // The two texts arrive joined, 16 and 15 characters, with no separator or terminator added by
    // Write(). Disconnecting first gives the read its end and must not drop what was written.
    EXPECT_EQ(pair.read_peer_to_end(), "GET /output?PW=&GET /input?PW=&");
}

TEST(TcpClient, WriteToAResetPeerFailsWithAnErrorInsteadOfASignal)
{
    ConnectedPair pair;
    // Lingering switched on with a time of zero makes close() send a reset in place of an orderly
    // end.
    const linger abort{1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(pair.peer);
    pair.peer = -1;
    // The first write may still be taken by the kernel; a later one must fail.
    bool failed = false;
    // The pause after each successful write gives the reset time to arrive. A SIGPIPE would end
    // the whole test program, so reaching the checks below already shows that none was raised.
    for (int i = 0; i < 100 && !failed; ++i) {
        try {
            pair.client.Write("GET /output?PW=&");
            std::this_thread::sleep_for(1ms);
        } catch (const NetError& e) {
            failed = true;
            const std::string message = e.what();
            // Which error comes depends on whether the reset is met by the write itself or noticed
            // before it, so both wordings are accepted.
            EXPECT_TRUE(message.starts_with("Socket error ") || message == "Connection closed") << message;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(pair.client.Connected());
}

TEST(TcpClient, WriteThatTheTransportCannotTakeTimesOutAndCloses)
{
    ConnectedPair pair;
    pair.client.SendTimeout = 200ms;
    // One MiB per write, at most 256 of them: far more than socket buffers usually hold, while the
    // loop still ends if no time-out comes.
    const std::string chunk(1 << 20, 'x');
    bool timed_out = false;
    // The peer never reads: the buffers fill up and a write can't finish.
    for (int i = 0; i < 256 && !timed_out; ++i) {
        try {
            pair.client.Write(chunk);
        } catch (const tavrix::net::SendTimeoutError&) {
            timed_out = true;
        }
    }
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(pair.client.Connected());
}

TEST(ThreadComponent, RunsUntilStoppedAndAFailedCallEndsItQuietly)
{
    tavrix::net::ThreadComponent component;
    std::atomic<int> calls{0};
    // The function is called again and again while the component is active; the third call throws,
    // which ends the thread without the exception getting out of it.
    component.set_on_run([&] {
        if (++calls == 3)
            throw std::runtime_error("fails");
    });
    EXPECT_FALSE(component.active());
    component.set_active(true);
    // No one calls set_active(false), so the component must turn inactive on its own after the
    // failure.
    EXPECT_TRUE(testing_support::eventually([&] { return !component.active(); }));
    EXPECT_EQ(calls.load(), 3);
}

TEST(ThreadComponent, ANewStartWaitsForTheEarlierThreadSoOnlyOneRuns)
{
    tavrix::net::ThreadComponent component;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> starts{0};
    component.set_on_run([&] {
        const int now = ++running;
        // Raises `most` to `now` if that is higher. A failed exchange loads the current value into
        // `seen`, so the loop tries again only while `now` is still the larger.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++starts;
        // Keeps each call open for a while, so that two threads running at once would overlap and
        // push `most` to 2.
        std::this_thread::sleep_for(1ms);
        --running;
    });
    for (int i = 1; i <= 20; ++i) {
        component.set_active(true);
        // `starts` counts calls, not threads, and one round may add several, hence "at least".
        ASSERT_TRUE(testing_support::eventually([&] { return starts.load() >= i; }));
        component.set_active(false);
    }
    // The counters are declared after the component and so are destroyed before it; the thread
    // uses them by reference and must have ended before that.
    component.stop_and_wait();
    EXPECT_EQ(most.load(), 1);
}

}  // namespace

namespace {

using tavrix::net::ConnectAttempt;
using testing_support::open_descriptors;
using testing_support::SilentListener;
using testing_support::thread_count;

TEST(ConnectAttempt, ASilentAddressGivesUpAtTheLimitNamingAddressAndPort)
{
    SilentListener silent;
    // Taken after the listener exists, so that only the attempt's own descriptors can make a
    // difference.
    const int descriptors = open_descriptors();
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block destroys the attempt before time and descriptors are checked.
        ConnectAttempt attempt("127.0.0.1", silent.port(), 300ms);
        attempt.wait();  // its own thread may have given up at the same moment
        try {
            attempt.take();
            FAIL() << "connected to a silent address";
        } catch (const NetError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "No answer from 127.0.0.1, port " + std::to_string(silent.port()) + ", within 300 ms");
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the attempt did not give up early; the upper one leaves 500 ms
    // for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 800ms);
    EXPECT_EQ(open_descriptors(), descriptors) << "the attempt's socket is closed";
}

TEST(ConnectAttempt, GivingUpEndsAHandshakeAtOnceAndLeavesNothingRunning)
{
    SilentListener silent;
    std::thread([] {}).join();  // a sanitizer's runtime starts a thread of its own with the first one
    const int descriptors = open_descriptors();
    const int threads = thread_count();
    const auto start = std::chrono::steady_clock::now();
    {
        ConnectAttempt attempt("127.0.0.1", silent.port(), 5s);
        std::this_thread::sleep_for(50ms);  // well into the handshake
    }
    // Far below the attempt's limit of 5 s, so destroying it in mid-handshake did not wait for
    // that limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(thread_count(), threads);
}

TEST(ConnectAttempt, TellsWhenFinishedOnceAndAtOnceWhenAlreadyDone)
{
    Listener listener;
    ConnectAttempt attempt("127.0.0.1", listener.port(), 5s);
    std::promise<void> told;
    attempt.notify_when_finished([&] { told.set_value(); });
    ASSERT_EQ(told.get_future().wait_for(5s), std::future_status::ready);
    int calls = 0;
    // The attempt has finished by now, so the function is called before this call returns, and a
    // plain int can be checked straight away.
    attempt.notify_when_finished([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(attempt.take());
}

TEST(TcpClient, ConnectToASilentAddressFailsAfterItsTimeOut)
{
    SilentListener silent;
    TcpClient client;
    client.Host = "127.0.0.1";
    client.Port = silent.port();
    client.ConnectTimeout = 200ms;
    bool waited = false;
    // Connect() hands the running attempt to this function. Returning true lets it go on to the
    // attempt's outcome, here the time-out; returning false, as further down, gives the connection
    // up as cancelled.
    client.WaitForConnect = [&](ConnectAttempt& attempt) {
        waited = true;
        attempt.wait();
        return true;
    };
    EXPECT_THROW(client.Connect(), NetError);
    EXPECT_TRUE(waited);
    EXPECT_FALSE(client.Connected());

    client.WaitForConnect = [](ConnectAttempt&) { return false; };
    EXPECT_THROW(client.Connect(), tavrix::net::ConnectCancelled);
}

TEST(ThreadComponent, AStartThatFailsLeavesItInactiveAndALaterStartRuns)
{
    int starts = 0;
    // Replaces the way the component starts its thread: the first start throws as if the system
    // had no threads left, and later ones run the body normally.
    tavrix::net::ThreadComponent component([&](std::function<void(std::stop_token)> body) {
        if (++starts == 1)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::jthread(std::move(body));
    });
    std::atomic<int> calls{0};
    component.set_on_run([&] {
        ++calls;
        std::this_thread::sleep_for(1ms);
    });
    EXPECT_THROW(component.set_active(true), std::system_error);
    EXPECT_FALSE(component.active());

    // The earlier failure must not leave the component half started, or this second start would
    // have no effect.
    component.set_active(true);
    EXPECT_TRUE(component.active());
    EXPECT_TRUE(testing_support::eventually([&] { return calls.load() > 0; }));
}

}  // namespace

namespace {

using tavrix::net::SendTimeoutError;

// Requests of one size, each telling its number, so that the peer can check
// that every one arrived whole and in order.
std::string numbered_request(int number)
{
    // Number 7 gives "GET /output?PW=7&" filled up with & to 1000 bytes. The fixed length lets the
    // peer's data be cut into requests by offset alone.
    std::string text = "GET /output?PW=" + std::to_string(number) + '&';
    text.resize(1000, '&');
    return text;
}

TEST(TcpClient, TryWriteSkipsWhenTheDeviceTakesNothingAndNeverSplitsARequest)
{
    ConnectedPair pair;
    // The peer reads nothing until both sides' buffers are full.
    int accepted = 0;
    int attempts = 0;
    // Stops after ten refusals in all, not necessarily in a row. A refused request uses up its
    // number as well, so the accepted numbers can have gaps.
    while (attempts - accepted < 10 && attempts < 100000)
        accepted += pair.client.TryWrite(numbered_request(attempts++)) ? 1 : 0;
    ASSERT_LT(attempts, 100000) << "the buffers never filled";

    // Now the peer reads everything; what it got must be the accepted
    // requests, whole and in order, with nothing of the skipped ones.
    std::string expected;
    int number = 0;
    std::string received;
    char buffer[65536];
    const std::size_t target = static_cast<std::size_t>(accepted) * 1000;
    while (received.size() < target) {
        // Finishing a request taken in part is the client's job, on its next try.
        pair.client.Flush();
        // Does not block: part of a request may still be with the client, and only the next
        // Flush() in this loop can send it.
        const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(100us);
    }
    // Walks through the attempted numbers and passes over those that were skipped. With 0, 1 and 3
    // accepted, the data at offset 2000 does not match request 2 but does match request 3.
    for (int i = 0; number < accepted; ++i) {
        if (received.compare(expected.size(), 1000, numbered_request(i)) == 0) {
            expected += numbered_request(i);
            ++number;
        }
        // Running out of attempted numbers before every accepted one is found means that a request
        // arrived damaged or out of order.
        ASSERT_LT(i, attempts);
    }
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(pair.client.TryWrite(numbered_request(-1))) << "room again once the device reads";
}

TEST(TcpClient, ADeviceThatTakesNothingEndsTheConnectionSayingForHowLong)
{
    ConnectedPair pair;
    pair.client.SendTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
        for (int i = 0; i < 1000000; ++i) {
            // A refusal returns at once, so the pause lets time pass without spinning until the
            // client's limit is reached and TryWrite() throws.
            if (!pair.client.TryWrite(numbered_request(i)))
                std::this_thread::sleep_for(1ms);
        }
    } catch (const SendTimeoutError& e) {
        message = e.what();
    }
    ASSERT_FALSE(message.empty());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // Skips the five characters of " for " and reads the digits after it: "for 312" gives 312.
    const long long idle_ms = std::stoll(message.substr(message.find(" for ") + 5));
    EXPECT_GE(idle_ms, 300);
    // The time named is how long the device took nothing, not how long the test ran. It must lie
    // close to the limit of 300 ms, while the whole run, with the filling of the buffers, may take
    // up to 3 s.
    EXPECT_LT(idle_ms, 400);
    EXPECT_FALSE(pair.client.Connected());
}

}  // namespace
