/*
 * Tests the window program from outside, as a process, and its main window from inside, as an
 * object. The process tests give the built binary chosen arguments and environment variables and
 * compare its exit status and both outputs with the rows of a table; one keeps it running instead,
 * to see it paint. The tests on the window use the WindowTest fixture and its device, and two of
 * them put in a window that writes to a TrafficTrace. Those destroy the window first, then the
 * trace, and only then read what was traced.
 */
#include "window_fixture.h"

#include "app/traffic_trace.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A status of -1 means that the program crashed or was killed; no exit code on Unix (0 to 255) can
// be mistaken for it.
struct ProgramRun {
    int status = -1;
    QString out, err;
};

using Variables = std::vector<std::pair<QString, QString>>;

// The program as built, in this environment less the variables named in
// `unset` and with those in `set`.
QProcessEnvironment environment_of(const QStringList& unset, const Variables& set)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removal comes first, so a name in both lists ends with its value from `set`:
    // display_naming_no_server drops DISPLAY through no_display and then gets its own.
    for (const QString& name : unset)
        environment.remove(name);
    for (const auto& [name, value] : set)
        environment.insert(name, value);
    return environment;
}

// Blocks until the program ends. While waiting, QProcess drains both outputs into its buffers, so
// a program that writes a lot does not get stuck on a full pipe.
ProgramRun run_program(const QStringList& arguments, const QStringList& unset = {}, const Variables& set = {})
{
    QProcess program;
    program.setProcessEnvironment(environment_of(unset, set));
    program.start(QStringLiteral(TAVRIX_WINDOW_PATH), arguments);
    if (!program.waitForFinished(10000)) {
        program.kill();
        // Waits for the kill to take effect: only then is the exit status CrashExit, which gives
        // -1 below.
        program.waitForFinished();
    }
    return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
            QString::fromLocal8Bit(program.readAllStandardOutput()),
            QString::fromLocal8Bit(program.readAllStandardError())};
}

const QStringList no_display{QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                             QStringLiteral("QT_QPA_PLATFORM")};

// An X display number with neither a socket nor a lock file: no server has it.
QString display_without_server()
{
    // Either file alone marks a number as taken. With nothing at 93 the result is ":93"; the
    // search goes upwards from there.
    for (int number = 93;; ++number) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) &&
            !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            return QStringLiteral(":%1").arg(number);
    }
}

struct NoWindowCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    QStringList arguments;
    QStringList unset;
    Variables set;
    QString named;  // a word the line has to hold
};

class WindowNoDisplayTest : public ::testing::TestWithParam<NoWindowCase> {};

// Qt's own messages (several lines, then an abort with a core) become one line.
TEST_P(WindowNoDisplayTest, ItSaysWhyInOneLineAndExitsWithStatusOne)
{
    const NoWindowCase& c = GetParam();
    const ProgramRun run = run_program(c.arguments, c.unset, c.set);
    // An abort would show here as -1, not 1.
    EXPECT_EQ(run.status, 1) << run.err.toStdString();
    EXPECT_EQ(run.out, QString());
    // One newline in all, together with the check below that the text ends in one, means that the
    // whole of standard error is a single line.
    EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("tavrix-ascii-client: ")) && run.err.endsWith(u'\n'))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(c.named)) << run.err.toStdString();
}

// The first three rows clear the inherited display variables and then set at most what the case is
// about. The last leaves the environment alone, because -platform on the command line takes
// precedence over QT_QPA_PLATFORM.
INSTANTIATE_TEST_SUITE_P(
    Displays, WindowNoDisplayTest,
    ::testing::Values(
        NoWindowCase{"no_display_variable", {}, no_display, {}, QStringLiteral("DISPLAY")},
        NoWindowCase{"display_naming_no_server",
                     {},
                     no_display,
                     {{QStringLiteral("DISPLAY"), display_without_server()}},
                     display_without_server()},
        NoWindowCase{"wayland_display_naming_no_socket",
                     {},
                     no_display,
                     {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland")},
                      {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("tavrix-no-such-socket")}},
                     QStringLiteral("wayland")},
        NoWindowCase{"platform_plugin_not_found",
                     {QStringLiteral("-platform"), QStringLiteral("nosuchplugin")},
                     {},
                     {},
                     QStringLiteral("nosuchplugin")}),
    [](const auto& info) { return std::string(info.param.name); });

// `out` is matched as a pattern, since help and version texts may change, while `err` has to be
// equal to the letter.
struct OptionCase {
    const char* name;
    QStringList arguments;
    int status;
    QString out;  // a pattern for the whole of it
    QString err;
};

class WindowOptionTest : public ::testing::TestWithParam<OptionCase> {};

