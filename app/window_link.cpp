/*
 * Passes what a link reports to the window as Qt signals. The listener callbacks only queue a
 * call, so whichever thread reports, the signals leave from this object's own event loop. A batch
 * of results stays in taken_ with next_ as the reading position, and apply_taken works through it
 * in slices, emitting at most one folded state per slice.
 */
#include "app/window_link.h"

#include <QElapsedTimer>

namespace {

// Longest stretch the window spends on results before it attends to other
// events, and how many results it takes between looks at the clock.
constexpr qint64 apply_slice_ms = 4;
constexpr std::size_t results_between_looks = 256;

}  // namespace

WindowLink::WindowLink(std::string host, std::uint16_t port, QObject* parent)
    : QObject(parent), link_(std::make_unique<tavrix::Link>(std::move(host), port, static_cast<tavrix::LinkListener&>(*this)))
{
}

WindowLink::~WindowLink()
{
    link_.reset();  // no report after this
}

void WindowLink::link_connected()
{
    QMetaObject::invokeMethod(this, &WindowLink::connected, Qt::QueuedConnection);
}

void WindowLink::link_failed(const std::string& message)
{
    QMetaObject::invokeMethod(
        this, [this, text = QString::fromStdString(message)] { emit failed(text); }, Qt::QueuedConnection);
}

void WindowLink::results_ready()
{
    QMetaObject::invokeMethod(this, &WindowLink::apply_taken, Qt::QueuedConnection);
}

void WindowLink::apply_taken()
{
    // A batch that carries an end is not replaced, so the end is still there for the last branch
    // below.
    if (next_ == taken_.count && !taken_.end) {
        next_ = 0;
        link_->take(taken_);
    }
    QElapsedTimer slice;
    slice.start();
    tavrix::LatestState latest;
    while (next_ < taken_.count) {
        latest.fold(taken_.results[next_++]);
        // In a batch of 1000 the clock is read after results 256, 512 and 768.
        if (next_ % results_between_looks == 0 && slice.hasExpired(apply_slice_ms))
            break;
    }
    if (!latest.empty())
        emit shown(latest);
    if (next_ < taken_.count)
        QMetaObject::invokeMethod(this, &WindowLink::apply_taken, Qt::QueuedConnection);
    else if (taken_.end)
        emit ended(QString::fromStdString(taken_.end->message), taken_.end->request_lost);
}
