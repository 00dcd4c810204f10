#pragma once

#include "reader/batch.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tavrix {

// Bounded hand-off of batches from the reader thread to the UI thread.
//
// Reader and window meet under a lock, once per batch: it lets the reader
// wait while `capacity` results or `text_budget` characters of counter text
// are queued (a batch always gets into an empty queue), so memory stays
// bounded and TCP slows down a device that sends faster than the window
// applies; and a cancel releases a waiting reader without waiting for it.
// `wake` is called (reader thread) when results arrive and no wake is
// pending; take() makes the next delivery wake again.
class HandOff final : public ResultSink {
public:
    HandOff(std::size_t capacity, std::function<void()> wake, std::size_t text_budget = 256 * 1024);

    bool deliver(Batch& batch) override;

    // Everything queued so far, oldest first, into `into`; what `into` held
    // is dropped, its storage reused. Never blocks.
    void take(Batch& into);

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
    Batch queue_;
    bool wake_pending_ = false;
    bool cancelled_ = false;
};

}  // namespace tavrix
