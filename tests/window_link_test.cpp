#include "loopback.h"
#include "process_stats.h"
#include "socket_table.h"
#include "window_fixture.h"

#include <QRegularExpression>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

class LinkTest : public WindowTest {
protected:
    void SetUp() override
    {
        // Once the device stops reading, the client's sends back up soon.
        device.set_receive_buffer(16 << 10);
        WindowTest::SetUp();
    }

    void poll_everything_every(const char* interval)
    {
        edit("ed_interval")->setText(QString::fromLatin1(interval));
        for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
            check_box(name)->setChecked(true);
    }

    void connect_to(std::uint16_t port)
    {
        type_address(QStringLiteral("127.0.0.1"), port);
        click_connect();
        ASSERT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
    }
};

// Splits what the device received into requests; false when any but the
// last (which the device may have stopped reading halfway) is not one of `known`.
bool all_whole(const std::string& stream, const std::vector<std::string>& known, std::size_t& count)
{
    count = 0;
    for (std::size_t at = 0; at < stream.size(); ++count) {
        bool matched = false;
        for (const std::string& request : known) {
            if (stream.compare(at, request.size(), request) == 0) {
                at += request.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            for (const std::string& request : known) {
                if (stream.size() - at < request.size() && request.starts_with(stream.substr(at)))
                    return true;
            }
            return false;
        }
    }
    return true;
}

// A device that reads 50 bytes every 100 ms, with the small receive buffer
// of a module, and answers every read it has taken whole, while the window
// polls everything every millisecond.
TEST_F(LinkTest, UnderFastPollingAClickReachesASlowDeviceSoonAndItNeverGetsABurst)
{
    testing_support::Listener listener;
    listener.set_receive_buffer(1);
    const std::string tick = "GET /output?PW=&GET /input?PW=&GET /counter?PW=&";
    const std::string switch_on = "GET /outputaccess0?PW=&State=ON&";
    const std::vector<std::pair<std::string, std::string>> answers{
        {"GET /output?PW=&", std::string("output;0\0", 9)},
        {"GET /input?PW=&", std::string("input;0\0", 8)},
        {"GET /counter?PW=&", std::string("counter;0;0\0", 12)},
        {switch_on, ""},
        {"GET /counterclear0?PW=&", ""},  // the last request, after everything else
    };
    std::vector<std::string> known;
    for (const auto& [request, answer] : answers)
        known.push_back(request);
    std::atomic<bool> slow{true};
    std::atomic<bool> done{false};
    // The device's own clock, and what it noted; under `mutex`, which it
    // never holds while it waits for its next read.
    std::mutex mutex;
    int reads = 0, fast_reads = 0;
    std::string received;
    std::size_t most_unread = 0;  // bytes waiting in the device's receive buffer
    std::size_t click_from = std::string::npos;  // where in `received` the click is looked for
    int click_read = 0;  // the read that completed the click
    std::chrono::steady_clock::time_point click_arrived;
    std::thread device_side([&] {
        const int peer = listener.accept();
        char buffer[65536];
        std::size_t answered_to = 0;
        while (!done) {
            int unread = 0;
            ::ioctl(peer, SIOCINQ, &unread);
            const ssize_t n = ::recv(peer, buffer, slow ? 50 : sizeof buffer, MSG_DONTWAIT);
            {
                std::lock_guard lock(mutex);
                most_unread = std::max(most_unread, static_cast<std::size_t>(unread));
                if (n > 0)
                    received.append(buffer, static_cast<std::size_t>(n));
                ++reads;
                fast_reads += slow ? 0 : 1;
                if (click_read == 0 && click_from != std::string::npos &&
                    received.find(switch_on, click_from) != std::string::npos) {
                    click_read = reads;
                    click_arrived = std::chrono::steady_clock::now();
                }
                for (bool matched = true; matched;) {
                    matched = false;
                    for (const auto& [request, answer] : answers) {
                        if (received.compare(answered_to, request.size(), request) == 0) {
                            answered_to += request.size();
                            if (!answer.empty())
                                ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
                            matched = true;
                        }
                    }
                }
            }
            std::this_thread::sleep_for(slow ? 100ms : 1ms);
        }
        ::close(peer);
    });
    auto noted = [&](auto what) {
        std::lock_guard lock(mutex);
        return what();
    };

    connect_to(listener.port());
    int ticks = 0;
    QObject::connect(window->polling_timer(), &QTimer::timeout, [&] { ++ticks; });
    poll_everything_every("1");
    // Two seconds at the device's pace.
    const auto stall = longest_stall_until([&] { return noted([&] { return reads >= 20; }); }, 20000);
    EXPECT_LT(stall, stall_limit) << "the event loop stood still";

    const auto clicked = std::chrono::steady_clock::now();
    const int reads_at_click = noted([&] {
        click_from = received.size();
        return reads;
    });
    QTest::mouseClick(check_box("cb_output0"), Qt::LeftButton, {}, on_indicator(check_box("cb_output0")));
    ASSERT_TRUE(wait_for([&] { return noted([&] { return click_read != 0; }); }, 5000));
    const int reads_until = noted([&] { return click_read; }) - reads_at_click;
    std::printf("  the click reached the device after %lld ms, in its %d. read\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           noted([&] { return click_arrived; }) - clicked)
                                           .count()),
                reads_until);
    // Within half a second at the device's pace of a read each 100 ms,
    // counted in its reads so that a loaded machine does not tell.
    EXPECT_LE(reads_until, 5);

    // The device catches up: polling goes on at its pace, with nothing saved
    // up, which would have come in its first fast reads.
    const int ticks_before = ticks;
    const std::size_t bytes_before = noted([&] { return received.size(); });
    slow = false;
    ASSERT_TRUE(wait_for([&] { return noted([&] { return fast_reads >= 200; }); }, 20000));
    const std::size_t caught_up = noted([&] { return received.size(); }) - bytes_before;
    const int ticks_meanwhile = ticks - ticks_before;
    for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
        check_box(name)->setChecked(false);
    // Requests go out in order: once the device has this one, it has every
    // one before it.
    click(button("bt_counter_clear0"));
    ASSERT_TRUE(wait_for([&] { return noted([&] { return received.ends_with(known.back()); }); }, 5000));
    done = true;
    device_side.join();

    std::printf("  at most %zu bytes waited unread in the device\n", most_unread);
    EXPECT_LE(most_unread, tick.size() + switch_on.size()) << "more than one tick's requests and the click";
    // No more than the ticks of that while asked for, and what the small
    // buffers on the way held.
    EXPECT_LE(caught_up, static_cast<std::size_t>(ticks_meanwhile) * tick.size() + 4096) << ticks_meanwhile << " ticks";
    std::size_t requests = 0;
    EXPECT_TRUE(all_whole(received, known, requests)) << "a request was split or mixed with another";
    EXPECT_LE(requests, static_cast<std::size_t>(ticks) * 3 + 2) << "more requests than ticks and clicks asked for";
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString().substr(0, 300);
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
}

