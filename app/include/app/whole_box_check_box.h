#pragma once

#include <QCheckBox>

// A check box that takes a click anywhere over its whole rectangle, not only
// over its indicator and caption, so that no strip of the box is dead.
class WholeBoxCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};
