/*
 * Drives the window's polling controls and reads back the results: the bytes a loopback device
 * received, the status text and the collected error boxes. The first tests set the interval and
 * polling boxes, let the timer tick, then compare the requests that arrived, their order and their
 * password. A table of texts checks how the interval box is read and what the timer does with the
 * value. The last tests silence the device and time how long the status takes to report missing
 * answers, and what takes that note back. The window, device and error list come from the fixture;
 * tests that expect traffic must connect first.
 */
#include "window_fixture.h"

#include "app/eliding_status_bar.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <chrono>
#include <climits>

namespace {

// These match an empty password box, where & follows PW= directly; a test that sets a password has
// to look for its own text.
const std::string output_read = "GET /output?PW=&";
const std::string input_read = "GET /input?PW=&";
const std::string all_counters_read = "GET /counter?PW=&";

class PollingTest : public WindowTest {
protected:
    // Goes through the edit box rather than the timer, so that the window's own reading of the
    // text, errors included, is what gets tested.
    void set_interval(const QString& text) { edit("ed_interval")->setText(text); }

    void check_all_polling_boxes(bool checked)
    {
        for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
            check_box(name)->setChecked(checked);
    }

    // Lets the timer tick `count` more times.
    void let_ticks_pass(int count)
    {
        // The spy counts from its construction, so ticks before the call don't count towards
        // `count`.
        QSignalSpy ticks(window->polling_timer(), &QTimer::timeout);
        ASSERT_TRUE(wait_for([&] { return ticks.count() >= count; }));
    }
};

TEST_F(PollingTest, NotConnectedTicksSendNothingAndShowNothing)
{
    // Connected once and disconnected: a tick that wrote anyway would fail
    // with an error box, and a live connection would receive its requests.
    connect_window();
    click(button("bt_disconnect"));
    set_interval(QStringLiteral("2"));
    check_all_polling_boxes(true);
    // The ticks are counted on the timer itself, which shows that it kept running: an empty result
    // below comes from ticks that sent nothing, not from a stopped timer.
    let_ticks_pass(5);
    EXPECT_EQ(device.received(current_connection()), "");
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

TEST_F(PollingTest, ConnectedWithEveryBoxUncheckedNothingIsSent)
{
    connect_window();
    set_interval(QStringLiteral("2"));
    // Relies on the polling boxes being unchecked when the window starts; the test never touches
    // them.
    let_ticks_pass(5);
    EXPECT_EQ(device.received(current_connection()), "");
}

TEST_F(PollingTest, EveryTickSendsOutputInputAndAllCountersInThatOrderAlsoAfterAReconnect)
{
    const std::string tick = output_read + input_read + all_counters_read;
    // Takes the connection as a parameter so that the same check runs before and after the
    // reconnect. The ASSERTs inside need a lambda that returns void.
    auto expect_whole_ticks = [&](std::size_t connection) {
        std::string sent;
        ASSERT_TRUE(wait_for([&] {
            sent = device.received(connection);
            // One tick is 16 + 15 + 17 = 48 bytes, so this waits for at least 144.
            return sent.size() >= 3 * tick.size();
        }));
        // The snapshot may end in the middle of a tick. Integer division drops that tail: 150
        // bytes become 150 / 48 * 48 = 144, three whole ticks.
        sent.resize(sent.size() / tick.size() * tick.size());
        for (std::size_t at = 0; at < sent.size(); at += tick.size())
            ASSERT_EQ(sent.substr(at, tick.size()), tick) << "tick " << at / tick.size();
    };
    connect_window();
    set_interval(QStringLiteral("2"));
    check_all_polling_boxes(true);
    expect_whole_ticks(current_connection());

    click(button("bt_disconnect"));
    connect_window();
    // Neither the boxes nor the interval are set again after the reconnect, so the ticks expected
    // below depend on both having survived the disconnect.
    EXPECT_TRUE(check_box("cb_counter_polling")->isChecked());
    EXPECT_EQ(window->polling_interval(), 2u);
    expect_whole_ticks(current_connection());
    EXPECT_TRUE(errors.texts.isEmpty());
}

TEST_F(PollingTest, AfterTheDeviceClosesTicksSendNothingAndShowNoError)
{
    connect_window();
    set_interval(QStringLiteral("2"));
    check_all_polling_boxes(true);
    // Polling must be seen to work before the device closes; otherwise the silence afterwards
    // would prove nothing.
    ASSERT_TRUE(wait_for([&] { return !device.received(current_connection()).empty(); }));
    device.close_all();
    // The ticks are counted from when the window has noticed the close, so they all fall in the
    // disconnected state.
    ASSERT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }));
    let_ticks_pass(5);
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

