// The client as it starts, telling when its window is first painted.

#include "app/tavrix_ascii_client.h"

#include <QApplication>

#include <cstdio>

namespace {

class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            std::puts("shown");
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    Ttavrix_ascii_client window;
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return application.exec();
}
