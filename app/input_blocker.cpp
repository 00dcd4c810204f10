/*
 * Swallows one window's user input through a filter on the application object, which sees events
 * before their receivers do; the filter is in place from constructor to destructor.
 */
#include "app/input_blocker.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace {

bool is_user_input(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

}  // namespace

InputBlocker::InputBlocker(QWidget* window) : window_(window)
{
    qApp->installEventFilter(this);
}

InputBlocker::~InputBlocker()
{
    qApp->removeEventFilter(this);
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event)
{
    if (!is_user_input(event->type()))
        return false;
    // Input reaches the native window first and its widgets after, so both are matched.
    if (watched == window_->windowHandle())
        return true;
    // window() of a dialog is the dialog itself, so other top-level windows, even children of this
    // one, keep their input.
    return watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window_;
}
