#include "app/eliding_status_bar.h"

#include <QPainter>
#include <QSizeGrip>
#include <QStyleOption>

QRect ElidingStatusBar::message_area() const
{
    int left = 6, right = width() - 12;
    if (const auto* grip = findChild<QSizeGrip*>(); grip && grip->isVisible()) {
        if (layoutDirection() == Qt::RightToLeft)
            left = grip->geometry().right() + 1;
        else
            right = grip->x();
    }
    return {left, 0, std::max(right - left, 0), height()};
}

QString ElidingStatusBar::shown_text() const
{
    return fontMetrics().elidedText(currentMessage(), Qt::ElideRight, message_area().width());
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
