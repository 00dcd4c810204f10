/*
 * Checks how the window looks when it opens and follows connections from the typed address through
 * the attempt to the connected state and the end. Tests fill in the edit boxes, press Connect and
 * read the status text, the enabled controls and the recorded error boxes, while the device tells
 * how its side saw the same events. Leak checks compare the descriptors and threads of this
 * process before and after a connection. The device runs in the same process, so it has to let go
 * of its end before those counts can return to their baseline.
 */
#include "loopback.h"
#include "process_stats.h"
#include "socket_table.h"
#include "window_fixture.h"

#include "app/eliding_status_bar.h"

#include <QAccessible>
#include <QImage>

#include <chrono>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

using namespace std::chrono_literals;
using testing_support::settled_thread_count;
using testing_support::thread_count;

namespace {

TEST_F(WindowTest, StartsNotConnectedWithEveryControlInItsInitialState)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrix ASCII Client"));
    EXPECT_EQ(window->size(), QSize(442, 253));
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_TRUE(window->statusBar()->isSizeGripEnabled());
    EXPECT_EQ(window->menuWidget(), nullptr);
    EXPECT_TRUE(button("bt_connect")->isEnabled());
    EXPECT_FALSE(button("bt_disconnect")->isEnabled());
    EXPECT_FALSE(io_enabled());
    EXPECT_FALSE(check_box("cb_output0")->isEnabled());
    // Qt sets this attribute on a widget that was itself disabled. A box disabled through its
    // group comes back when the group is enabled; one disabled by itself would stay grey.
    EXPECT_FALSE(check_box("cb_output0")->testAttribute(Qt::WA_ForceDisabled)) << "only the group is disabled";
    for (const char* name : {"cb_input0", "cb_input1", "cb_output0", "cb_output1", "cb_output_polling",
                             "cb_input_polling", "cb_counter_polling"})
        EXPECT_FALSE(check_box(name)->isChecked()) << name;
    EXPECT_EQ(edit("ed_ip")->text(), QString());
    EXPECT_EQ(edit("ed_password")->text(), QString());
    EXPECT_EQ(edit("ed_password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit("ed_port")->text(), QStringLiteral("42280"));
    EXPECT_EQ(edit("ed_counter0")->text(), QStringLiteral("0"));
    EXPECT_EQ(edit("ed_counter1")->text(), QStringLiteral("0"));
    EXPECT_EQ(edit("ed_interval")->text(), QStringLiteral("250"));
    // The timer runs from the start, connected or not, at the interval shown in ed_interval.
    EXPECT_TRUE(window->polling_timer()->isActive());
    EXPECT_EQ(window->polling_timer()->interval(), 250);
    EXPECT_EQ(edit("ed_counter0")->font().pixelSize(), 11);

    window->activateWindow();
    // QApplication::focusWidget() is null until the window is active, so the focus can be checked
    // only after this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(QApplication::focusWidget(), edit("ed_ip"));
}

TEST_F(WindowTest, TabRunsThroughTheConnectionControlsWhileTheGroupIsDisabled)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The walk starts at ed_ip, which has the focus when the window opens. Disconnect and the
    // controls of the disabled group are skipped, and the fourth Tab wraps round to the address.
    const QList<QWidget*> expected{edit("ed_port"), button("bt_connect"), edit("ed_password"), edit("ed_ip")};
    for (QWidget* next : expected) {
        // The key goes to whichever widget has the focus now, so each step continues from the one
        // before.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

// One control with its expected place and text. Places are relative to the parent widget, as
// QWidget::geometry() gives them: (328, 24) for bt_connect counts from the corner of its group,
// not of the window.
struct Placement {
    const char* name;
    QRect geometry;  // labels: only the place counts, they are sized to their text
    QString caption;
};

TEST_F(WindowTest, EveryControlHasItsPlaceSizeAndCaption)
{
    const Placement table[] = {
        {"gb_io", {8, 8, 433, 129}, "Input/Output Control"},
        {"cb_input0", {104, 24, 73, 17}, "Input 0"},
        {"cb_input1", {104, 48, 73, 17}, "Input 1"},
        {"cb_output0", {16, 24, 73, 17}, "Output 0"},
        {"cb_output1", {16, 48, 73, 17}, "Output 1"},
        {"ed_counter0", {240, 16, 65, 21}, "0"},
        {"ed_counter1", {240, 40, 65, 21}, "0"},
        {"bt_counter_read0", {312, 16, 49, 25}, "Read"},
        {"bt_counter_read1", {312, 40, 49, 25}, "Read"},
        {"bt_counter_clear0", {368, 16, 49, 25}, "Clear"},
        {"bt_counter_clear1", {368, 40, 49, 25}, "Clear"},
        {"bt_counter_readall", {312, 72, 49, 25}, "Read"},
        {"bt_counter_clearall", {368, 72, 49, 25}, "Clear"},
        {"bt_inputs_read", {104, 72, 65, 25}, "Read all"},
        {"bt_outputs_read", {16, 72, 65, 25}, "Read all"},
        {"cb_output_polling", {16, 104, 65, 17}, "Polling"},
        {"cb_input_polling", {104, 104, 65, 17}, "Polling"},
        {"cb_counter_polling", {312, 104, 65, 17}, "Polling"},
        {"ed_interval", {241, 99, 65, 21}, "250"},
        {"lb_counter0", {184, 24, 0, 0}, "Counter 0"},
        {"lb_counter1", {184, 48, 0, 0}, "Counter 1"},
        {"lb_counterall", {184, 80, 0, 0}, "Counter all"},
        {"Label1", {184, 104, 0, 0}, "Interval"},
        {"gb_connection", {8, 144, 433, 89}, "Connection Control"},
        {"ed_ip", {16, 56, 121, 21}, ""},
        {"ed_port", {144, 56, 65, 21}, "42280"},
        {"bt_connect", {328, 24, 97, 25}, "Connect"},
        {"bt_disconnect", {328, 56, 97, 25}, "Disconnect"},
        {"ed_password", {216, 56, 97, 21}, ""},
        {"Label2", {16, 40, 0, 0}, "IPAddress"},
        {"lb_port", {144, 40, 0, 0}, "Port"},
        {"lb_password", {216, 40, 0, 0}, "Password"},
    };
    for (const Placement& p : table) {
        SCOPED_TRACE(p.name);
        QWidget* widget = control<QWidget>(p.name);
        ASSERT_NE(widget, nullptr);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->pos(), p.geometry.topLeft());
            EXPECT_EQ(label->size(), label->sizeHint()) << "sized to its text";
            EXPECT_EQ(label->text(), p.caption);
            continue;
        }
        EXPECT_EQ(widget->geometry(), p.geometry);
        // The widget's kind decides where its caption is found: a title for groups, a text for the
        // others. Check boxes and push buttons share QAbstractButton; for an edit box the caption
        // is its initial content.
        if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            EXPECT_EQ(group->title(), p.caption);
        } else if (auto* b = qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_EQ(b->text(), p.caption);
        } else if (auto* e = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_EQ(e->text(), p.caption);
        }
    }
}

