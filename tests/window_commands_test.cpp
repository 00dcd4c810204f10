/*
 * Drives the window against a test device on the loopback address and compares both directions of
 * traffic with what is expected. Simulated clicks become request text that the device records per
 * connection; the record keeps growing, so expected strings are accumulated rather than compared
 * singly. Frames sent by the device reach the widgets while events are processed, which is why
 * checks on them follow a wait. OutputBoxTest adds a marker request to show where earlier traffic
 * ends. The last test compares the window with a small model fed from the same long stream.
 */
#include "eventually.h"
#include "app/qt_text.h"
#include "protocol/frame_parser.h"
#include "window_fixture.h"

#include <chrono>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One row of the request table: the control to use and the text expected before and after the
// password. The password is left out so that one value can be spliced into each row.
struct ControlRequest {
    const char* control;
    const char* prefix;
    const char* suffix;
};

TEST_F(WindowTest, EveryControlSendsExactlyItsRequestWithThePasswordAsTyped)
{
    connect_window();
    // Blanks, '&', '=', '?', two characters outside ASCII and one outside the BMP.
    edit("ed_password")->setText(QString::fromUtf8(" a&b=c?d \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    // Each UTF-16 unit outside ASCII goes out as one '?'. The first two such characters are one
    // unit each and the last is a surrogate pair, so three characters give 1 + 1 + 2 = 4 marks.
    // Blanks, '&', '=' and '?' are sent unescaped.
    const std::string password = " a&b=c?d ????";

    const ControlRequest table[] = {
        {"cb_output0", "GET /outputaccess0?PW=", "&State=ON&"},
        {"cb_output1", "GET /outputaccess1?PW=", "&State=ON&"},
        {"bt_outputs_read", "GET /output?PW=", "&"},
        {"bt_inputs_read", "GET /input?PW=", "&"},
        {"bt_counter_read0", "GET /counter0?PW=", "&"},
        {"bt_counter_read1", "GET /counter1?PW=", "&"},
        {"bt_counter_clear0", "GET /counterclear0?PW=", "&"},
        {"bt_counter_clear1", "GET /counterclear1?PW=", "&"},
        {"bt_counter_readall", "GET /counter?PW=", "&"},
        {"bt_counter_clearall", "GET /counterclear?PW=", "&"},
    };
    std::string expected;
    for (const ControlRequest& row : table) {
        auto* target = control<QAbstractButton>(row.control);
        // Only the two output rows are check boxes. Both start unchecked, so a single click on
        // each gives State=ON.
        if (auto* box = qobject_cast<QCheckBox*>(target))
            QTest::mouseClick(box, Qt::LeftButton, {}, on_indicator(box));
        else
            click(target);
        // The device's record is not cleared between rows, so the expectation is all text so far.
        // A superfluous request in one row therefore also fails the rows after it.
        expected += row.prefix + password + row.suffix;
        EXPECT_EQ(received_after(expected.size()), expected) << row.control;
    }
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

// The password is read from its box at each send, not kept from the time of connecting. An empty
// one still leaves "PW=" in the request.
TEST_F(WindowTest, EmptyPasswordAndPasswordChangesAreUsedAtEachSend)
{
    connect_window();
    click(button("bt_counter_read1"));
    click(button("bt_counter_read1"));
    edit("ed_password")->setText(QStringLiteral("new"));
    click(button("bt_inputs_read"));
    const std::string expected = "GET /counter1?PW=&GET /counter1?PW=&GET /input?PW=new&";
    EXPECT_EQ(received_after(expected.size()), expected);
}

// What each way of using an output box sends. The "Read all" button under
// the outputs is clicked afterwards as a marker, so that "nothing sent" can be
// checked without waiting for a while.
class OutputBoxTest : public WindowTest {
protected:
    // The password box is left empty here, which is why on, off and the marker all contain "PW=&".
    void SetUp() override
    {
        WindowTest::SetUp();
        connect_window();
        box = check_box("cb_output0");
        indicator = on_indicator(box);
    }

    // Returns what was sent before the marker. One connection delivers bytes in order, so once the
    // marker stands at the end, everything sent earlier has arrived too. After one left click the
    // device holds on + marker, and cutting the marker's 16 bytes leaves on. Call it once, after
    // the actions under test: a second call could be satisfied by the first marker or return it as
    // traffic.
    std::string sent_then_marker()
    {
        click(button("bt_outputs_read"));
        const std::string marker = "GET /output?PW=&";
        std::string all;
        wait_for([&] {
            all = device.received(current_connection());
            return all.ends_with(marker);
        });
        return all.substr(0, all.size() - marker.size());
    }

    QCheckBox* box = nullptr;
    QPoint indicator;
    const std::string on = "GET /outputaccess0?PW=&State=ON&";
    const std::string off = "GET /outputaccess0?PW=&State=OFF&";
};

TEST_F(OutputBoxTest, LeftClickSendsTheNewState)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator);
    EXPECT_TRUE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(sent_then_marker(), on + off);
}

// The release is what sends, wherever the pointer is, while toggling needs a release inside the
// box. Letting go 40 pixels to its right leaves it unchecked and still sends OFF.
TEST_F(OutputBoxTest, PressDraggedOffAndReleasedOutsideSendsTheUnchangedState)
{
    const QPoint outside(box->width() + 40, indicator.y());
    QTest::mousePress(box, Qt::LeftButton, {}, indicator);
    QTest::mouseMove(box, outside);
    QTest::mouseRelease(box, Qt::LeftButton, {}, outside);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(sent_then_marker(), off);
}

// Only the left button toggles, yet releasing another one also sends the state shown: right on the
// unchecked box gives OFF, left gives ON, and middle repeats ON.
TEST_F(OutputBoxTest, RightAndMiddleReleaseSendTheUnchangedState)
{
    QTest::mouseClick(box, Qt::RightButton, {}, indicator);
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator);
    QTest::mouseClick(box, Qt::MiddleButton, {}, indicator);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(sent_then_marker(), off + on + on);
}

