// One device session driven step by step with a clock of the test's own, on
// real loopback sockets: no sleep, and no thread but a name's look-up.

#include "loopback.h"
#include "net/net_error.h"
#include "net/unique_fd.h"
#include "protocol/request.h"
#include "session/device_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using tavrix::DeviceSession;
using tavrix::Limit;
using tavrix::Origin;
using tavrix::ParseResult;
using tavrix::Request;
using tavrix::SessionEnd;
using tavrix::TimePoint;

namespace {

// The tests hand this time and offsets from it to the session, so timeouts are reached by passing
// a later value and not by waiting.
const TimePoint t0{std::chrono::hours(1)};

// Every report, as a line with its time in ms from t0.
struct Recorder : tavrix::SessionListener {
    std::vector<std::string> lines;
    // Kept whole because the line for an end carries just the cause; tests read request_lost from
    // here. It stays empty until ended() is called.
    std::optional<SessionEnd> end;

    void add(const std::string& what, TimePoint now)
    {
        // The division drops fractions of a millisecond, so a report at t0 + 10us reads "@0".
        lines.push_back(what + " @" + std::to_string((now - t0) / 1ms));
    }
    void connected(TimePoint now) override { add("connected", now); }
    void connect_failed(const std::string& cause, TimePoint now) override { add("failed: " + cause, now); }
    void frame(std::string_view bytes, const ParseResult&, TimePoint arrival) override
    {
        // Uses the arrival time handed over with the frame, which is what the ordering test checks
        // against the time of each turn.
        add("frame " + std::string(bytes), arrival);
    }
    void sent(const Request& request, Origin origin, TimePoint now) override
    {
        // The request kind appears as its enum number, so a line reads "sent user " or "sent poll
        // " followed by that number.
        add(std::string(origin == Origin::user ? "sent user " : "sent poll ") +
                std::to_string(static_cast<int>(request.kind)),
            now);
    }
    void limit_reached(Limit limit, TimePoint now) override
    {
        add(limit == Limit::frame_length ? "limit frame_length" : "limit", now);
    }
    void ended(const SessionEnd& e, TimePoint now) override
    {
        end = e;
        add("ended: " + e.cause, now);
    }
};

// A session connected to a peer of the test's own on 127.0.0.1.
struct Linked {
    // Opens a real connection before the test body starts. The members are built in the order they
    // are declared, not the order written here: the listener must exist for its port and the
    // recorder for the reference the session is given.
    explicit Linked(int peer_receive_buffer = 0, tavrix::SessionLimits limits = {})
        : listener(8, peer_receive_buffer), session("127.0.0.1", listener.port(), recorder, t0, limits)
    {
        // Stops on failure as well as success, since a finished session would never open. The
        // clock stays at t0, so connecting uses up none of the time the test measures.
        while (!session.open() && !session.finished())
            turn(t0);
        // The kernel completes the handshake from the listen backlog, so the session can be open
        // before this accept takes the connection.
        peer.reset(listener.accept());
        // Drops the "connected" line, so that tests compare just what happens after the link is
        // up.
        recorder.lines.clear();
    }

