#include "app/start_up_output.h"
#include "app/tavrix_ascii_client.h"
#include "app/traffic_trace.h"

#include "net/write_whole.h"
#include "protocol/escape.h"

#include <QApplication>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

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
            tavrix::net::write_whole(STDOUT_FILENO, help_text);
            return 0;
        }
        version = version || std::string_view(argv[i]) == "--version";
    }
    if (version) {
        tavrix::net::write_whole(STDOUT_FILENO, std::string("tavrix-ascii-client ") + TAVRIX_VERSION + '\n');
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
            tavrix::net::write_whole(STDERR_FILENO, "tavrix-ascii-client: " + what + " '" + tavrix::escape_controls(word) + "' (see --help)\n");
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
