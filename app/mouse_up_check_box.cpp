#include "app/mouse_up_check_box.h"

void MouseUpCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    QCheckBox::mouseReleaseEvent(event);
    emit mouseUp();
}
