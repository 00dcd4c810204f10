#include "app/reader_session.h"

#include <QElapsedTimer>

namespace {

// Results waiting for the window at most; past that the reader waits, and the
// device is slowed down by TCP.
constexpr std::size_t hand_off_capacity = 2048;

// Longest stretch the window spends on results before it attends to other
// events, and how many results it takes between looks at the clock.
constexpr qint64 apply_slice_ms = 4;
constexpr std::size_t results_between_looks = 256;

}  // namespace

ReaderSession::ReaderSession(std::unique_ptr<tavrix::net::ReadEnd> connection, tavrix::net::ThreadComponent& thread,
                             Run run, Show show, LinkEnded link_ended)
    : thread_(thread), show_(std::move(show)), link_ended_(std::move(link_ended)),
      hand_off_(hand_off_capacity,
                [this] { QMetaObject::invokeMethod(this, &ReaderSession::apply_taken, Qt::QueuedConnection); }),
      reader_(std::move(connection), hand_off_)
{
    thread_.set_on_run([this, run = std::move(run)] { run(reader_); });
    thread_.set_active(true);
}

ReaderSession::~ReaderSession()
{
    thread_.set_active(false);
    hand_off_.cancel();  // a reader waiting for room returns
    reader_.close();     // a reader waiting for bytes returns
    thread_.stop_and_wait();
    thread_.set_on_run(nullptr);
}

void ReaderSession::apply_taken()
{
    if (next_ == taken_.count && !taken_.link_ended) {
        next_ = 0;
        hand_off_.take(taken_);
    }
    // Only the last of each value in a slice reaches the widgets; a long run
    // is taken a slice at a time, so that input, painting and timers get
    // their turn in between.
    QElapsedTimer slice;
    slice.start();
    tavrix::ShownState shown;
    while (next_ < taken_.count) {
        shown.fold(taken_.results[next_++]);
        if (next_ % results_between_looks == 0 && slice.hasExpired(apply_slice_ms))
            break;
    }
    if (!shown.empty())
        show_(shown);
    if (next_ < taken_.count) {
        QMetaObject::invokeMethod(this, &ReaderSession::apply_taken, Qt::QueuedConnection);
        return;
    }
    if (taken_.link_ended)
        link_ended_();  // may destroy this session: touch nothing after it
}
