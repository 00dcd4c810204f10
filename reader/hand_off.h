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
// The reader waits while `capacity` events are queued, so a peer that sends
// faster than the window applies is slowed down by TCP itself and memory stays
// bounded. `wake` is called (on the reader thread) when events become available
// and no wake is pending; the consumer then calls take().
class HandOff final : public ResultSink {
public:
    HandOff(std::size_t capacity, std::function<void()> wake);

    bool deliver(ReaderEvent event) override;

    // Everything queued so far, oldest first. Never blocks.
    std::vector<ReaderEvent> take();

    std::size_t queued() const;

    // Drops what is queued and refuses everything from now on; a blocked
    // deliver() returns false at once.
    void cancel();

private:
    const std::size_t capacity_;
    const std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::vector<ReaderEvent> queue_;
    bool wake_pending_ = false;
    bool cancelled_ = false;
};

}  // namespace tavrix
