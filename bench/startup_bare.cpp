// A bare Qt window of the client's size, for comparison.
//   (no arguments)    prints "shown" when first painted and quits
//   --idle SECONDS    stays for that long, then prints its CPU use in % of a core

#include "first_paint.h"
#include "process_stats.h"

#include <QApplication>
#include <QMainWindow>
#include <QStatusBar>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(442, 253);
    window.statusBar()->showMessage(QStringLiteral("No Connection"));

    if (argc == 3 && std::strcmp(argv[1], "--idle") == 0) {
        const int seconds = std::stoi(argv[2]);
        window.show();
        double start_cpu = 0;
        std::chrono::steady_clock::time_point start_wall;
        QTimer::singleShot(500, [&] {
            start_cpu = testing_support::cpu_seconds();
            start_wall = std::chrono::steady_clock::now();
            QTimer::singleShot(seconds * 1000, [&] {
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start_wall).count();
                std::printf("%.4f\n", (testing_support::cpu_seconds() - start_cpu) / wall * 100);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        });
        return application.exec();
    }

    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return application.exec();
}
