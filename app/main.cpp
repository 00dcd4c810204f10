#include "app/tavrix_ascii_client.h"
#include "app/traffic_trace.h"

#include <QApplication>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const help_text = R"(Usage: tavrix-ascii-client [--trace] [Qt options]
       tavrix-ascii-client -h | --help | --version

The window of the Tavrix ASCII Client: operates one Tavrix network I/O module
(two outputs, two inputs, two counters) over TCP.

  --trace     write the traffic to standard error, one line per event with
              its time to the millisecond: each request as sent (the
              password as ***), each frame as received, and the link's
              events (connecting, connected, ended and why, limits, no answer)
  -h, --help  show this text and exit
  --version   show the version and exit

Qt's own options are taken as well (for example -platform, -display, -style,
-reverse), and Qt's QT_* environment variables are honoured; any other word
is refused (status 2). -h, --help and --version are answered wherever they
stand, without a display. The window needs a display: DISPLAY (X11) or
WAYLAND_DISPLAY; when none can be opened the program says why in one line and
exits with status 1. See tavrix-ascii-client(1).
)";

// The whole text in one write(), so that a reader that quits after its first
// match (grep -q) cannot cut it and kill the program with SIGPIPE.
void write_all(int descriptor, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(descriptor, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A word from the command line or from Qt, fit for one line of stderr.
std::string one_line(std::string_view text)
{
    std::string line(text);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return line;
}

bool set(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && *value;
}

// Whether Qt has been told where to open the window, by the environment or
// by one of its own options (-platform, -display, or with two dashes).
bool display_named(int argc, char** argv)
{
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option.starts_with("--"))
            option.remove_prefix(1);
        if (option == "-platform" || option == "-display")
            return true;
    }
    return false;
}

// While the application object is made, what it writes is held back: when
// no platform can be opened, Qt (and the library under its plugin, straight
// to stderr) warns in several lines and then aborts; instead the program
// writes one line with those warnings as the reason, and exits with status 1.
// Otherwise they go out as written, unless the command line is refused.
class StartUpOutput {
public:
    StartUpOutput(int argc, char** argv)
        : named_(display_named(argc, argv)),
          stderr_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)),
          held_stderr_(stderr_ < 0 ? -1 : ::memfd_create("tavrix-ascii-client start-up", MFD_CLOEXEC))
    {
        if (held_stderr_ >= 0)
            ::dup2(held_stderr_, STDERR_FILENO);
        else if (stderr_ >= 0)
            ::close(stderr_);
        instance_ = this;
        previous_ = qInstallMessageHandler(&StartUpOutput::handle);
    }
    StartUpOutput(const StartUpOutput&) = delete;
    StartUpOutput& operator=(const StartUpOutput&) = delete;
    ~StartUpOutput() { release(); }

    void release() { finish(true); }
    void drop() { finish(false); }

