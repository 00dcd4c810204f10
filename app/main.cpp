#include "app/tavrix_ascii_client.h"
#include "app/traffic_trace.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

Every other option is Qt's own (for example -platform, -display, -style,
-reverse), and Qt's QT_* environment variables are honoured. The window needs
a display: DISPLAY (X11) or WAYLAND_DISPLAY. See tavrix-ascii-client(1).
)";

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

}  // namespace

int main(int argc, char** argv)
{
    // The words the program itself answers; everything else on the command
    // line is Qt's own.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavrix-ascii-client %s\n", TAVRIX_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(help_text, stdout);
        return 0;
    }
    // --trace is the program's own, and may stand among Qt's options.
    bool tracing = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0)
            tracing = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    // Qt would abort here with advice about reinstalling.
    if (!display_named(argc, argv)) {
        std::fputs("tavrix-ascii-client: no display to open the window on: run it on a desktop, or set DISPLAY "
                   "(for example DISPLAY=:0) or WAYLAND_DISPLAY, or pass -display or -platform\n",
                   stderr);
        return 1;
    }
    QApplication application(argc, argv);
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