// Where a group's frame is drawn, found in its pixels (the group alone, its
// controls left out): the band of rows or columns that differ from the
// group's background along a scan from one side.
struct Band {
    // Both ends are inclusive, and -1 means that the scan met no line.
    int first = -1, last = -1;  // logical pixels
};

// Walks from one side toward the inside in steps of one device pixel, records the first run of
// pixels that differ from the background and stops at the first background pixel after it.
// Whatever lies further in is not looked at.
Band drawn_band(const QImage& image, QPoint from, QPoint step, qreal scale)
{
    // The centre of the group serves as the background sample. It is plain because the controls
    // are not drawn into the image.
    const QRgb background = image.pixel(image.width() / 2, image.height() / 2);
    Band band;
    for (QPoint at = from; image.rect().contains(at); at += step) {
        const bool line = image.pixel(at) != background;
        // Dividing by the scale turns device pixels into logical ones: at scale 2, rows 14 and 15
        // both become 7. A step with an x part means a horizontal scan, so the column is recorded
        // instead of the row.
        if (line && band.first < 0)
            band.first = band.last = static_cast<int>((step.x() ? at.x() : at.y()) / scale);
        else if (line)
            band.last = static_cast<int>((step.x() ? at.x() : at.y()) / scale);
        else if (band.first >= 0)
            break;
    }
    // Scans from the right or the bottom meet the larger coordinate first. A bottom line hit at 87
    // and then 86 is turned round to 86 and 87, so that callers can rely on first <= last.
    if (band.first > band.last)
        std::swap(band.first, band.last);
    return band;
}

