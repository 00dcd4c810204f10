#include "eventually.h"
#include "process_stats.h"
#include "socket_table.h"
#include "window_fixture.h"

#include <QRegularExpression>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using testing_support::open_descriptors;
using testing_support::resident_kib;
using testing_support::settled_thread_count;
using testing_support::thread_names;
using testing_support::thread_count;

namespace {

class FaultTest : public WindowTest {
protected:
    void SetUp() override
    {
        // Once the device stops reading, the client's sends back up after a
        // few hundred KiB instead of tens of MiB.
        device.set_receive_buffer(16 << 10);
        WindowTest::SetUp();
    }

    bool back_to_not_connected()
    {
        return wait_for([&] { return status() == QStringLiteral("No Connection"); }, 10000) && !io_enabled() &&
               button("bt_connect")->isEnabled();
    }

    void poll_everything_every_millisecond()
    {
        edit("ed_interval")->setText(QStringLiteral("1"));
        for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
            check_box(name)->setChecked(true);
    }
};

// The device ends the connection while the reader waits: the window goes
// back to "No Connection" by itself, says nothing (no request of the user's
// was lost) and connects again.
struct EndCase {
    const char* name;
    std::string before;  // sent by the device just before the end
    bool reset;          // abortive; otherwise an orderly close
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class DeviceEndTest : public FaultTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DeviceEndTest, BringsTheWindowBackToNotConnectedQuietly)
{
    const EndCase& c = GetParam();
    connect_window();
    if (!c.before.empty())
        device.send(c.before);
    if (c.reset)
        device.reset_all();
    else
        device.close_all();
    EXPECT_TRUE(back_to_not_connected());
    EXPECT_FALSE(button("bt_disconnect")->isEnabled());
    EXPECT_FALSE(check_box("cb_output0")->isChecked()) << "an unfinished frame is not applied";
    EXPECT_TRUE(errors.texts.isEmpty()) << "the reader's discovery shows nothing";
    connect_window();
    EXPECT_TRUE(io_enabled());
}

INSTANTIATE_TEST_SUITE_P(Ends, DeviceEndTest,
                         ::testing::Values(EndCase{"closes", "", false},
                                           EndCase{"closes_in_the_middle_of_a_frame", "output;3", false},
                                           EndCase{"resets", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, DeviceResetsWhileAClickedRequestWaitsForRoom)
{
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    connect_window();
    device.set_reading(false);
    // More than the transport's buffers can ever hold: the click waits for room.
    edit("ed_password")->setText(QString(8 << 20, u'p'));
    std::thread resetter([&] {
        // Once the request has begun to go out (with a password this long the
        // click takes seconds): the device's kernel holds some, the rest waits for room.
        EXPECT_TRUE(testing_support::eventually(
            [&] {
                for (const auto& entry : testing_support::socket_table())
                    if (entry.local_port == device.port() && entry.remote_port != 0 && entry.receive_queue > 0)
                        return true;
                return false;
            },
            30s));
        device.reset_all();
    });
    click(button("bt_outputs_read"));
    EXPECT_TRUE(back_to_not_connected());
    resetter.join();
    ASSERT_EQ(errors.texts.size(), 1);
    const QString& message = errors.texts[0];
    EXPECT_TRUE(message.startsWith(QStringLiteral("Socket error ")) || message == QStringLiteral("Connection closed."))
        << message.toStdString();
    EXPECT_NE(message, QStringLiteral("Socket error 32: Broken pipe.")) << "the reader's own close is no broken pipe";
    ASSERT_TRUE(device.wait_for_open_connections(0, 5s));
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == descriptors && thread_count() == threads; }));
    device.set_reading(true);
    connect_window();
    EXPECT_TRUE(io_enabled());
}

TEST_F(FaultTest, HundredMegabytesWithoutANulKeepMemoryBoundedAndTheNextFrameIsApplied)
{
    connect_window();
    const long before = resident_kib();
    device.flood("x", 100u << 20);
    device.send(std::string("\0output;2\0", 10));
    ASSERT_TRUE(wait_for([&] { return check_box("cb_output1")->isChecked(); }, 60000));
    EXPECT_FALSE(check_box("cb_output0")->isChecked());
    EXPECT_LT(resident_kib() - before, 16 * 1024) << "KiB grown";
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
}