TEST_F(OutputBoxTest, DoubleClickSendsTheNewStateThenTheOldOne)
{
    // The sequence the window system delivers for a double click; QTest's own
    // double click leaves out the first press and release.
    const QPointF at(indicator);
    const QPointF global(box->mapToGlobal(indicator));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                              QEvent::MouseButtonRelease}) {
        // A release must report no button as held, the other events the left one. Qt treats the
        // double-click event as a second press, so the box toggles at both releases: on, then off.
        const bool down = type != QEvent::MouseButtonRelease;
        QMouseEvent event(type, at, global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, {});
        QApplication::sendEvent(box, &event);
    }
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(sent_then_marker(), on + off);
}

// Sending hangs on the mouse release and not on the change of state, so a toggle from the keyboard
// stays inside the window.
TEST_F(OutputBoxTest, SpaceTogglesTheBoxAndSendsNothing)
{
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(sent_then_marker(), "");
}

TEST_F(OutputBoxTest, AFrameSetsTheBoxesAndSendsNothing)
{
    // Bit 0 stands for output 0 and bit 1 for output 1, so 1 checks the first box alone. The
    // explicit length keeps the zero that ends the frame; a string built from the bare literal
    // would stop before it.
    device.send(std::string("output;1\0", 9));
    ASSERT_TRUE(wait_for([&] { return box->isChecked(); }));
    EXPECT_FALSE(check_box("cb_output1")->isChecked());
    EXPECT_EQ(sent_then_marker(), "");
}

// The release toggles what the box shows at that moment. The frame turns it on during the press,
// so the release turns it off and sends OFF; a target fixed at the press would have sent ON.
TEST_F(OutputBoxTest, AFrameWhileTheButtonIsHeldIsWhatTheReleaseTogglesFrom)
{
    QTest::mousePress(box, Qt::LeftButton, {}, indicator);
    device.send(std::string("output;1\0", 9));
    ASSERT_TRUE(wait_for([&] { return box->isChecked(); }));
    QTest::mouseRelease(box, Qt::LeftButton, {}, indicator);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(sent_then_marker(), off);
}

TEST_F(WindowTest, FramesSetBoxesAndCounterTextsInOrder)
{
    connect_window();
    // Two frames in one write; one frame in pieces; empty frames; ignored
    // kinds; a counter text with a blank, letters and a byte above 0x7F.
    device.send(std::string("output;3\0input;1\0", 17));
    device.send(std::string("counter;12;34\0", 14), 3);
    device.send(std::string("\0\0Output;0\0Input;0\0hello\0counter7;9\0", 36));
    device.send(std::string("counter1;a\xfe b\0input;2\0", 22));
    // "input;2" is the last frame and the only one that checks input 1, so once it shows, the
    // earlier frames have been applied and the rest can be read without waiting. It also clears
    // input 0, which "input;1" had set.
    ASSERT_TRUE(wait_for([&] { return check_box("cb_input1")->isChecked(); }));
    // "Output;0" differs from a state frame in its capital letter only and is ignored, so both
    // boxes stay as "output;3" left them.
    EXPECT_TRUE(check_box("cb_output0")->isChecked());
    EXPECT_TRUE(check_box("cb_output1")->isChecked());
    EXPECT_FALSE(check_box("cb_input0")->isChecked());
    EXPECT_EQ(edit("ed_counter0")->text(), QStringLiteral("12"));
    // The byte 0xFE cannot occur in UTF-8 and is shown as the replacement character, while the
    // rest of the text is kept.
    EXPECT_EQ(edit("ed_counter1")->text(), QString::fromUtf16(u"a\uFFFD b"));
    EXPECT_EQ(device.received(current_connection()), "") << "applying frames sends nothing";
    EXPECT_TRUE(errors.texts.isEmpty());
}