// Also run at scale 2 (see CMakeLists.txt).
TEST_F(WindowTest, NoControlCrossesTheFrameLineOfItsGroup)
{
    for (const char* name : {"gb_io", "gb_connection"}) {
        SCOPED_TRACE(name);
        auto* group = control<QGroupBox>(name);
        const qreal scale = group->devicePixelRatioF();
        QImage image(group->size() * scale, QImage::Format_ARGB32);
        // The image is sized in device pixels, but the group paints in logical ones. Without the
        // ratio, at scale 2, the drawing would fill a quarter of the image and the scans would
        // start outside the frame.
        image.setDevicePixelRatio(scale);
        // Leaving DrawChildren out of the flags keeps the controls from being mistaken for the
        // frame.
        group->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const int w = image.width(), h = image.height();
        // Scanned close to the right edge, clear of the caption: the caption's letters would
        // otherwise be the first pixels to differ from the background.
        const Band top = drawn_band(image, {w - 12, 0}, {0, 1}, scale);
        const Band bottom = drawn_band(image, {w / 2, h - 1}, {0, -1}, scale);
        const Band left = drawn_band(image, {0, h / 2}, {1, 0}, scale);
        const Band right = drawn_band(image, {w - 1, h / 2}, {-1, 0}, scale);
        ASSERT_GE(top.first, 0) << "no frame drawn";
        const QLabel caption(group->title());
        EXPECT_LT(top.first, caption.fontMetrics().height()) << "the line runs beside the caption, not below it";
        // The bands become rectangles as long as the group and in its own logical coordinates, the
        // same ones child->geometry() uses. The + 1 is needed because both ends of a band are
        // inclusive.
        const QRect lines[] = {{0, top.first, group->width(), top.last - top.first + 1},
                               {0, bottom.first, group->width(), bottom.last - bottom.first + 1},
                               {left.first, 0, left.last - left.first + 1, group->height()},
                               {right.first, 0, right.last - right.first + 1, group->height()}};
        for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            for (const QRect& line : lines)
                EXPECT_FALSE(child->geometry().intersects(line)) << child->objectName().toStdString();
        }
    }
}

TEST_F(WindowTest, ResizingKeepsControlsInPlaceAndTheStatusBarAtTheBottom)
{
    const QRect connect_place = button("bt_connect")->geometry();
    // A position within the parent stays the same when the whole group moves, so the position on
    // the window is compared as well.
    const QPoint connect_on_window = button("bt_connect")->mapTo(window.get(), QPoint(0, 0));
    // One size is larger than the initial 442 x 253 and one is smaller. At 300 x 200 the controls
    // are cut off, not moved or squeezed.
    for (const QSize size : {QSize(800, 600), QSize(300, 200)}) {
        window->resize(size);
        ASSERT_TRUE(wait_for([&] { return window->size() == size; }));
        EXPECT_EQ(button("bt_connect")->geometry(), connect_place);
        EXPECT_EQ(button("bt_connect")->mapTo(window.get(), QPoint(0, 0)), connect_on_window);
        const QRect bar = window->statusBar()->geometry();
        // QRect::bottom() is the last row inside the rectangle, so a window 600 high ends at 599.
        EXPECT_EQ(bar.bottom(), size.height() - 1);
        EXPECT_EQ(bar.width(), size.width());
    }
}

