// The client as it starts, telling when its window is first painted.

#include "app/tavrix_ascii_client.h"

#include "first_paint.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    Ttavrix_ascii_client window;
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return application.exec();
}