TEST_F(WindowTest, ACounterValueLongerThanItsBoxShowsItsFirstDigitsAndTheWholeValueInItsTooltip)
{
    connect_window();
    device.send(std::string("counter;4294967295;123456789012\0", 33));
    ASSERT_TRUE(wait_for([&] { return edit("ed_counter1")->text() == QStringLiteral("123456789012"); }));
    for (const char* name : {"ed_counter0", "ed_counter1"}) {
        QLineEdit* box = edit(name);
        // Guards the premise: if the text fitted into the box, the checks below would hold without
        // proving anything.
        ASSERT_GT(box->fontMetrics().horizontalAdvance(box->text()), box->width()) << name << " is not too long";
        // QLineEdit works out its horizontal scrolling while painting, so the cursor rectangle can
        // be relied on only after a repaint.
        box->repaint();
        EXPECT_EQ(box->cursorPosition(), 0) << name;
        // Where the first character is drawn: at the box's left edge, not scrolled out of it.
        const QRect cursor = box->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        EXPECT_GT(cursor.left(), -8) << name;
        EXPECT_LT(cursor.left(), 8) << name;
        EXPECT_EQ(box->toolTip(), box->text()) << name;
        EXPECT_EQ(box->accessibleDescription(), box->text()) << name;
    }
    EXPECT_EQ(edit("ed_counter0")->toolTip(), QStringLiteral("4294967295"));
}

TEST_F(WindowTest, AMalformedStateFrameIsDroppedAndTheReaderGoesOn)
{
    connect_window();
    // "zz" is no number, so that frame changes no box and raises no error. The 2 after it checks
    // output 1 only.
    device.send(std::string("output;zz\0output;2\0", 19));
    EXPECT_TRUE(wait_for([&] { return check_box("cb_output1")->isChecked(); }));
    EXPECT_FALSE(check_box("cb_output0")->isChecked());
    EXPECT_TRUE(errors.texts.isEmpty());
}

TEST_F(WindowTest, AFrameFollowedByACloseIsAppliedThenTheWindowShowsNoConnection)
{
    connect_window();
    device.send(std::string("input;3\0", 8));
    device.close_all();
    // The end of the link is shown after the frames received before it, so the boxes can be read
    // as soon as the status changes.
    ASSERT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }));
    EXPECT_TRUE(check_box("cb_input0")->isChecked());
    EXPECT_TRUE(check_box("cb_input1")->isChecked());
    EXPECT_TRUE(errors.texts.isEmpty());
}

TEST_F(WindowTest, AnUnfinishedFrameDoesNotCarryOverToTheNextConnection)
{
    connect_window();
    device.send("outp");
    ASSERT_TRUE(device.wait_for_open_connections(1, 5s));
    click(button("bt_disconnect"));
    connect_window();
    // Bytes left over from the first connection would turn this into "outpinput;1", which is no
    // input frame, and the wait below would run out.
    device.send(std::string("input;1\0", 8));
    EXPECT_TRUE(wait_for([&] { return check_box("cb_input0")->isChecked(); }));
}

TEST_F(WindowTest, ASendAfterTheDeviceHasGoneShowsTheErrorAndEndsNotConnected)
{
    connect_window();
    device.reset_all();
    // The reader notices without the window's help; the window has not been
    // told yet, so the button is still there to be pressed.
    ASSERT_TRUE(testing_support::eventually([&] { return !window->connection_open(); }));
    button("bt_counter_readall")->click();
    // The error is recorded before click() returns, whereas the change to "No Connection" comes
    // through the event loop and has to be waited for.
    EXPECT_EQ(errors.texts, QStringList{QStringLiteral("Connection closed.")});
    EXPECT_TRUE(errors.all_proper);
    EXPECT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }));
    EXPECT_FALSE(io_enabled());
    EXPECT_TRUE(button("bt_connect")->isEnabled());
}

}  // namespace