    // Waits (in real time, at most a second) for what the session waits for,
    // then steps it at `now`.
    void turn(TimePoint now, int wait_ms = 1000)
    {
        pollfd watched{session.fd(), session.events(), 0};
        // A session without a descriptor gives -1; poll is then skipped and the step below acts on
        // the time alone. A timeout or a poll error also leads to a step with no events.
        const int ready = watched.fd < 0 ? 0 : ::poll(&watched, 1, wait_ms);
        session.step(ready > 0 ? watched.revents : 0, now);
    }
    // Steps while anything is ready.
    void settle(TimePoint now)
    {
        // The bound of 100 steps keeps a session that stays ready without making progress from
        // hanging the test.
        for (int i = 0; i < 100 && !session.finished(); ++i) {
            pollfd watched{session.fd(), session.events(), 0};
            // A wait of 0 asks what is ready now, so settle() ends as soon as the kernel has
            // nothing more to take or give.
            if (::poll(&watched, 1, 0) <= 0)
                return;
            session.step(watched.revents, now);
        }
    }
    void peer_sends(std::string_view bytes) const
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion can
        // report, instead of a SIGPIPE that kills the test program. The size check also rules out
        // a partial send, which would cut a frame short.
        ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    std::string peer_receives() const
    {
        std::string all;
        char buffer[65536];
        // Takes what has already arrived and does not wait. An empty socket, an orderly end and an
        // error all stop the loop alike; peer_reads_to_end() is the one that tells them apart.
        for (ssize_t n; (n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    // Reads to the end of the stream: its bytes, and 0 for an orderly end or
    // the error that ended it.
    std::pair<std::string, int> peer_reads_to_end() const
    {
        std::string all;
        char buffer[65536];
        for (;;) {
            pollfd watched{peer.get(), POLLIN, 0};
            // ETIMEDOUT here is the helper's own mark for two seconds of silence, so a connection
            // left open fails the comparison instead of blocking the test.
            if (::poll(&watched, 1, 2000) <= 0)
                return {all, ETIMEDOUT};
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero bytes mean the other side ended its stream in order; a reset shows up below as
            // ECONNRESET.
            if (n == 0)
                return {all, 0};
            if (n < 0)
                return {all, errno};
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Keep this order. The session uses the two members above it when it is built, and destruction
    // runs backwards, so the recorder outlives the session that reports to it.
    testing_support::Listener listener;
    Recorder recorder;
    DeviceSession session;
    tavrix::net::UniqueFd peer;
};

const Request output_read = Request::output_read();
const Request input_read = Request::input_read();

TEST(DeviceSessionTest, FramesAreReportedInOrderWithTheirArrivalTimes)
{
    Linked link;
    // The length is given because a plain C string would stop at the first NUL. These 12 bytes are
    // one whole frame, its NUL and the first three letters of the next.
    link.peer_sends(std::string("output;1\0inp", 12));
    link.turn(t0 + 10ms);
    // The 19 bytes include the literal's own terminator, so empty frames stand both between the
    // two frames and after the last. The input frame began at 10 ms but is reported at 20 ms, when
    // its NUL arrived.
    link.peer_sends(std::string("ut;2\0\0counter;5;6\0", 19));
    link.turn(t0 + 20ms);
    EXPECT_EQ(link.recorder.lines,
              (std::vector<std::string>{"frame output;1 @10", "frame input;2 @20", "frame counter;5;6 @20"}));
}

TEST(DeviceSessionTest, ATicksReadsGoOutWithinTheCallAndAClickGoesBetweenTicks)
{
    Linked link;
    const Request tick[] = {output_read, input_read};
    // poll() writes during the call, so the peer can read both requests straight away without a
    // step in between.
    ASSERT_TRUE(link.session.poll(tick, u"pw", t0));
    EXPECT_EQ(link.peer_receives(), "GET /output?PW=pw&GET /input?PW=pw&") << "no wake-up spent on an idle socket";

    // send() leaves the request waiting, so settle() has to step the session before the peer can
    // see it.
    link.session.send(Request::counter_read(1), u"pw", t0 + 10ms);
    link.settle(t0 + 10ms);
    EXPECT_EQ(link.peer_receives(), "GET /counter1?PW=pw&");
    EXPECT_TRUE(link.session.poll(tick, u"pw", t0 + 20ms)) << "whether a tick waits for answers is the policy's";
    EXPECT_EQ(link.peer_receives(), "GET /output?PW=pw&GET /input?PW=pw&");
}

TEST(DeviceSessionTest, NoWakeUpIsWantedWhileNothingWaitsOrArrives)
{
    Linked link;
    // TimePoint::max() stands for no deadline: the owner may wait for the socket alone.
    EXPECT_EQ(link.session.deadline(), TimePoint::max());
    link.session.send(output_read, u"", t0);
    link.session.step(POLLOUT, t0);  // on loopback the request leaves within the send
    EXPECT_EQ(link.peer_receives(), "GET /output?PW=&");
    EXPECT_EQ(link.session.deadline(), TimePoint::max());
    // Writability must no longer be asked for once the queue is empty. An idle socket is nearly
    // always writable, so poll would return at once again and again.
    EXPECT_EQ(link.session.events(), POLLIN);
}

TEST(DeviceSessionTest, ADeviceThatTakesNothingForFiveSecondsEndsTheConnectionWithTheCause)
{
    // A small receive buffer on a peer that reads nothing makes the connection fill up quickly.
    Linked link(2048);
    // Each request is 15 + 4000 + 1 = 4016 bytes, so 64 of them come to 257,024 bytes, enough to
    // leave some waiting in the session once the kernel's buffers are full.
    const std::u16string password(4000, u'p');
    for (int i = 0; i < 64; ++i) {
        link.session.send(output_read, password, t0);
        link.settle(t0);
    }
    ASSERT_TRUE(link.session.open());
    // Looked at ten times a second, and ended at the fifth second.
    TimePoint now = t0;
    while (link.session.open()) {
        // The clock jumps straight to the time the session asks to be woken at, so five seconds
        // pass without real waiting and each wake-up's spacing can be checked.
        const TimePoint wanted = link.session.deadline();
        ASSERT_GE(wanted - now, 99ms) << "woken sooner than needed";
        ASSERT_LE(wanted - now, 100ms);
        now = wanted;
        link.turn(now, 0);
        // Ends the loop should the session never give up.
        ASSERT_LE(now - t0, 6s);
    }
    // The kernel may take the last bytes a moment after t0 (a delayed
    // acknowledgement), which the session sees at its first look.
    EXPECT_TRUE(now - t0 == 5000ms || now - t0 == 5100ms) << (now - t0) / 1ms;
    // Just the start is compared, because the time after the @ may be 5000 or 5100.
    EXPECT_TRUE(link.recorder.lines.back().starts_with(
        "ended: Send timed out: the device took no data for 5000 ms, so the connection was closed @"))
        << link.recorder.lines.back();
    // Requests were still waiting when the connection ended. In PeerEndTest none were, and the
    // flag is false there.
    EXPECT_TRUE(link.recorder.end->request_lost);
}

struct EndCase {
    const char* name;
    bool reset;
    const char* cause;
};

class PeerEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(PeerEndTest, EndsTheSessionWithItsCauseAfterTheFramesBeforeIt)
{
    Linked link;
    link.peer_sends(std::string("output;3\0", 9));
    // The frame gets a turn of its own before the peer goes away, which is why it carries @5 and
    // the end carries @7.
    link.turn(t0 + 5ms);
    if (GetParam().reset) {
        // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly
        // end.
        const linger abort{1, 0};
        ::setsockopt(link.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    // Closes the peer's descriptor, which sends the end or the reset to the session.
    link.peer.reset();
    link.turn(t0 + 7ms);
    EXPECT_EQ(link.recorder.lines,
              (std::vector<std::string>{"frame output;3 @5", std::string("ended: ") + GetParam().cause + " @7"}));
    EXPECT_FALSE(link.recorder.end->request_lost);
    EXPECT_TRUE(link.session.finished());
    EXPECT_EQ(link.session.fd(), -1);
}

// The error numbers in these texts are Linux's: 104 is ECONNRESET, and the refused connection
// further down shows 111, ECONNREFUSED.
INSTANTIATE_TEST_SUITE_P(, PeerEndTest,
                         testing::Values(EndCase{"closed", false, "Connection closed"},
                                         EndCase{"reset", true, "Socket error 104: Connection reset by peer"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSessionTest, AttemptsThatFailSayWhy)
{
    Recorder refused_recorder;
    DeviceSession refused("127.0.0.1", testing_support::closed_port(), refused_recorder, t0);
    // A non-blocking connect may be refused at once or a little later, so several steps are
    // allowed; the fixed time of t0 + 1ms keeps the report the same either way.
    for (int i = 0; i < 10 && !refused.finished(); ++i) {
        pollfd watched{refused.fd(), refused.events(), 0};
        refused.step(watched.fd >= 0 && ::poll(&watched, 1, 1000) > 0 ? watched.revents : 0, t0 + 1ms);
    }
    EXPECT_EQ(refused_recorder.lines, std::vector<std::string>{"failed: Socket error 111: Connection refused @1"});

    testing_support::SilentListener silent;
    Recorder silent_recorder;
    DeviceSession unanswered("127.0.0.1", silent.port(), silent_recorder, t0);
    EXPECT_EQ(unanswered.deadline(), t0 + 5s);
    // No events and a time exactly on the deadline: reaching it is enough, it need not be passed.
    unanswered.step(0, t0 + 5s);
    EXPECT_EQ(silent_recorder.lines, std::vector<std::string>{"failed: No answer from 127.0.0.1, port " +
                                                              std::to_string(silent.port()) +
                                                              ", within 5 seconds @5000"});

    Recorder ipv6_recorder;
    DeviceSession ipv6("::1", 42280, ipv6_recorder, t0);
    // TimePoint::min() is already past, so an owner steps the session without waiting. The failure
    // thus arrives through the listener from step(), and not as an exception from the constructor.
    EXPECT_EQ(ipv6.deadline(), TimePoint::min()) << "says so at once";
    ipv6.step(0, t0);
    ASSERT_EQ(ipv6_recorder.lines.size(), 1u);
    EXPECT_TRUE(ipv6_recorder.lines[0].starts_with("failed: '::1' is an IPv6 address")) << ipv6_recorder.lines[0];
}

// A host given by name, through a look-up service of the test's own.
struct NamedCase {
    const char* name;
    bool thread_starts;
    const char* lookup_error;  // nullptr: found at 127.0.0.1
    const char* report;
};

class NamedHostTest : public testing::TestWithParam<NamedCase> {};

TEST_P(NamedHostTest, TheLookUpEndsTheAttemptWithItsCauseOrLeadsToTheConnect)
{
    const NamedCase row = GetParam();
    // The service takes two functions, one that finds the address and one that starts the work, so
    // each row can make either fail. Both capture the row by value, so a look-up thread does not
    // depend on this function's variables.
    tavrix::net::LookupService lookups(
        [row](std::string_view) -> std::uint32_t {
            if (row.lookup_error)
                throw tavrix::net::LookupError(row.lookup_error);
            // The address is returned in network byte order, hence htonl.
            return htonl(INADDR_LOOPBACK);
        },
        [row](std::function<void()> work) {
            // The same kind of exception std::thread throws when the system has no room for
            // another thread; its EAGAIN text ends up in the reported cause.
            if (!row.thread_starts)
                throw std::system_error(EAGAIN, std::generic_category());
            tavrix::net::LookupService::start_detached(std::move(work));
        });
    testing_support::Listener listener;
    Recorder recorder;
    DeviceSession session("device.example", listener.port(), recorder, t0, {}, lookups);
    for (int i = 0; i < 10 && !session.open() && !session.finished(); ++i) {
        pollfd watched{session.fd(), session.events(), 0};
        // Without a descriptor to watch, the step goes ahead with no events. A finished look-up
        // has to wake this poll, or each round would cost its full second.
        session.step(watched.fd >= 0 && ::poll(&watched, 1, 1000) > 0 ? watched.revents : 0, t0 + 1ms);
    }
    EXPECT_EQ(recorder.lines, std::vector<std::string>{std::string(row.report) + " @1"});
}

INSTANTIATE_TEST_SUITE_P(
    , NamedHostTest,
    testing::Values(NamedCase{"found", true, nullptr, "connected"},
                    NamedCase{"not_found", true, "The host 'device.example' was not found (Name or service not known)",
                              "failed: The host 'device.example' was not found (Name or service not known)"},
                    NamedCase{"no_thread", false, nullptr,
                              "failed: A name look-up could not be started: Resource temporarily unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSessionTest, RequestsThatCannotGoAreRefusedAndPollsSkipped)
{
    Recorder recorder;
    // An empty host and port 0 are refused by the constructor itself, so no session exists that
    // could report a failure.
    EXPECT_THROW(DeviceSession("", 42280, recorder, t0), tavrix::net::NetError);
    EXPECT_THROW(DeviceSession("127.0.0.1", 0, recorder, t0), tavrix::net::NetError);

    tavrix::SessionLimits limits;
    limits.queued_bytes = 100;
    Linked link(0, limits);
    link.session.send(output_read, std::u16string(90, u'p'), t0);  // 106 bytes wait now
    // A request above the limit of 100 still enters an empty queue, but with those 106 bytes
    // waiting even this one of 16 bytes is refused.
    EXPECT_THROW(link.session.send(output_read, u"", t0), tavrix::net::NetError);
    const Request tick[] = {output_read};
    // A full queue makes poll() return false where send() throws: a tick can be skipped, while a
    // user's request must not vanish unnoticed.
    EXPECT_FALSE(link.session.poll(tick, u"", t0));
    link.settle(t0);
    EXPECT_TRUE(link.session.poll(tick, u"", t0)) << "room again once they went out";

    link.peer.reset();
    while (!link.session.finished())
        link.turn(t0);
    // A finished session has its own exception type, so a caller can tell it from a full queue.
    EXPECT_THROW(link.session.send(output_read, u"", t0), tavrix::net::ConnectionClosedError);
    EXPECT_FALSE(link.session.poll(tick, u"", t0));
}

TEST(DeviceSessionTest, ATooLongFrameIsSkippedAndSaidAndTheNextOneIsRead)
{
    Linked link;
    const std::string long_frame = "counter0;" + std::string(70000, '7');
    link.peer_sends(long_frame + std::string("\0output;1\0", 10));
    // The 70,009 characters may take several reads, so the test turns until both reports are
    // there, at most 100 times. The times in the lines depend on the number of reads and are left
    // out of the checks below.
    for (TimePoint now = t0; link.recorder.lines.size() < 2 && now < t0 + 100ms; now += 1ms)
        link.turn(now);
    ASSERT_EQ(link.recorder.lines.size(), 2u);
    EXPECT_TRUE(link.recorder.lines[0].starts_with("limit frame_length"));
    EXPECT_TRUE(link.recorder.lines[1].starts_with("frame output;1"));
}

TEST(DeviceSessionTest, CloseSendsNothingNewAndReportsNothing)
{
    Linked link;
    // These bytes matter for the ending: closing a socket that still holds unread data makes Linux
    // send a reset, so the session has to read them away first.
    link.peer_sends(std::string(20000, 'x') + std::string("\0output;1\0", 10));  // unread answers
    link.session.send(output_read, u"", t0);
    link.session.send(input_read, u"", t0);
    // Neither request has begun to go out, so both are dropped, and the frame among the unread
    // answers is not reported either.
    link.session.close(t0);
    for (int i = 0; i < 10 && !link.session.finished(); ++i)
        link.turn(t0 + 1ms);
    EXPECT_TRUE(link.session.finished());
    EXPECT_TRUE(link.recorder.lines.empty());
    EXPECT_EQ(link.peer_reads_to_end(), std::make_pair(std::string(), 0)) << "an orderly end, nothing sent";
}

// A request longer than the socket takes at once has begun to go out when
// the owner ends the connection.
struct BegunRequest : Linked {
    // Both ends get small buffers, so the kernel can take just a part of the 40,016 bytes before
    // the peer reads.
    BegunRequest() : Linked(2048)
    {
        const int small = 4096;
        ::setsockopt(session.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        session.send(output_read, password, t0);
        settle(t0);
        // A request is reported as sent once its last byte has gone to the kernel, so an empty
        // list shows that it is still under way.
        EXPECT_TRUE(recorder.lines.empty()) << "not whole yet";
        session.close(t0);
    }
    // Both members are initialised before the constructor's body runs, so the body can already use
    // the password.
    const std::u16string password = std::u16string(40000, u'p');
    const std::string request = "GET /output?PW=" + std::string(40000, 'p') + "&";
};

TEST(DeviceSessionTest, ABegunRequestIsFinishedWithinTheDrainThenTheEndIsOrderly)
{
    BegunRequest link;
    std::string received;
    // Steps of 10 microseconds leave room for thousands of turns within the 100 ms drain, so slow
    // progress on a real socket does not use up the session's time.
    for (TimePoint now = t0; !link.session.finished(); now += 10us) {
        // The peer has to read on each round; that frees buffer space and lets the rest of the
        // request leave.
        received += link.peer_receives();
        link.turn(now, 100);
        ASSERT_LT(now - t0, 100ms);
    }
    // The session can finish while its last bytes are still in the kernel's buffers, so the
    // remainder is read here and joined to what came earlier.
    const auto [rest, end] = link.peer_reads_to_end();
    EXPECT_EQ(received + rest, link.request);
    EXPECT_EQ(end, 0);
}

TEST(DeviceSessionTest, ABegunRequestThatCannotBeFinishedEndsInAReset)
{
    BegunRequest link;
    // Half the drain time is gone and the peer has read nothing: the session must still be trying.
    // At 100 ms exactly it gives up.
    link.turn(t0 + 50ms, 0);
    EXPECT_FALSE(link.session.finished());
    link.turn(t0 + 100ms, 0);
    EXPECT_TRUE(link.session.finished());
    const auto [received, end] = link.peer_reads_to_end();
    // The peer got a part of the request at most; the reset tells it not to take that part for a
    // complete one.
    EXPECT_LT(received.size(), link.request.size());
    EXPECT_EQ(end, ECONNRESET) << "never half a request and an orderly end";
}

}  // namespace
