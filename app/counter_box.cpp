#include "app/counter_box.h"

#include <QPainter>
#include <QStyleOptionFrame>

namespace {

// QLineEdit's fixed margin beside its text, which no style or property sets.
constexpr int line_edit_margin = 2;

}  // namespace

CounterBox::CounterBox(QWidget* parent) : QLineEdit(parent)
{
    // Half of QLineEdit's own margin given back to the text: a digit more
    // before the ellipsis in a 10-digit value, and still a pixel clear of the frame.
    setTextMargins(1 - line_edit_margin, 0, 1 - line_edit_margin, 0);
    connect(this, &QLineEdit::textChanged, this, [this](const QString& value) {
        setToolTip(value);
        setAccessibleDescription(value);
    });
}

QRect CounterBox::text_area() const
{
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect inside = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    return inside.marginsRemoved(textMargins()).adjusted(line_edit_margin, 0, -line_edit_margin, 0);
}

QString CounterBox::shown_text() const
{
    if (hasFocus())
        return text();
    return fontMetrics().elidedText(text(), Qt::ElideRight, text_area().width());
}

void CounterBox::paintEvent(QPaintEvent* event)
{
    const QString shown = shown_text();
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // The frame as QLineEdit draws it, and the text where it would draw a
    // text of that width: the box looks the same whether cut or not.
    QPainter painter(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
    const QRect area = text_area();
    const QFontMetrics metrics = fontMetrics();
    const int x = isRightToLeft() ? area.left() + area.width() - metrics.horizontalAdvance(shown) - 2 : area.left();
    const int top = area.top() + (area.height() - metrics.height() + 1) / 2;
    painter.setClipRect(area);
    painter.setPen(palette().text().color());
    painter.drawText(QPoint(x, top + metrics.ascent()), shown);
}
