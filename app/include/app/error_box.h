#pragma once

#include <QString>

#include <exception>

class QWidget;

// The text the error box shows: the error's own message, with a final period
// added when it has none.
QString error_box_text(const QString& message);

// Opens the application's error box (error icon, one OK button) over
// `parent` and returns; the box closes itself when OK is pressed.
void show_error_box(QWidget* parent, const QString& message);

// Runs one handler. An error that leaves it ends the handler where it arose and
// is shown in the error box; nothing is rolled back and no exception reaches
// Qt's event loop.
template <typename Handler>
void run_handler(QWidget* parent, Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        show_error_box(parent, QString::fromUtf8(error.what()));
    } catch (...) {
        show_error_box(parent, QStringLiteral("Unexpected error"));
    }
}
