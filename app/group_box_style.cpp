/*
 * Moves a group box's frame so that its top line runs through the middle of the caption.
 * subControlRect() reports the frame with that top, and drawComplexControl() has the base style
 * draw its own frame there, clipped around the caption, and then everything but the frame. The
 * base style may leave blank rows above its line, so frame_inset() measures them on a probe image
 * and keeps the count in insets_.
 */
#include "app/group_box_style.h"

#include <QImage>
#include <QPainter>
#include <QStyleOptionGroupBox>

namespace {

QStyleOptionFrame frame_option(const QStyleOptionGroupBox& group, const QRect& rect)
{
    QStyleOptionFrame frame;
    // The qualified operator= copies just the part both option types share, so the frame's own
    // fields are set by hand. rect comes after it, as the copy overwrites rect too.
    frame.QStyleOption::operator=(group);
    frame.features = group.features;
    frame.lineWidth = group.lineWidth;
    frame.midLineWidth = group.midLineWidth;
    frame.rect = rect;
    return frame;
}

}  // namespace

QRect GroupBoxStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                    const QWidget* widget) const
{
    if (control != CC_GroupBox || sub != SC_GroupBoxFrame)
        return QProxyStyle::subControlRect(control, option, sub, widget);
    const QRect label = QProxyStyle::subControlRect(control, option, SC_GroupBoxLabel, widget);
    QRect frame = option->rect;
    // A label over rows 0 to 19 has its center at 9, so the frame starts there; without a valid
    // label it keeps the whole rectangle.
    if (label.isValid())
        frame.setTop(label.center().y());
    return frame;
}

int GroupBoxStyle::frame_inset(const QStyleOptionGroupBox& group, const QWidget* widget) const
{
    const int key = group.fontMetrics.height();
    if (const auto known = insets_.find(key); known != insets_.end())
        return known->second;
    // Asked of the style's drawing itself, as no style says where it draws.
    QImage probe(64, 4 * key + 32, QImage::Format_ARGB32_Premultiplied);
    probe.fill(Qt::transparent);
    const QStyleOptionFrame frame = frame_option(group, probe.rect());
    {
        // The block ends the painter before the probe's pixels are read.
        QPainter painter(&probe);
        QProxyStyle::drawPrimitive(PE_FrameGroupBox, &frame, &painter, widget);
    }
    int inset = 0;
    // Counts the fully transparent rows down the middle column, stopping at the last row at the
    // latest.
    while (inset < probe.height() - 1 && qAlpha(probe.pixel(probe.width() / 2, inset)) == 0)
        ++inset;
    return insets_[key] = inset;
}

void GroupBoxStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                       const QWidget* widget) const
{
    const auto* group = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !group || !(group->subControls & SC_GroupBoxFrame) || group->text.isEmpty()) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // The frame, its top line stopping short of the caption on either side.
    QRegion outside_caption(option->rect);
    outside_caption -= QProxyStyle::subControlRect(control, option, SC_GroupBoxLabel, widget).adjusted(-2, 0, 2, 0);
    if (group->subControls & SC_GroupBoxCheckBox)
        outside_caption -= QProxyStyle::subControlRect(control, option, SC_GroupBoxCheckBox, widget);
    const int top = subControlRect(control, option, SC_GroupBoxFrame, widget).top();
    // Raised by the inset so that the painted line lands on `top`: with the option's rectangle at
    // 0, top 9 and inset 20, the frame's starts at -11, and -11 + 20 = 9.
    const QStyleOptionFrame frame =
        frame_option(*group, option->rect.adjusted(0, top - option->rect.top() - frame_inset(*group, widget), 0, 0));
    painter->save();
    // Intersecting keeps a clip the painter came with; restore() lifts this one before the caption
    // is drawn.
    painter->setClipRegion(outside_caption, Qt::IntersectClip);
    QProxyStyle::drawPrimitive(PE_FrameGroupBox, &frame, painter, widget);
    painter->restore();

    QStyleOptionGroupBox rest(*group);
    // Otherwise the base style would draw a second frame at its own place.
    rest.subControls &= ~SC_GroupBoxFrame;
    QProxyStyle::drawComplexControl(control, &rest, painter, widget);
}
