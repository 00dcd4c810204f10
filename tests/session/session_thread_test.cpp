// The session on a thread of its own, as the window runs it.

#include "eventually.h"
#include "loopback.h"
#include "net/unique_fd.h"
#include "session/session_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>

using tavrix::SessionThread;
using testing_support::eventually;

namespace {

// Gathers what successive takes hand over: flags once true stay true, frame counts add up, and a
// value absent from one take leaves the earlier one in place. The checks therefore hold however
// the reports are split between takes.
struct Owner {
    std::atomic<int> wakes{0};
    SessionThread::Reports all;

    // Takes whatever there is, as the window does after a wake.
    void take(SessionThread& thread)
    {
        SessionThread::Reports r = thread.take();
        all.connected = all.connected || r.connected;
        if (r.failed)
            all.failed = r.failed;
        if (r.ended)
            all.ended = r.ended;
        all.frames += r.frames;
        all.finished = all.finished || r.finished;
        if (r.latest.counter[0])
            all.latest.counter[0] = r.latest.counter[0];
        if (r.latest.outputs)
            all.latest.outputs = r.latest.outputs;
    }
};

TEST(SessionThreadTest, ReportsTheNewestValuesAndEndsWithoutTheOwnerWaiting)
{
    testing_support::Listener listener;
    Owner owner;
    // The callback holds a reference to owner, so owner is declared first and outlives the thread
    // object.
    SessionThread thread("127.0.0.1", listener.port(), [&] { ++owner.wakes; });
    tavrix::net::UniqueFd peer(listener.accept());
    ASSERT_TRUE(eventually([&] { return thread.open(); }));
    thread.send(tavrix::Request::counter_read(0), u"pw");
    // Exactly the length of the request expected below; MSG_WAITALL joins it up if it comes in
    // pieces.
    std::string request(20, '\0');
    ASSERT_EQ(::recv(peer.get(), request.data(), request.size(), MSG_WAITALL), 20);
    EXPECT_EQ(request, "GET /counter0?PW=pw&");

    // The length is given because the text holds NUL bytes, at which a plain C string would stop:
    // 11 + 11 + 9 = 31, each frame's closing NUL included.
    const std::string frames("counter0;1\0counter0;2\0output;1\0", 31);
    ::send(peer.get(), frames.data(), frames.size(), 0);
    ASSERT_TRUE(eventually([&] {
        owner.take(thread);
        return owner.all.frames == 3;
    }));
    EXPECT_TRUE(owner.all.connected);
    // The second counter frame replaces the first, whether both came in one take or in two.
    EXPECT_EQ(owner.all.latest.counter[0], u"2");
    EXPECT_EQ(owner.all.latest.outputs, (tavrix::OutputStates{true, false}));

    thread.close();
    EXPECT_FALSE(thread.open());
    ASSERT_TRUE(eventually([&] {
        owner.take(thread);
        return owner.all.finished;
    }));
    EXPECT_FALSE(owner.all.ended) << "an end the owner asked for is not reported";
    char byte;
    // A return of 0 is the peer's orderly close; a reset would give -1.
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "an orderly end";
}

TEST(SessionThreadTest, ANameThatIsNotFoundFailsTheAttempt)
{
    Owner owner;
    SessionThread thread(testing_support::unresolvable_host(), 42280, [&] { ++owner.wakes; });
    ASSERT_TRUE(eventually([&] {
        owner.take(thread);
        return owner.all.finished;
    }));
    ASSERT_TRUE(owner.all.failed);
    EXPECT_TRUE(owner.all.failed->starts_with("The host '")) << *owner.all.failed;
}

}  // namespace