namespace {

// Every check box takes a click over its whole rectangle; an output box sends
// the state it shows after the release.
TEST_F(WindowTest, EveryCheckBoxTogglesOnAClickAnywhereOverItsRectangle)
{
    connect_window();
    const char* boxes[] = {"cb_output0", "cb_output1", "cb_input0", "cb_input1",
                           "cb_output_polling", "cb_input_polling", "cb_counter_polling"};
    edit("ed_interval")->setText(QStringLiteral("0"));  // polling boxes toggle without sending
    std::string expected;
    for (const char* name : boxes) {
        QCheckBox* box = check_box(name);
        const int w = box->width(), h = box->height();
        // The points run from corner to corner and along the right end, so an area limited to
        // indicator and caption would be noticed. Four clicks leave each box as it began; an
        // output box sends ON, OFF, ON, OFF.
        for (const QPoint at : {QPoint(1, 1), QPoint(w / 2, h / 2), QPoint(w - 2, h / 2), QPoint(w - 2, h - 2)}) {
            const bool before = box->isChecked();
            QTest::mouseClick(box, Qt::LeftButton, {}, at);
            EXPECT_NE(box->isChecked(), before) << name << " at " << at.x() << "," << at.y();
            // Character 9 is the one after "cb_output": a digit for the output boxes, '_' for
            // their polling box. In "cb_input0" it is the terminating zero, which is still
            // readable and goes unused.
            const std::string_view channel(name + 9, 1);
            if (std::string_view(name).starts_with("cb_output") && channel != "_")
                expected += "GET /outputaccess" + std::string(channel) + "?PW=&State=" +
                            (box->isChecked() ? "ON" : "OFF") + "&";
        }
    }
    EXPECT_EQ(received_after(expected.size()), expected);
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

}  // namespace

namespace {

// A long mixed stream, then the device closes: what the window shows in the
// end is what applying every frame in order shows, and the link's end comes
// after all of it.
TEST_F(WindowTest, AfterALongMixedStreamTheWindowShowsWhatEachFrameInOrderWouldShow)
{
    connect_window();
    // The seed is fixed and mt19937 yields the same numbers everywhere, so a failure can be
    // repeated.
    std::mt19937 random(11);
    const char* frames[] = {"output;0",   "output;1",    "output;2", "output;3",     "input;0",  "input;2",
                            "input;3",    "counter0;",   "counter1;x", "counter;1;2", "counter;;9", "cxyz",
                            "output;zz",  "Counter0;99", ""};
    // The model has to start as the window does: nothing checked and "0" in both counters.
    bool output[2] = {}, input[2] = {};
    std::u16string counter[2] = {u"0", u"0"};
    std::string stream;
    for (int i = 0; i < 200000; ++i) {
        std::string frame = frames[random() % std::size(frames)];
        // The running number makes these texts distinct. At i = 57 they read "counter0;57" or
        // "counter1;x57", so a lost or swapped late frame shows in the final text.
        if (frame.starts_with("counter0") || frame.starts_with("counter1"))
            frame += std::to_string(i);
        stream += frame + '\0';
        // The model goes through the program's own parser, so this test covers delivery, order and
        // application rather than parsing. Ignored and unconvertible frames leave it unchanged, as
        // they must leave the window.
        std::visit(tavrix::overloaded{
                       [&](const tavrix::OutputStates& o) { output[0] = o.output0, output[1] = o.output1; },
                       [&](const tavrix::InputStates& in) { input[0] = in.input0, input[1] = in.input1; },
                       [&](const tavrix::CounterValue& c) { counter[c.index] = c.text; },
                       [&](const tavrix::BothCounterValues& c) { counter[0] = c.counter0, counter[1] = c.counter1; },
                       [](const tavrix::Ignored&) {},
                       [](const tavrix::ConversionFailure&) {},
                   },
                   tavrix::parse_frame(frame));
    }
    device.send(stream);
    device.close_all();

    ASSERT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }, 30000));
    EXPECT_EQ(check_box("cb_output0")->isChecked(), output[0]);
    EXPECT_EQ(check_box("cb_output1")->isChecked(), output[1]);
    EXPECT_EQ(check_box("cb_input0")->isChecked(), input[0]);
    EXPECT_EQ(check_box("cb_input1")->isChecked(), input[1]);
    EXPECT_EQ(edit("ed_counter0")->text(), to_qstring(counter[0]));
    EXPECT_EQ(edit("ed_counter1")->text(), to_qstring(counter[1]));
    EXPECT_TRUE(errors.texts.isEmpty());
}

}  // namespace