TEST_F(WindowTest, ConnectDisconnectAndConnectAgainWithOneReaderAtATime)
{
    const int threads_before = settled_thread_count();
    connect_window();
    EXPECT_FALSE(button("bt_connect")->isEnabled());
    EXPECT_TRUE(button("bt_disconnect")->isEnabled());
    EXPECT_TRUE(io_enabled());
    // One reader thread in the client; the device serves every client from its one thread.
    const int threads_connected = threads_before + 1;
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_connected; }));

    click(button("bt_disconnect"));
    // The window's side of a disconnect is complete when the click returns, so nothing is waited
    // for here. The device's view and the end of the reader thread come later and are.
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_TRUE(button("bt_connect")->isEnabled());
    EXPECT_FALSE(button("bt_disconnect")->isEnabled());
    EXPECT_FALSE(io_enabled());
    ASSERT_TRUE(device.wait_for_client_closed(0, 5s)) << "the device sees an orderly end";
    EXPECT_EQ(device.received(0), "") << "and no byte";
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_before; })) << "the reader has ended";

    connect_window();
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_connected; }));
    // A frame that reaches the counter shows that the second connection is really being read,
    // which the thread count alone would not prove.
    device.send(std::string("counter0;5\0", 11));
    EXPECT_TRUE(wait_for([&] { return edit("ed_counter0")->text() == QStringLiteral("5"); }));
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

