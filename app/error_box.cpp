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
    // Modal for the whole application, as the error box always is, but
    // without a loop of its own: the handler that failed returns at once.
    // Titled like the window it belongs to, not like the executable.
    const QString title = parent ? parent->window()->windowTitle() : QCoreApplication::applicationName();
    auto* box = new QMessageBox(QMessageBox::Critical, title, error_box_text(message), QMessageBox::Ok, parent);
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}