// A device that takes no data: the click's request can't get through.
class StalledDeviceTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        connect_window();
        device.set_reading(false);
        // More than every buffer on the way holds.
        edit("ed_password")->setText(QString(64 << 10, u'p'));
    }
};

TEST_F(StalledDeviceTest, AClickReturnsAtOnceTheWindowLivesAndTheErrorBoxComesFiveSecondsLater)
{
    const auto start = std::chrono::steady_clock::now();
    click(button("bt_outputs_read"));
    // Timed on the second click, once the button has the focus: moving the
    // focus off a password box of 64 K characters takes Qt a while by itself.
    const auto second = std::chrono::steady_clock::now();
    click(button("bt_outputs_read"));
    EXPECT_LT(std::chrono::steady_clock::now() - second, 20ms) << "the click returns at once";

    const auto stall = longest_stall_until_the_error_box(start);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(stall, stall_limit) << "posted events waited";
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 5500ms);
    ASSERT_EQ(errors.texts.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                                       "^Send timed out: the device took no data for 5\\d\\d\\d ms, so the connection was closed\\.$"))
                    .match(errors.texts.first())
                    .hasMatch())
        << errors.texts.first().toStdString();
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_FALSE(io_enabled());
}

TEST_F(StalledDeviceTest, ACloseFromTheWindowManagerMeanwhileEndsTheProgramWithinASecond)
{
    std::chrono::steady_clock::time_point closed;
    QTimer::singleShot(0, [&] { click(button("bt_outputs_read")); });
    QTimer::singleShot(300, [&] {
        closed = std::chrono::steady_clock::now();
        QWindowSystemInterface::handleCloseEvent(window->windowHandle());
    });
    const int status_code = QApplication::exec();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    EXPECT_EQ(status_code, 0);
    EXPECT_FALSE(window->isVisible());
    window.reset();
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

TEST_F(StalledDeviceTest, RequestsMadeMeanwhileReachTheDeviceWholeAndInOrderOnceItReads)
{
    const std::string password(64 << 10, 'p');
    const std::vector<std::pair<const char*, std::string>> clicks{
        {"bt_outputs_read", "GET /output?PW=" + password + "&"},
        {"bt_counter_clear1", "GET /counterclear1?PW=" + password + "&"},
        {"bt_inputs_read", "GET /input?PW=" + password + "&"},
        {"bt_counter_read0", "GET /counter0?PW=" + password + "&"},
        {"bt_counter_readall", "GET /counter?PW=" + password + "&"},
    };
    std::string expected;
    for (const auto& [name, request] : clicks) {
        click(button(name));
        expected += request;
    }
    // The stall has begun: the device holds bytes unread, the window bytes it has not taken.
    ASSERT_TRUE(wait_for([&] {
        bool window_waits = false, device_holds = false;
        for (const auto& entry : testing_support::socket_table()) {
            if (entry.state != testing_support::tcp_established)
                continue;
            window_waits = window_waits || (entry.remote_port == device.port() && entry.send_queue > 0);
            device_holds = device_holds || (entry.local_port == device.port() && entry.receive_queue > 0);
        }
        return window_waits && device_holds;
    }));
    device.set_reading(true);
    const std::string received = received_after(expected.size());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "a request was split, lost or out of order";
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString().substr(0, 300);
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
}

// A cut link: from now on, loopback lets one byte a second through. Only in a
// network namespace of the test's own (see tests/in_private_network).
class PartitionTest : public LinkTest {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("TAVRIX_PRIVATE_NETWORK"))
            GTEST_SKIP() << "needs a private network namespace";
        LinkTest::SetUp();
    }
    // Packets are held, not dropped: a dropped packet would count as the
    // sender's own congestion, and the kernel would retry a keep-alive probe
    // forever rather than count it as unanswered, as it does on a real cut.
    static void cut()
    {
        ASSERT_EQ(std::system("tc qdisc replace dev lo root handle 1: htb default 1 && "
                              "tc class add dev lo parent 1: classid 1:1 htb rate 8bit ceil 8bit burst 1 cburst 1"),
                  0);
    }

    // Seconds from the cut until the window shows "No Connection".
    double seconds_until_not_connected()
    {
        const auto start = std::chrono::steady_clock::now();
        cut();
        EXPECT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }, 30000));
        EXPECT_FALSE(io_enabled());
        EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  the window showed \"No Connection\" %.1f s after the cut\n", seconds);
        return seconds;
    }
};