TEST_F(PollingTest, APasswordChangedWhilePollingIsUsedFromTheNextTick)
{
    connect_window();
    edit("ed_password")->setText(QStringLiteral("one"));
    set_interval(QStringLiteral("2"));
    check_box("cb_output_polling")->setChecked(true);
    // Waits until the first password has gone out, so that the change below really happens in the
    // middle of polling.
    ASSERT_TRUE(wait_for([&] { return device.received(current_connection()).find("PW=one&") != std::string::npos; }));
    edit("ed_password")->setText(QStringLiteral("two"));
    std::string sent;
    ASSERT_TRUE(wait_for([&] {
        sent = device.received(current_connection());
        return sent.find("PW=two&") != std::string::npos;
    }));
    // Searches from the first request with the new password onwards: an old password after that
    // point would mean a later request still used it.
    EXPECT_EQ(sent.find("PW=one&", sent.find("PW=two&")), std::string::npos);
}

struct IntervalCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores, and
    // must differ between cases.
    const char* name;
    QString text;
    // For a rejected text this is 250, the interval from before: an error leaves the old value in
    // force.
    std::uint32_t interval;  // in force afterwards
    bool error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IntervalCase. Without it, a failure would print the struct as raw bytes.
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class IntervalTextTest : public PollingTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalTextTest, SetsTheIntervalOrShowsTheError)
{
    const IntervalCase& c = GetParam();
    set_interval(c.text);
    EXPECT_EQ(window->polling_interval(), c.interval);
    if (c.error) {
        // The message quotes the text exactly as typed, blanks included: "250 " gives '250 ' with
        // the blank inside the quotes.
        EXPECT_EQ(errors.texts, QStringList{QStringLiteral("'%1' is not a valid integer value.").arg(c.text)});
        EXPECT_TRUE(errors.all_proper);
        EXPECT_EQ(edit("ed_interval")->text(), c.text) << "the box keeps the text";
    } else {
        EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
    }
    // 0 and periods beyond what QTimer holds mean no ticks, never a short period.
    QTimer* timer = window->polling_timer();
    // INT_MAX itself still runs: 2147483647 gives an active timer, 2147483648 a stopped one,
    // though polling_interval() reports the value in both cases.
    if (c.interval == 0 || c.interval > static_cast<std::uint32_t>(INT_MAX)) {
        EXPECT_FALSE(timer->isActive());
    } else {
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(static_cast<std::uint32_t>(timer->interval()), c.interval);
    }
}