TEST_F(FaultTest, ClosingTheWindowDuringAFloodEndsWithinASecond)
{
    const int threads_before = settled_thread_count();
    connect_window();
    device.flood(std::string("output;3\0input;1\0counter;1;2\0", 29), SIZE_MAX);
    ASSERT_TRUE(wait_for([&] { return check_box("cb_input0")->isChecked(); }));
    window->close();
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(device.wait_for_client_closed(0, 5s));
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_before; }));
}

// The end of the link comes while the window is still applying results a
// slice at a time: it is handled after the last of them, and only then does
// the link go.
TEST_F(FaultTest, AnEndThatArrivesWhileResultsAreAppliedComesAfterTheLastOfThem)
{
    for (int round = 0; round < 3; ++round) {
        connect_window();
        std::string stream;
        for (int i = 0; i < 200000; ++i)
            stream += "counter0;" + std::to_string(i) + '\0' + "output;" + std::to_string(i % 4) + '\0';
        device.send(stream + std::string("counter1;last\0", 14));
        device.close_all();
        ASSERT_TRUE(back_to_not_connected());
        EXPECT_EQ(edit("ed_counter0")->text(), QStringLiteral("199999"));
        EXPECT_EQ(edit("ed_counter1")->text(), QStringLiteral("last"));
        EXPECT_TRUE(check_box("cb_output0")->isChecked() && check_box("cb_output1")->isChecked());
    }
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

TEST_F(FaultTest, DeviceThatStopsReadingWhileTheWindowPollsEndsInATimeOutNotAFrozenWindow)
{
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    connect_window();
    device.set_reading(false);
    // Large requests fill the transport's buffers within a few ticks; from
    // then on the device takes no data.
    edit("ed_password")->setText(QString(64 << 10, u'p'));
    const auto start = std::chrono::steady_clock::now();
    poll_everything_every_millisecond();
    ASSERT_TRUE(wait_for([&] { return !errors.texts.isEmpty(); }, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
    // The session's own measure of the stall: 5 s after the buffers filled,
    // however long filling them took on a loaded machine.
    const QRegularExpression stalled(
        QStringLiteral("^Send timed out: the device took no data for (\\d+) ms, so the connection was closed\\.$"));
    const auto message = stalled.match(errors.texts.first());
    ASSERT_TRUE(message.hasMatch()) << errors.texts.first().toStdString();
    EXPECT_GE(message.captured(1).toInt(), 5000);
    EXPECT_LT(message.captured(1).toInt(), 8000) << "the stall seen long after its 5 s";
    EXPECT_TRUE(back_to_not_connected());
    device.set_reading(true);  // so that the device notices the close and lets go too
    ASSERT_TRUE(device.wait_for_open_connections(0, 5s));
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == descriptors && thread_count() == threads; }));
    edit("ed_interval")->setText(QStringLiteral("250"));
    EXPECT_EQ(errors.texts.size(), 1);
}

TEST_F(FaultTest, AThousandConnectionsLeaveNoDescriptorThreadOrMemoryBehind)
{
    auto cycle = [&](int i) {
        connect_window();
        const QString value = QString::number(i);
        device.send(std::string("input;3\0counter0;", 17) + value.toStdString() + '\0');
        ASSERT_TRUE(wait_for([&] { return edit("ed_counter0")->text() == value; }));
        click(button("bt_disconnect"));
        ASSERT_EQ(status(), QStringLiteral("No Connection"));
    };
    // Descriptors and threads count from before the first connection, so one
    // that lingers after the last connection counts too.
    const int threads = settled_thread_count();
    const int descriptors = open_descriptors();
    for (int i = 0; i < 50; ++i)
        cycle(i);  // warm up: allocator pools, Qt's caches
    ASSERT_TRUE(device.wait_for_open_connections(0, 5s));
    ASSERT_TRUE(wait_for([&] { return thread_count() == threads; }))
        << thread_count() << " vs " << threads << ": " << testing::PrintToString(thread_names());
    [[maybe_unused]] const long memory = resident_kib();  // not compared under AddressSanitizer

    for (int i = 50; i < 1000 && !HasFatalFailure(); ++i)
        cycle(i);

    ASSERT_TRUE(device.wait_for_open_connections(0, 5s));
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads; }))
        << thread_count() << " vs " << threads << ": " << testing::PrintToString(thread_names());
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == descriptors; }))
        << open_descriptors() << " vs " << descriptors;
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose; it checks leaks itself
    EXPECT_LT(resident_kib() - memory, 4 * 1024) << "KiB grown";
#endif
    EXPECT_TRUE(errors.texts.isEmpty());
}

}  // namespace