TEST_F(PartitionTest, WhilePollingTheWindowShowsNoConnectionWithinFifteenSeconds)
{
    connect_window();
    poll_everything_every("250");
    ASSERT_TRUE(received_after(1).size() > 0);
    EXPECT_LT(seconds_until_not_connected(), 15.0);
}

TEST_F(PartitionTest, WhileIdleTheWindowShowsNoConnectionWithinTwentySeconds)
{
    connect_window();
    EXPECT_LT(seconds_until_not_connected(), 20.0);
}

TEST_F(PartitionTest, AClickFiveSecondsIntoADeadIdleLinkEndsInTheErrorBox)
{
    connect_window();
    const auto start = std::chrono::steady_clock::now();
    cut();
    // The five seconds are the case itself, not a stand-in for an event: on a
    // dead idle link nothing happens before the first keep-alive probe, 10 s in.
    QTimer::singleShot(5000, [&] { click(button("bt_outputs_read")); });
    ASSERT_TRUE(wait_for([&] { return !errors.texts.isEmpty(); }, 35000));
    std::printf("  the error box came %.1f s after the cut\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(errors.texts, QStringList{QStringLiteral("Socket error 110: Connection timed out.")});
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
}

// Context switches of one thread of this process so far; -1 once it has ended.
long long context_switches(const std::string& thread)
{
    std::ifstream status("/proc/self/task/" + thread + "/status");
    long long total = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
            total = std::max(total, 0LL) + std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

std::set<std::string> threads()
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        names.insert(entry.path().filename().string());
    return names;
}

// With polling off and two requests of the user's on the cut link, the
// first in flight and the second held back behind it (Nagle's algorithm),
// the session's thread rests while the kernel decides: at most 20 wake-ups
// in any second until the link is declared dead.
TEST_F(PartitionTest, ADeadPathWakesTheSessionThreadAtMostTwentyTimesASecond)
{
    const std::set<std::string> before = threads();
    connect_window();
    std::string session_thread;
    for (const std::string& thread : threads())
        session_thread = before.count(thread) ? session_thread : thread;
    ASSERT_FALSE(session_thread.empty());
    ASSERT_EQ(threads().size(), before.size() + 1) << "one new thread, the session's";

    cut();
    click(button("bt_outputs_read"));
    click(button("bt_inputs_read"));
    const auto start = std::chrono::steady_clock::now();
    long long last = context_switches(session_thread), first = last, most_in_a_second = 0;
    int seconds = 0;
    while (status() != QStringLiteral("No Connection") && seconds < 30) {
        wait_for([&] { return status() == QStringLiteral("No Connection"); }, 1000);
        const long long now = context_switches(session_thread);
        if (now < 0)
            break;  // the thread has ended within this second
        most_in_a_second = std::max(most_in_a_second, now - last);
        last = now;
        ++seconds;
    }
    ASSERT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }, 30000));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  the link was declared dead after %.1f s; the session's thread (%s) woke %lld times, at most %lld "
                "in a second\n",
                took, session_thread.c_str(), last - first, most_in_a_second);
    EXPECT_GE(seconds, 5) << "measured over the time the kernel decides";
    EXPECT_LE(most_in_a_second, 20);
}

}  // namespace
