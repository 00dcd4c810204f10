/*
 * Draws a status message that is too wide in a shortened form, while currentMessage() keeps the
 * whole text. show_address() stores the three parts and shows their sum. On each paint,
 * shown_text() measures the message against message_area(), and paintEvent() either leaves the
 * drawing to QStatusBar or draws the panel and the shortened text itself.
 */
#include "app/eliding_status_bar.h"

#include <QPainter>
#include <QSizeGrip>
#include <QStyleOption>

void ElidingStatusBar::show_address(const QString& before, const QString& address, const QString& after)
{
    before_ = before;
    address_ = address;
    after_ = after;
    if (const QString text = before + address + after; currentMessage() != text)
        showMessage(text);
}

QRect ElidingStatusBar::message_area() const
{
    int left = 6, right = width() - 12;
    if (const auto* grip = findChild<QSizeGrip*>(); grip && grip->isVisible()) {
        // QRect::right() is the last column inside the grip, hence the + 1.
        if (layoutDirection() == Qt::RightToLeft)
            left = grip->geometry().right() + 1;
        else
            right = grip->x();
    }
    // A bar narrower than its margins gets an empty area, not a negative one: 10 wide gives left
    // 6, right -2, width 0.
    return {left, 0, std::max(right - left, 0), height()};
}

QString ElidingStatusBar::shown_text() const
{
    const QString message = currentMessage();
    const QFontMetrics metrics = fontMetrics();
    const int room = message_area().width();
    if (metrics.horizontalAdvance(message) <= room)
        return message;
    // A message shown otherwise since, however alike, has no address to give up.
    if (!address_.isEmpty() && message == before_ + address_ + after_) {
        // With room for 200 and 120 taken by before_ and after_, the address is cut to 80. If not
        // even an ellipsis fits there, the whole message is cut at its end instead.
        const int address_room = room - metrics.horizontalAdvance(before_ + after_);
        if (address_room >= metrics.horizontalAdvance(QChar(0x2026)))
            return before_ + metrics.elidedText(address_, Qt::ElideMiddle, address_room) + after_;
    }
    return metrics.elidedText(message, Qt::ElideRight, room);
}

void ElidingStatusBar::paintEvent(QPaintEvent* event)
{
    const QString shown = shown_text();
    if (shown == currentMessage()) {
        QStatusBar::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
    painter.setPen(palette().windowText().color());
    painter.drawText(message_area(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}