private:
    struct Held {
        QtMsgType type;
        const char* file;
        int line;
        const char* function;
        const char* category;
        QString text;
    };

    void finish(bool replay)
    {
        const std::lock_guard lock(mutex_);
        if (!instance_)
            return;
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
        const std::string written = restore_stderr();
        if (replay) {
            write_all(STDERR_FILENO, written);
            for (const Held& held : held_) {
                const QMessageLogContext context(held.file, held.line, held.function, held.category);
                previous_(held.type, context, held.text);
            }
        }
        held_.clear();
    }

    std::string restore_stderr()
    {
        std::string written;
        if (held_stderr_ < 0)
            return written;
        ::dup2(stderr_, STDERR_FILENO);
        char buffer[4096];
        for (ssize_t n; (n = ::pread(held_stderr_, buffer, sizeof buffer, static_cast<off_t>(written.size()))) > 0;)
            written.append(buffer, static_cast<std::size_t>(n));
        ::close(held_stderr_);
        ::close(stderr_);
        held_stderr_ = -1;
        return written;
    }

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        const std::lock_guard lock(mutex_);
        if (!instance_)
            return;
        if (type == QtFatalMsg)
            instance_->fail(text);
        instance_->held_.push_back({type, context.file, context.line, context.function, context.category, text});
    }

    [[noreturn]] void fail(const QString& fatal)
    {
        const std::string written = restore_stderr();
        std::string line;
        if (!named_) {
            line = "tavrix-ascii-client: no display to open the window on: run it on a desktop, or set DISPLAY "
                   "(for example DISPLAY=:0) or WAYLAND_DISPLAY, or pass -display or -platform\n";
        } else {
            std::string reason;
            const auto add = [&reason](std::string_view part) {
                while (!part.empty() && (std::isspace(static_cast<unsigned char>(part.back())) || part.back() == '.'))
                    part.remove_suffix(1);
                if (!part.empty())
                    reason += (reason.empty() ? "" : "; ") + one_line(part);
            };
            for (std::size_t at = 0, end; at < written.size(); at = end + 1) {
                end = std::min(written.find('\n', at), written.size());
                add(std::string_view(written).substr(at, end - at));
            }
            for (const Held& held : held_) {
                if (held.type != QtDebugMsg)
                    add(held.text.toStdString());
            }
            if (reason.empty()) {
                // Without the advice to reinstall that follows.
                const QString first = fatal.section(u'\n', 0, 0);
                add(first.left(first.indexOf(QStringLiteral(". "))).toStdString());
            }
            line = "tavrix-ascii-client: cannot open the window: " + reason + '\n';
        }
        write_all(STDERR_FILENO, line);
        // Qt is half made: no destructor may run, nor Qt's abort.
        ::_exit(1);
    }

    static inline std::mutex mutex_;
    static inline StartUpOutput* instance_ = nullptr;
    const bool named_;
    const int stderr_;
    int held_stderr_;
    QtMessageHandler previous_ = nullptr;
    std::vector<Held> held_;
};

bool is_help(std::string_view word)
{
    return word == "--help" || word == "-h";
}

// Qt's X11 options with their argument, which other platforms leave in argv
// unread: Qt honours them where they mean something, so they are no error.
bool is_x11_option(std::string_view word)
{
    if (word.starts_with("--"))
        word.remove_prefix(1);
    return word == "-display" || word == "-name" || word == "-visual" || word == "-geometry" || word == "-title" ||
           word == "-icon";
}

}  // namespace

int main(int argc, char** argv)
{
    // Help and version are answered before Qt is started, so that they need
    // no display: wherever they stand, even after a Qt option that takes an
    // argument (no style, platform or title is called --help).
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        if (is_help(argv[i])) {
            write_all(STDOUT_FILENO, help_text);
            return 0;
        }
        version = version || std::string_view(argv[i]) == "--version";
    }
    if (version) {
        write_all(STDOUT_FILENO, std::string("tavrix-ascii-client ") + TAVRIX_VERSION + '\n');
        return 0;
    }
    StartUpOutput start_up(argc, argv);
    QApplication application(argc, argv);  // takes Qt's own options out of argv

    bool tracing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--trace") {
            tracing = true;
        } else if (is_x11_option(word)) {
            ++i;
        } else {
            start_up.drop();
            const std::string what = word.starts_with('-') ? "unknown option" : "unexpected argument";
            write_all(STDERR_FILENO, "tavrix-ascii-client: " + what + " '" + one_line(word) + "' (see --help)\n");
            return 2;
        }
    }
    start_up.release();
    // How the desktop pairs the window with its entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.tavrix.AsciiClient"));
    std::optional<TrafficTrace> trace;  // outlives the window and its links
    if (tracing) {
        // A trace piped into a pager that has quit ends the trace, not the window.
        std::signal(SIGPIPE, SIG_IGN);
        trace.emplace(STDERR_FILENO);
    }
    Ttavrix_ascii_client tavrix_ascii_client(nullptr, trace ? &*trace : nullptr);
    tavrix_ascii_client.show();
    return application.exec();
}
