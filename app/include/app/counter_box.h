#pragma once

#include <QLineEdit>

// The edit box of a counter's value. A value wider than the box is drawn,
// while the box has no focus, with an ellipsis in place of the digits that
// do not fit, so that a cut number never passes for a whole one; with focus
// it is an ordinary edit box with the whole text to edit. text() is always
// the whole value, and so are the tooltip and what a screen reader reads.
class CounterBox : public QLineEdit {
    Q_OBJECT
public:
    explicit CounterBox(QWidget* parent = nullptr);

    // The text as the box draws it now.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where QLineEdit lays out its text: inside the frame and the text
    // margins, less its own margin beside the text.
    QRect text_area() const;
};
