#include "app/tavrix_ascii_client.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    Ttavrix_ascii_client tavrix_ascii_client;
    tavrix_ascii_client.show();
    return application.exec();
}
