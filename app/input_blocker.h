#pragma once

#include <QObject>

class QWidget;

// While it lives, mouse, wheel, key and touch input meant for one window is
// dropped (not deferred), so nothing the user does meanwhile takes effect
// later. Painting, timers and close requests go on as usual.
class InputBlocker : public QObject {
    Q_OBJECT
public:
    explicit InputBlocker(QWidget* window);
    ~InputBlocker() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
};