// Decimal texts are limited to the signed 32-bit range, while hex may use all 32 bits: 2147483648
// is an error, but $80000000 is the same number and is accepted. A negative value wraps to
// unsigned, so -1 becomes 4294967295. $FA is 15 * 16 + 10 = 250.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntervalTextTest,
    ::testing::Values(IntervalCase{"plain", "500", 500, false},
                      IntervalCase{"leading_blanks", "  250", 250, false},
                      IntervalCase{"plus", "+250", 250, false},
                      IntervalCase{"dollar_hex", "$FA", 250, false},
                      IntervalCase{"0x_hex", "0xFA", 250, false},
                      IntervalCase{"x_hex_leading_zero", "x0FA", 250, false},
                      IntervalCase{"zero_stops", "0", 0, false},
                      IntervalCase{"minus_one_is_weeks", "-1", 4294967295u, false},
                      IntervalCase{"largest_qtimer_period", "2147483647", 2147483647u, false},
                      IntervalCase{"beyond_qtimer", "$80000000", 2147483648u, false},
                      IntervalCase{"empty", "", 250, true},
                      IntervalCase{"letters", "abc", 250, true},
                      IntervalCase{"blank_after", "250 ", 250, true},
                      IntervalCase{"above_int32", "2147483648", 250, true},
                      IntervalCase{"hex_above_32_bits", "$100000000", 250, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollingTest, ZeroStopsTheTicksAndANewValueStartsThemAgain)
{
    set_interval(QStringLiteral("0"));
    EXPECT_FALSE(window->polling_timer()->isActive());
    set_interval(QStringLiteral("500"));
    EXPECT_TRUE(window->polling_timer()->isActive());
    EXPECT_EQ(window->polling_timer()->interval(), 500);
}

TEST_F(PollingTest, TheSameValueAgainDoesNotRestartThePeriodAndANewOneDoes)
{
    QTimer* timer = window->polling_timer();
    set_interval(QStringLiteral("1000"));
    // Lets at least 100 ms of the period go by, so that a restart would show as a remaining time
    // back near 1000.
    ASSERT_TRUE(wait_for([&] { return timer->remainingTime() <= 900; }));
    // 3 * 256 + 14 * 16 + 8 = 1000: the comparison has to be on the value, not on the text.
    set_interval(QStringLiteral("$3E8"));  // 1000 again, written differently
    EXPECT_LE(timer->remainingTime(), 900);
    set_interval(QStringLiteral("1001"));
    EXPECT_GT(timer->remainingTime(), 900);
}

}  // namespace

namespace {

// A device that stops answering while its connection stays up: the window
// says so, and takes it back with the next frame of any kind, asked or not.
TEST_F(WindowTest, PolledWithoutAnswerTheStatusSaysForHowLongUntilTheNextAnswer)
{
    connect_window();
    for (const char* name : {"cb_output_polling", "cb_input_polling", "cb_counter_polling"})
        check_box(name)->setChecked(true);
    // Real answers must have come before the device goes quiet, since the note counts from the
    // last of them.
    ASSERT_TRUE(wait_for([&] { return device.answers_sent() >= 3; }));
    device.set_answering(false);
    // Taken just after answering stops, so the true last answer may be somewhat older. The note
    // can therefore seem to come before 10 s, which the lower bound of 9 s allows for.
    const auto last_answer = std::chrono::steady_clock::now();
    const QString plain = QStringLiteral("Connected to 127.0.0.1");
    const QRegularExpression quiet(QStringLiteral("^Connected to 127\\.0\\.0\\.1 \u2014 no answer for (\\d+) s$"));
    // Waits for any change, not for the expected note, so a wrong text fails at the match below
    // and is printed there.
    ASSERT_TRUE(wait_for([&] { return status() != plain; }, 15000)) << status().toStdString();
    const auto after = std::chrono::steady_clock::now() - last_answer;
    RecordProperty("note_after_the_last_answer_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    EXPECT_GE(after, std::chrono::seconds(9));
    EXPECT_LE(after, std::chrono::seconds(11));
    const auto match = quiet.match(status());
    ASSERT_TRUE(match.hasMatch()) << status().toStdString();
    EXPECT_EQ(match.captured(1), QStringLiteral("10"));
    EXPECT_TRUE(io_enabled()) << "nothing is closed";
    EXPECT_TRUE(window->connection_open());

    // The length is given because the frame ends in a NUL, which a plain C string conversion would
    // drop: 7 characters and the NUL make 8. The device is still not answering, so this frame
    // alone has to clear the note.
    device.send(std::string("input;1\0", 8));  // one frame, not a whole answer to a tick
    EXPECT_TRUE(wait_for([&] { return status() == plain; }, 1000)) << status().toStdString();
    EXPECT_TRUE(check_box("cb_input0")->isChecked());
    device.set_answering(true);
    // Here the wait is meant to run out: the status must stay plain for the whole second once
    // answers flow again.
    EXPECT_FALSE(wait_for([&] { return status() != plain; }, 1000)) << status().toStdString();
    EXPECT_TRUE(errors.texts.isEmpty());
}

}  // namespace

namespace {

// A device that takes requests and answers none (a hung program, or a wrong
// password), with polling off: a Read of the user's that goes unanswered is
// said after 2 s, a switch or a clear, which need no answer, is not.
class UnansweredReadTest : public WindowTest {
protected:
    void connect_silent(const QString& host = QStringLiteral("127.0.0.1"))
    {
        // Connects first and silences the device afterwards. It goes on recording requests, which
        // the tests read through device.received().
        connect_window(host);
        device.set_answering(false);
    }

