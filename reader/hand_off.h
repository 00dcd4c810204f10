#pragma once

#include "reader/reader_event.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tavrix {

// Bounded hand-off of reader events from the reader thread to the UI thread.
//
// The reader waits while `capacity` events, or events with `text_budget`
// characters of counter text between them, are queued, so a peer that sends
// faster than the window applies is slowed down by TCP itself and memory stays
// bounded (one event of any size always gets through). `wake` is called (on the reader thread) when events become available
// and no wake is pending; the consumer then calls take().
class HandOff final : public ResultSink {
public:
    HandOff(std::size_t capacity, std::function<void()> wake, std::size_t text_budget = 256 * 1024);

    bool deliver(ReaderEvent event) override;

    // Everything queued so far, oldest first. Never blocks.
    std::vector<ReaderEvent> take();
    // The same into `events` (emptied first), whose storage the queue takes
    // over in exchange, so that a steady flow needs no allocation.
    void take(std::vector<ReaderEvent>& events);

    std::size_t queued() const;

    // Drops what is queued and refuses everything from now on; a blocked
    // deliver() returns false at once.
    void cancel();

private:
    const std::size_t capacity_;
    const std::size_t text_budget_;
    const std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::vector<ReaderEvent> queue_;
    std::size_t queued_text_ = 0;
    bool wake_pending_ = false;
    bool cancelled_ = false;
};

}  // namespace tavrix
