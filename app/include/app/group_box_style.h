#pragma once

#include <QProxyStyle>

#include <map>

class QStyleOptionGroupBox;

// Draws a group box's frame with its top line through the middle of the
// caption, where the window's layout expects it, rather than below the
// caption, where the application's style puts it and where it would run
// through the first row of controls. The frame itself is the application
// style's own, only moved; everything else is that style's too.
class GroupBoxStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;

private:
    // How far below the top of the rectangle it is given the application's
    // style draws a group's frame, by the caption's font height.
    int frame_inset(const QStyleOptionGroupBox& group, const QWidget* widget) const;

    mutable std::map<int, int> insets_;
};
