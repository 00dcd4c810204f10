#include "loopback.h"
#include "process_stats.h"
#include "window_fixture.h"

#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
        click(button("bt_connect"));
        ASSERT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
    }

    // The longest the event loop went without serving a 10 ms timer, while
    // `condition` does not hold (at most `ms`).
    static std::chrono::milliseconds longest_stall_until(const std::function<bool()>& condition, int ms)
    {
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        auto last = std::chrono::steady_clock::now();
        std::chrono::milliseconds longest{0};
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
        });
        probe.start(10);
        wait_for(condition, ms);
        return longest;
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

TEST_F(LinkTest, ASlowDeviceNeverStallsTheWindowAndGetsWholeRequestsWithoutABurst)
{
    testing_support::Listener listener;
    const std::string password(4096, 'p');
    const std::vector<std::string> polls{"GET /output?PW=" + password + "&", "GET /input?PW=" + password + "&",
                                         "GET /counter?PW=" + password + "&"};
    std::atomic<bool> slow{true};
    std::atomic<bool> done{false};
    std::string received;
    std::thread device_side([&] {
        const int peer = listener.accept();
        char buffer[65536];
        while (!done) {
            const ssize_t n = ::recv(peer, buffer, slow ? 300 : sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(slow ? 100ms : 1ms);
        }
        ::close(peer);
    });

    connect_to(listener.port());
    edit("ed_password")->setText(QString::fromStdString(password));
    int ticks = 0;
    QObject::connect(window->polling_timer(), &QTimer::timeout, [&] { ++ticks; });
    poll_everything_every("1");

    const auto stall = longest_stall_until([] { return false; }, 3000);
    std::printf("  longest gap between 10 ms ticks while the device reads slowly: %lld ms\n",
                static_cast<long long>(stall.count()));
    EXPECT_LT(stall, 100ms) << "the event loop stood still";
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();

    // The device catches up: polling goes on at its pace, with nothing saved up.
    slow = false;
    wait_for([] { return false; }, 500);
    for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
        check_box(name)->setChecked(false);
    wait_for([] { return false; }, 200);
    done = true;
    device_side.join();

    std::size_t requests = 0;
    EXPECT_TRUE(all_whole(received, polls, requests)) << "a request was split or mixed with another";
    EXPECT_LE(requests, static_cast<std::size_t>(ticks) * 3) << "more requests than ticks asked for";
    EXPECT_GT(requests, 0u);
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
}

TEST_F(LinkTest, ACloseRequestDuringABlockedSendEndsTheProgramWithoutTheErrorBox)
{
    connect_window();
    device.set_reading(false);
    // More than the transport's buffers can ever hold: the click waits for room.
    edit("ed_password")->setText(QString(8 << 20, u'p'));

    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        QMetaObject::invokeMethod(window.get(), [&] { window->close(); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(0, [&] { click(button("bt_outputs_read")); });
    const int status_code = QApplication::exec();
    closer.join();
    EXPECT_EQ(status_code, 0);
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
    EXPECT_FALSE(window->isVisible());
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

}  // namespace
