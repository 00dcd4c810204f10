#pragma once

#include <QStatusBar>

// A status bar whose message, when it does not fit, is shortened rather than
// cut off. A message shown with show_address() gives up the middle of its
// address first, so that what stands before and after the address (the note
// that the device does not answer, say) stays whole; any other message ends
// in an ellipsis. The message itself, and what a screen reader reads, stay
// whole.
class ElidingStatusBar : public QStatusBar {
    Q_OBJECT
public:
    using QStatusBar::QStatusBar;

    // Shows before + address + after.
    void show_address(const QString& before, const QString& address, const QString& after = {});

    // The message as drawn at the present width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the message goes: beside the size grip, with the usual margins.
    QRect message_area() const;

    QString before_, address_, after_;  // of the last show_address()
};
