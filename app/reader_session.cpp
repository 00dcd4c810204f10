#include "app/reader_session.h"

#include <QElapsedTimer>

namespace {

// Results waiting for the window at most; past that the reader waits, and the
// device is slowed down by TCP.
constexpr std::size_t hand_off_capacity = 2048;

// Longest stretch the window spends applying results before it attends to
// other events.
constexpr qint64 apply_slice_ms = 4;

}  // namespace

ReaderSession::ReaderSession(std::unique_ptr<tavrix::net::ReadEnd> connection, tavrix::net::ThreadComponent& thread,
                             Run run, Apply apply)
    : thread_(thread), apply_(std::move(apply)),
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
    if (next_ == taken_.size()) {
        next_ = 0;
        hand_off_.take(taken_);
    }
    // A long run of results is applied a slice at a time, so that input,
    // painting and timers get their turn in between.
    QElapsedTimer slice;
    slice.start();
    while (next_ < taken_.size()) {
        if (slice.hasExpired(apply_slice_ms)) {
            QMetaObject::invokeMethod(this, &ReaderSession::apply_taken, Qt::QueuedConnection);
            return;
        }
        const tavrix::ReaderEvent& event = taken_[next_++];
        if (std::holds_alternative<tavrix::LinkEnded>(event)) {
            apply_(event);  // may destroy this session: touch nothing after it
            return;
        }
        apply_(event);
    }
}
