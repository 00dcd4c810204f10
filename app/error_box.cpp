#include "app/error_box.h"

#include <QCoreApplication>
#include <QMessageBox>

QString error_box_text(const QString& message)
{
    if (message.endsWith(u'.'))
        return message;
    return message + u'.';
}

void show_error_box(QWidget* parent, const QString& message)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), error_box_text(message),
                    QMessageBox::Ok, parent);
    box.exec();
}
