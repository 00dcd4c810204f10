#include "app/tavrix_ascii_client.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

const char* const help_text = R"(Usage: tavrix-ascii-client [Qt options]
       tavrix-ascii-client --help | --version

The window of the Tavrix ASCII Client: operates one Tavrix network I/O module
(two outputs, two inputs, two counters) over TCP.

  --help      show this text and exit
  --version   show the version and exit

Every other option is Qt's own (for example -platform, -style, -reverse), and
Qt's QT_* environment variables are honoured. See tavrix-ascii-client(1).
)";

}  // namespace

int main(int argc, char** argv)
{
    // The words the program itself answers; everything else on the command
    // line is Qt's own.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavrix-ascii-client %s\n", TAVRIX_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(help_text, stdout);
        return 0;
    }
    QApplication application(argc, argv);
    // How the desktop pairs the window with its entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.tavrix.AsciiClient"));
    Ttavrix_ascii_client tavrix_ascii_client;
    tavrix_ascii_client.show();
    return application.exec();
}