TEST_F(WindowTest, EmptyAddressDoesNothingAtAll)
{
    // The port is valid, so the empty address is the only thing that can stop the click.
    edit("ed_port")->setText(QString::number(device.port()));
    click(button("bt_connect"));
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_TRUE(button("bt_connect")->isEnabled());
    // An attempt the click had started would hold the window's one attempt
    // and refuse this one, or have ended in an error box before it: the
    // device sees this one only.
    connect_window();
    EXPECT_EQ(device.connections(), 1u);
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

struct PortCase {
    const char* name;
    QString text;    // %1: the device's port, %2: in hexadecimal
    QString error;   // empty: connects
};

// GoogleTest finds this overload by its argument types and prints the case name in failure
// messages; without it, it would dump the bytes of the struct.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortTextTest : public WindowTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTextTest, ConnectsOrShowsTheErrorWithoutAnAttempt)
{
    const PortCase& c = GetParam();
    const QString port = QString::number(device.port());
    const QString hex = QString::number(device.port(), 16);
    // replace() is used because arg() fills the lowest-numbered marker present: in "$%2" it would
    // insert the decimal port. With a device on port 42280 the text becomes "$a528". The QString
    // copy is needed since replace() changes its object and the parameter is const.
    const QString text = QString(c.text).replace(QStringLiteral("%1"), port).replace(QStringLiteral("%2"), hex);
    edit("ed_ip")->setText(QStringLiteral("127.0.0.1"));
    edit("ed_port")->setText(text);
    click_connect();
    if (c.error.isEmpty()) {
        EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
        EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
        return;
    }
    // The message quotes the text exactly as typed, so the blank_after row expects the trailing
    // blank between the quotes. Messages without %1 pass through unchanged.
    EXPECT_EQ(errors.texts, QStringList{QString(c.error).replace(QStringLiteral("%1"), text)});
    EXPECT_TRUE(errors.all_proper);
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_TRUE(button("bt_connect")->isEnabled());
    EXPECT_FALSE(io_enabled());
    // A bad port text is turned down before anything reaches the device.
    EXPECT_EQ(device.connections(), 0u);
}

// Blanks are accepted before the number but not after it. Text that is no number, zero and numbers
// outside the range have a message each, so a zero is not reported as out of range. The names
// become part of the test names and must stay unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortTextTest,
    ::testing::Values(
        PortCase{"decimal", "%1", ""},
        PortCase{"leading_blanks", "   %1", ""},
        PortCase{"plus_sign", "+%1", ""},
        PortCase{"dollar_hex", "$%2", ""},
        PortCase{"0x_hex", "0x%2", ""},
        PortCase{"X_hex", "X%2", ""},
        PortCase{"empty", "", "'%1' is not a valid integer value."},
        PortCase{"letters", "abc", "'%1' is not a valid integer value."},
        PortCase{"blank_after", "%1 ", "'%1' is not a valid integer value."},
        PortCase{"zero", "0", "A port is required."},
        PortCase{"too_big", "70000", "Port 70000 is out of range: a port is a number from 1 to 65535."},
        PortCase{"negative", "-1", "Port -1 is out of range: a port is a number from 1 to 65535."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, LocalhostInAnyLetterCaseConnectsToLoopback)
{
    for (const char* name : {"localhost", "LocalHost", "LOCALHOST"}) {
        connect_window(QString::fromLatin1(name));
        EXPECT_EQ(status(), QStringLiteral("Connected to ") + QString::fromLatin1(name));
        // Connect is disabled during a connection, so each round has to end before the next one
        // begins.
        click(button("bt_disconnect"));
    }
    EXPECT_TRUE(errors.texts.isEmpty());
}

TEST_F(WindowTest, RefusedConnectionAndFailedLookUpLeaveTheWindowNotConnected)
{
    edit("ed_ip")->setText(QStringLiteral("127.0.0.1"));
    edit("ed_port")->setText(QString::number(testing_support::closed_port()));
    click_connect();
    click_connect();  // a new attempt each time
    // One box per attempt, hence two equal texts. 111 is the value of ECONNREFUSED on Linux.
    EXPECT_EQ(errors.texts, QStringList(2, QStringLiteral("Socket error 111: Connection refused.")));
    EXPECT_EQ(errors.titles, QStringList(2, QStringLiteral("Tavrix ASCII Client"))) << "titled like the window";

    edit("ed_ip")->setText(QString::fromLatin1(testing_support::unresolvable_host()));
    click_connect();
    // Two refusals and this look-up make three boxes. The wording for a failed look-up is checked
    // by LookUpErrorTest.
    ASSERT_EQ(errors.texts.size(), 3);
    EXPECT_TRUE(errors.all_proper);
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_TRUE(button("bt_connect")->isEnabled());
    EXPECT_FALSE(button("bt_disconnect")->isEnabled());
    EXPECT_FALSE(io_enabled());
}

// The status keeps the address the connection was made with, whatever the edit box says
// afterwards; the new text counts from the next press of Connect.
TEST_F(WindowTest, EditingTheAddressWhileConnectedChangesNothingUntilTheNextConnect)
{
    connect_window();
    edit("ed_ip")->setText(QStringLiteral("localhost"));
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1"));
    click(button("bt_disconnect"));
    click_connect();
    EXPECT_EQ(status(), QStringLiteral("Connected to localhost"));
}

TEST_F(WindowTest, ClosingTheWindowWhileConnectedEndsPromptlyAndClosesTheConnection)
{
    const int threads_before = settled_thread_count();
    connect_window();
    // Closing only hides the window. The connection lives until the object is destroyed, which is
    // why the status is still the old one and the time is taken around reset().
    window->close();
    EXPECT_EQ(status(), QStringLiteral("Connected to 127.0.0.1")) << "no disconnect handling";
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    // The device sends nothing here, so a destructor that waited for more data before ending the
    // reader would exceed this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(device.wait_for_client_closed(0, 5s));
    EXPECT_EQ(device.received(0), "");
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads_before; }));
    EXPECT_TRUE(errors.texts.isEmpty());
}

}  // namespace

