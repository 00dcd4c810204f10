#pragma once

#include <QStatusBar>

// A status bar whose message, when it does not fit, ends in an ellipsis
// rather than being cut off (a long host name, say). The message itself, and
// what a screen reader reads, stay whole.
class ElidingStatusBar : public QStatusBar {
    Q_OBJECT
public:
    using QStatusBar::QStatusBar;

    // The message as drawn at the present width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the message goes: beside the size grip, with the usual margins.
    QRect message_area() const;
};