// Help and version need no display; what is neither the window's nor Qt's
// (Qt has taken out its own) is refused.
TEST_P(WindowOptionTest, ItAnswersOrRefusesWithoutOpeningTheWindow)
{
    const OptionCase& c = GetParam();
    // Rows that expect success run without a display, which shows that the answer comes before one
    // is needed. The refusals keep the caller's environment, as they are judged after Qt has taken
    // out its own options.
    const ProgramRun run = run_program(c.arguments, c.status == 0 ? no_display : QStringList());
    EXPECT_EQ(run.status, c.status) << run.err.toStdString();
    // The option lets `.*` run across newlines; without it the help pattern could not span several
    // lines.
    EXPECT_TRUE(QRegularExpression(c.out, QRegularExpression::DotMatchesEverythingOption).match(run.out).hasMatch())
        << run.out.toStdString();
    EXPECT_EQ(run.err, c.err);
}

// Fixes only the start of the usage line and the closing reference to a manual page in section 1.
const QString help = QStringLiteral("^Usage: tavrix-ascii-client .*\\(1\\)\\.\n$");

// The two rows with --trace show that help wins in either order. In the last row Qt takes "-style
// Fusion", so "stray" is the first word left over and the one the message names, although a valid
// --trace follows it.
INSTANTIATE_TEST_SUITE_P(
    Options, WindowOptionTest,
    ::testing::Values(
        OptionCase{"help", {QStringLiteral("--help")}, 0, help, {}},
        OptionCase{"dash_h", {QStringLiteral("-h")}, 0, help, {}},
        OptionCase{"help_after_trace", {QStringLiteral("--trace"), QStringLiteral("--help")}, 0, help, {}},
        OptionCase{"help_before_trace", {QStringLiteral("--help"), QStringLiteral("--trace")}, 0, help, {}},
        OptionCase{"version", {QStringLiteral("--version")}, 0, QStringLiteral("^tavrix-ascii-client \\S+\n$"), {}},
        OptionCase{"mistyped_option",
                   {QStringLiteral("--trcae")},
                   2,
                   QStringLiteral("^$"),
                   QStringLiteral("tavrix-ascii-client: unknown option '--trcae' (see --help)\n")},
        OptionCase{"stray_word_among_qt_options",
                   {QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("stray"),
                    QStringLiteral("--trace")},
                   2,
                   QStringLiteral("^$"),
                   QStringLiteral("tavrix-ascii-client: unexpected argument 'stray' (see --help)\n")}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern in the table leaves the middle of the help open; here the two texts are compared in
// full.
TEST(WindowProgramTest, DashHIsTheSameHelp)
{
    EXPECT_EQ(run_program({QStringLiteral("-h")}).out, run_program({QStringLiteral("--help")}).out);
}

// The window paints itself (Qt says so when QT_LOGGING_RULES asks it to).
TEST(WindowProgramTest, TraceAmongQtOptionsOpensTheWindow)
{
    // Not run_program(), which waits for the end: this program is meant to go on running until it
    // is killed below.
    QProcess program;
    program.setProcessEnvironment(
        environment_of({}, {{QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.widgets.painting=true")}}));
    program.start(QStringLiteral(TAVRIX_WINDOW_PATH),
                  {QStringLiteral("-reverse"), QStringLiteral("--trace"), QStringLiteral("--style"),
                   QStringLiteral("Fusion")});
    ASSERT_TRUE(program.waitForStarted());
    // waitForReadyRead() reports on the current read channel, which is standard output unless
    // changed; the painting messages come on standard error.
    program.setReadChannel(QProcess::StandardError);
    QString err;
    const QDeadlineTimer deadline(10000);
    // Ends when the window's name has been seen, when the program has stopped, or after ten
    // seconds; the checks after the loop tell which.
    while (!err.contains(QStringLiteral("name=\"tavrix_ascii_client\"")) && program.state() == QProcess::Running &&
           !deadline.hasExpired()) {
        program.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        // Collected over all reads, since the name may arrive split between two of them.
        err += QString::fromLocal8Bit(program.readAllStandardError());
    }
    EXPECT_EQ(program.state(), QProcess::Running) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("name=\"tavrix_ascii_client\""))) << err.toStdString();
    program.kill();
    program.waitForFinished();
}

TEST_F(WindowTest, TheWindowHasItsIconWithoutAnInstalledTheme)
{
    // A window without an icon gives a null pixmap and so a null image, which the assertion below
    // catches before any pixel is counted.
    const QImage icon = window->windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    // Counts the pixels that are not fully transparent. For a 32 by 32 image, 1024 pixels, more
    // than 512 must be; the image's own size is used in case the pixmap comes out in another one.
    int drawn = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x)
            drawn += qAlpha(icon.pixel(x, y)) > 0 ? 1 : 0;
    }
    EXPECT_GT(drawn, icon.width() * icon.height() / 2) << "most of the icon is drawn";
}

std::string contents(std::FILE* file)
{
    // The trace writes through the same open file, which leaves the position at the end; reading
    // has to start from the beginning.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

TEST_F(WindowTest, TheTraceListsRequestsWithoutThePasswordFramesAndTheEndWithItsCauseInOrder)
{
    // Declared before the trace and so destroyed after it: the descriptor is still open when the
    // trace writes its last lines. The file itself disappears once it is closed.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    // An optional, so that the trace can be ended in the middle of the test, before its file is
    // read.
    std::optional<TrafficTrace> trace(std::in_place, ::fileno(file.get()));
    window = std::make_unique<Ttavrix_ascii_client>(nullptr, &*trace);
    window->show();
    // Set before connecting, so that the request carries a real password for the trace to hide.
    edit("ed_password")->setText(QStringLiteral("secret"));
    connect_window();
    click(button("bt_outputs_read"));
    // 22 is the length of "GET /output?PW=secret&": the device gets the password in full, and only
    // the trace masks it.
    ASSERT_TRUE(device.wait_for_received(current_connection(), 22, std::chrono::seconds(5)));
    // The length is given because the text holds zero bytes, at which a plain C string would end:
    // 8 characters and a zero, twice, make 18. The tab in the second message is there to be
    // escaped in the trace.
    device.send(std::string("output;1\0in\tput;3\0", 18));
    // The device closes only after the window has acted on the first message, so the end cannot
    // overtake it.
    ASSERT_TRUE(wait_for([&] { return check_box("cb_output0")->isChecked(); }));
    device.close_all();
    ASSERT_TRUE(wait_for([&] { return status() == QStringLiteral("No Connection"); }));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Ended: Connection closed \\(at \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\)$"))
                    .match(window->statusBar()->toolTip())
                    .hasMatch())
        << window->statusBar()->toolTip().toStdString();
    window.reset();  // before the trace it writes to
    trace.reset();   // which writes what it holds

    const std::string text = contents(file.get());
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    const QString time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ");
    // Anchored at both ends, so an extra, missing or reordered line fails. The four backslashes
    // stand for one in the trace: the tab has to appear as a backslash and a "t".
    const QString expected = QStringLiteral("^%1connecting to 127\\.0\\.0\\.1 port %2\n"
                                            "%1connected\n"
                                            "%1sent GET /output\\?PW=\\*\\*\\*&\n"
                                            "%1received output;1\n"
                                            "%1received in\\\\tput;3\n"
                                            "%1ended: Connection closed\n$")
                                 .arg(time)
                                 .arg(device.port());
    EXPECT_TRUE(QRegularExpression(expected).match(QString::fromStdString(text)).hasMatch()) << text;
}

// A trace that nobody reads (a pager left alone) holds up neither the
// window nor the link: what does not fit in its megabyte is left out, and
// said so once the output is read again.
TEST_F(WindowTest, AnUnreadTraceHoldsUpNeitherTheWindowNorTheLink)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Nothing reads the other end until the trace is gone, so the pipe fills up and stays full.
    std::optional<TrafficTrace> trace(std::in_place, ends[1]);
    window = std::make_unique<Ttavrix_ascii_client>(nullptr, &*trace);
    window->show();
    connect_window();
    // 300000 messages of 8 bytes are 2.4 million bytes, more than the pipe and the trace's
    // megabyte hold, even before each line gets its time.
    device.flood(std::string("input;1\0", 8), 300000);
    // Sent last on the same connection: once the field shows 7, the flood before it has been
    // handled.
    device.send(std::string("counter0;7\0", 11));
    const auto stall =
        longest_stall_until([&] { return edit("ed_counter0")->text() == QStringLiteral("7"); }, 30000);
    EXPECT_EQ(edit("ed_counter0")->text(), QStringLiteral("7")) << "the flood went through";
    EXPECT_LT(stall, stall_limit) << "the event loop stood still";
    window.reset();
    const auto start = std::chrono::steady_clock::now();
    // The pipe is still full here, so a trace that waited for its reader on destruction would
    // exceed the limit below.
    trace.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    std::string text;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search comes first: on an empty text it finds nothing, and back(), which needs at least
    // one character, is not called.
    while (text.find("lines left out") == std::string::npos || text.back() != '\n') {
        pollfd readable{ends[0], POLLIN, 0};
        // This test still holds the writing end, so a read from the empty pipe would block and not
        // report an end. The poll bounds that wait to a second, and a missing note fails the check
        // below instead of hanging.
        if (std::chrono::steady_clock::now() > deadline || ::poll(&readable, 1, 1000) <= 0)
            break;
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    ::close(ends[1]);
    // Only the last 200 bytes are matched and shown, as the whole may be a megabyte; the minimum
    // keeps the start within a shorter text.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\(\\d+ lines left out: the trace's output was not read fast enough\\)\n$"))
                    .match(QString::fromStdString(text.substr(text.size() - std::min<std::size_t>(text.size(), 200))))
                    .hasMatch())
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
}

}  // namespace