namespace {

using testing_support::open_descriptors;

TEST_F(WindowTest, ASilentAddressGivesUpAfterFiveSecondsAndNoRouteStartsASecondAttemptMeanwhile)
{
    testing_support::SilentListener silent;
    // Counted after the listener exists, so that its own descriptors belong to the baseline.
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    type_address(QStringLiteral("127.0.0.1"), silent.port());

    const auto start = std::chrono::steady_clock::now();
    click(button("bt_connect"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "the click starts the attempt and returns";
    // Every attempt toward the address while this one runs: a second one
    // would be seen trying for seconds.
    std::mutex mutex;
    // Each connection attempt gets its own local port and keeps it when the request is repeated,
    // so the size of the set is the number of attempts.
    std::set<std::uint16_t> attempts;  // by local port
    // Declared after the mutex and the set, so that on an early return from a failed ASSERT the
    // thread is stopped and joined before the things it uses are destroyed.
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto& entry : testing_support::socket_table()) {
                // This state means that a request was sent and not answered yet. An attempt toward
                // the listener stays in it for seconds, so a look every 5 ms is enough to catch
                // it.
                if (entry.remote_port == silent.port() && entry.state == testing_support::tcp_syn_sent) {
                    const std::lock_guard lock(mutex);
                    attempts.insert(entry.local_port);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(status(), QStringLiteral("Connecting to 127.0.0.1"));
    EXPECT_FALSE(button("bt_connect")->isEnabled());
    EXPECT_FALSE(button("bt_disconnect")->isEnabled());
    EXPECT_FALSE(edit("ed_ip")->isEnabled());
    EXPECT_FALSE(edit("ed_port")->isEnabled());
    EXPECT_FALSE(io_enabled());

    // Every way of pressing Connect again: a click from code, the button's
    // accessibility action (a timed click), and the keyboard.
    button("bt_connect")->click();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button("bt_connect"));
    ASSERT_TRUE(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::keyClick(button("bt_connect"), Qt::Key_Space);

    const auto stall = longest_stall_until_the_error_box(start);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(stall, stall_limit) << "posted events waited";
    // Half a second of play on either side of the five seconds named in the message.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LE(waited, 5500ms);
    EXPECT_EQ(errors.texts, QStringList{QStringLiteral("No answer from 127.0.0.1, port %1, within 5 seconds.")
                                            .arg(silent.port())});
    EXPECT_TRUE(errors.all_proper);
    // As after a refused connection.
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_TRUE(button("bt_connect")->isEnabled());
    EXPECT_TRUE(edit("ed_ip")->isEnabled());
    EXPECT_FALSE(button("bt_disconnect")->isEnabled());
    EXPECT_FALSE(io_enabled());
    EXPECT_TRUE(wait_for([&] { return testing_support::handshakes_toward(silent.port()) == 0; }));
    // The watcher has to be joined first: the set is then read without the lock, and the thread
    // would otherwise count in the final comparison.
    watcher.request_stop();
    watcher.join();
    EXPECT_EQ(attempts.size(), 1u) << "no second attempt started";
    // Checked again after the waits, by which time an error box from one of the extra presses
    // would have had the chance to appear.
    EXPECT_EQ(errors.texts.size(), 1);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads; }));
}

TEST_F(WindowTest, ClosingTheWindowDuringAnAttemptEndsTheProgramAtOnce)
{
    testing_support::SilentListener silent;
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    type_address(QStringLiteral("127.0.0.1"), silent.port());

    // As the program runs it: the application's own loop, which a close of
    // its last window ends.
    QTimer::singleShot(0, [&] { click(button("bt_connect")); });
    QTimer::singleShot(300, [&] { window->close(); });
    const auto start = std::chrono::steady_clock::now();
    const int status_code = QApplication::exec();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(status_code, 0);
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
    window.reset();
    // The descriptors must be closed when the destructor returns, so they are compared at once,
    // while the thread count is given time to fall.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads; }));
}

// The ways a connection can end. end_name() uses the value as an index into its list of names, so
// both must keep the same order.
enum class End { disconnect, device_closes, device_resets, window_closes };

std::string end_name(End end)
{
    const char* names[] = {"disconnect", "device_closes", "device_resets", "window_closes"};
    return names[static_cast<int>(end)];
}

// Runs one leak check for each value of End, so that a descriptor or thread left behind can be
// traced to one way of ending.
class ConnectionEndTest : public WindowTest, public ::testing::WithParamInterface<End> {};

TEST_P(ConnectionEndTest, LeavesNoDescriptorAndNoThreadOfTheConnection)
{
    const int descriptors = open_descriptors();
    const int threads = settled_thread_count();
    connect_window();
    // A frame that arrives proves that the reader is at work before the connection is ended.
    device.send(std::string("input;1\0", 8));
    ASSERT_TRUE(wait_for([&] { return check_box("cb_input0")->isChecked(); }));

    switch (GetParam()) {
    case End::disconnect: click(button("bt_disconnect")); break;
    case End::device_closes: device.close_all(); break;
    case End::device_resets: device.reset_all(); break;
    case End::window_closes: window.reset(); break;
    }
    // After window_closes the pointer is empty, and there is no status left to ask for.
    if (window) {
        EXPECT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }));
    }
    // The device's end of the connection is a descriptor of this process too, so the count cannot
    // return to the baseline before it is closed.
    ASSERT_TRUE(device.wait_for_open_connections(0, 5s));
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == descriptors; }))
        << open_descriptors() << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(wait_for([&] { return thread_count() == threads; }))
        << thread_count() << " threads, " << threads << " before";
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(u'|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectionEndTest,
                         ::testing::Values(End::disconnect, End::device_closes, End::device_resets,
                                           End::window_closes),
                         [](const auto& info) { return end_name(info.param); });

}  // namespace

