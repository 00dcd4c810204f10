/*
 * Emits mouseUp only after the base class has handled the release.
 */
#include "app/mouse_up_check_box.h"

void MouseUpCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    WholeBoxCheckBox::mouseReleaseEvent(event);
    emit mouseUp();
}
