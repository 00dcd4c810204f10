#include "app/tavrix_ascii_client.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // The one word the program itself answers; everything else on the command
    // line is Qt's own (-platform, -style, ...).
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavrix-ascii-client %s\n", TAVRIX_VERSION);
        return 0;
    }
    QApplication application(argc, argv);
    Ttavrix_ascii_client tavrix_ascii_client;
    tavrix_ascii_client.show();
    return application.exec();
}