namespace {

// An address as typed and the complete error text expected for it.
struct LookUpCase {
    const char* name;
    QString address;
    QString error;
};

void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }

class LookUpErrorTest : public WindowTest, public ::testing::WithParamInterface<LookUpCase> {};

TEST_P(LookUpErrorTest, NamesTheAddressAsTypedAndSaysPlainlyWhatFailed)
{
    edit("ed_ip")->setText(GetParam().address);
    // The port is the device's real one, so the address alone can make the attempt fail, and the
    // zero connections below mean something.
    edit("ed_port")->setText(QString::number(device.port()));
    const auto start = std::chrono::steady_clock::now();
    click_connect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "fails at once";
    EXPECT_EQ(errors.texts, QStringList{GetParam().error});
    EXPECT_EQ(status(), QStringLiteral("No Connection"));
    EXPECT_EQ(device.connections(), 0u);
}

// The first address goes through a look-up, and the brackets give the reason for its failure. The
// other two are well-formed addresses but turned down for being IPv6, with a message that says so
// instead of "not found".
INSTANTIATE_TEST_SUITE_P(
    Addresses, LookUpErrorTest,
    ::testing::Values(
        LookUpCase{"name_not_found", QString::fromLatin1(testing_support::unresolvable_host()),
                   QStringLiteral("The host '%1' was not found (Name or service not known).")
                       .arg(QString::fromLatin1(testing_support::unresolvable_host()))},
        LookUpCase{"ipv6_loopback", QStringLiteral("::1"),
                   QStringLiteral("'::1' is an IPv6 address; the device is reached over IPv4 only, so it cannot be "
                                  "used.")},
        LookUpCase{"ipv6_full", QStringLiteral("fe80::1"),
                   QStringLiteral("'fe80::1' is an IPv6 address; the device is reached over IPv4 only, so it "
                                  "cannot be used.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, AScreenReaderReadsTheStatusItShows)
{
    // Fetched once, before connecting: the second reading then shows that the name follows the
    // status and is not fixed when the interface is made.
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(window->statusBar());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::StatusBar);
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("No Connection"));
    connect_window();
    EXPECT_EQ(bar->text(QAccessible::Name), status());
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("Connected to 127.0.0.1"));
}

TEST_F(WindowTest, AStatusTooLongForTheBarShortensTheAddressInItsMiddleAndStaysWholeForAScreenReader)
{
    testing_support::SilentListener silent;
    const QString host = QStringLiteral("a-rather-long-host-name-for-a-module.in-the-plant.example.org");
    type_address(host, silent.port());
    click(button("bt_connect"));
    auto* bar = qobject_cast<ElidingStatusBar*>(window->statusBar());
    ASSERT_NE(bar, nullptr);
    // status() and the accessible name keep the whole address; only the text drawn in the bar is
    // shortened.
    EXPECT_EQ(status(), QStringLiteral("Connecting to ") + host);
    EXPECT_EQ(bar->accessibleName(), status());
    const QString shown = bar->shown_text();
    // U+2026 is the ellipsis. With the start and the end of the text both kept, the cut must lie
    // within the address, where the least is lost for the reader.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Connecting to a-rather"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("example.org"))) << shown.toStdString();
    EXPECT_LE(bar->fontMetrics().horizontalAdvance(shown), bar->width());
    window->resize(1200, 300);
    EXPECT_TRUE(wait_for([&] { return bar->shown_text() == status(); })) << "whole once it fits";
}

TEST_F(WindowTest, TheStatusBarRunsAlongTheBottomEdgeTwentyOnePixelsHigh)
{
    // The bar ends with the window: 232 + 21 = 253 at the initial height, and 379 + 21 = 400 after
    // the resize.
    EXPECT_EQ(window->statusBar()->geometry(), QRect(0, 232, 442, 21));
    window->resize(600, 400);
    ASSERT_TRUE(wait_for([&] { return window->statusBar()->geometry() == QRect(0, 379, 600, 21); }))
        << window->statusBar()->geometry().y() << " " << window->statusBar()->geometry().height();
}

TEST_F(WindowTest, EveryControlHasAUniqueAccessibleNameAndEditBoxesTheirCaptionAsBuddy)
{
    QStringList names;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // The window's controls are the named ones; Qt's own parts are not.
        const QString object = widget->objectName();
        if (object.isEmpty() || object.startsWith(QStringLiteral("qt_")) || object == QStringLiteral("centralwidget"))
            continue;
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << object.toStdString() << " has no accessible name";
        // Captions repeat, "Read" for example stands on three buttons, so the accessible name has
        // to say more than the caption does.
        EXPECT_FALSE(names.contains(widget->accessibleName()))
            << object.toStdString() << ": " << widget->accessibleName().toStdString() << " twice";
        names << widget->accessibleName();
    }
    // Keeps the loop from passing because it found too few widgets. Adding or removing a named
    // control changes this number.
    EXPECT_EQ(names.size(), 33);

    const std::pair<const char*, const char*> buddies[] = {
        {"Label2", "ed_ip"}, {"lb_port", "ed_port"}, {"lb_password", "ed_password"},
        {"Label1", "ed_interval"}, {"lb_counter0", "ed_counter0"}, {"lb_counter1", "ed_counter1"}};
    for (const auto& [label, edit_box] : buddies) {
        EXPECT_EQ(control<QLabel>(label)->buddy(), edit(edit_box)) << label;
        // Once a label has a buddy, QLabel takes '&' in its text as marking a shortcut key to that
        // buddy, so the captions must not contain one.
        EXPECT_FALSE(control<QLabel>(label)->text().contains(u'&')) << "no mnemonic";
    }
}

}  // namespace