    // Clicks Read and waits for the note; how long it took.
    std::chrono::steady_clock::duration read_until_the_note()
    {
        const auto clicked = std::chrono::steady_clock::now();
        click(button("bt_inputs_read"));
        // EXPECT rather than ASSERT, because a fatal assertion returns void and would not compile
        // in a function that returns a duration.
        EXPECT_TRUE(wait_for([&] { return status().contains(note_start); }, 3000)) << status().toStdString();
        return std::chrono::steady_clock::now() - clicked;
    }

    // Stops before the number, so it matches the note whatever count of seconds it shows.
    const QString note_start = QStringLiteral(" \u2014 no answer for ");
};

TEST_F(UnansweredReadTest, AReadGivesTheNoteWithinThreeSecondsAndTheNextFrameTakesItBack)
{
    connect_silent();
    // Neither starts the count: the note comes 2 s after the Read, not after them.
    QTest::mouseClick(check_box("cb_output0"), Qt::LeftButton, {}, on_indicator(check_box("cb_output0")));
    click(button("bt_counter_clear0"));
    // Counted from when both have gone out (the clear follows the switch on
    // the wire), a note either had started would come 1 s after the Read.
    ASSERT_TRUE(wait_for([&] {
        return device.received(current_connection()).find("GET /counterclear0?PW=&") != std::string::npos;
    }));
    EXPECT_FALSE(wait_for([&] { return status().contains(note_start); }, 1000)) << status().toStdString();
    const auto took = read_until_the_note();
    // Leaves 50 ms below the nominal 2 s for timer imprecision.
    EXPECT_GE(took, std::chrono::milliseconds(1950));
    EXPECT_LE(took, std::chrono::seconds(3));
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1 \u2014 no answer for 2 s"));
    EXPECT_EQ(window->statusBar()->accessibleName(), status());
    EXPECT_TRUE(io_enabled()) << "nothing is closed";
    EXPECT_TRUE(window->connection_open());

    device.send(std::string("input;1\0", 8));
    EXPECT_TRUE(wait_for([&] { return status() == QStringLiteral("Connected to 127.0.0.1"); }, 2000))
        << status().toStdString();
    EXPECT_TRUE(check_box("cb_input0")->isChecked());
    // A second Read on the wire would put the first and the last occurrence at different places.
    EXPECT_EQ(device.received(current_connection()).find("GET /input?PW=&"),
              device.received(current_connection()).rfind("GET /input?PW=&"))
        << "nothing is sent again";
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

// A literal address that the resolver takes as 127.0.0.1 without a look-up.
TEST_F(UnansweredReadTest, ALongAddressGivesUpItsMiddleAndTheNoteStaysWhole)
{
    // The last part is 60 zeros and a 1, which makes the host 69 characters long and still the
    // number 1.
    const QString host = QStringLiteral("127.0.0.") + QString(60, u'0') + QStringLiteral("1");
    connect_silent(host);
    read_until_the_note();
    // The cast gives null if the window has another kind of status bar; the ASSERT then ends the
    // test before `bar` is used.
    auto* bar = qobject_cast<ElidingStatusBar*>(window->statusBar());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(status(), QStringLiteral("Connected to ") + host + QStringLiteral(" \u2014 no answer for 2 s"));
    EXPECT_EQ(bar->accessibleName(), status()) << "a screen reader reads it whole";
    const QString shown = bar->shown_text();
    // Zeros are required on both sides of the ellipsis, so the cut has to fall inside the host,
    // with the text before it and the note after it complete.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Connected to 127\\.0\\.0\\.0+\u20260+1 \u2014 no answer for 2 s$"))
                    .match(shown)
                    .hasMatch())
        << shown.toStdString();
    // Measured in the bar's own font: the shortened text has to fit the width the bar really has.
    EXPECT_LE(bar->fontMetrics().horizontalAdvance(shown), bar->width());
}

}  // namespace
