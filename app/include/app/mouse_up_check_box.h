#pragma once

#include "app/whole_box_check_box.h"

// A check box that reports every mouse-button release it receives, after it
// has handled the release itself: a click has toggled the box by then, so a
// listener reads the state the box now shows.
class MouseUpCheckBox : public WholeBoxCheckBox {
    Q_OBJECT
public:
    using WholeBoxCheckBox::WholeBoxCheckBox;

signals:
    void mouseUp();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};
