#pragma once

#include "reader/batch.h"

#include <cstddef>
#include <functional>
#include <mutex>

namespace tavrix {

// Bounded hand-off of batches from the link's thread to its owner's thread.
//
// The two meet under a lock, once per batch, and neither ever waits for the
// other: offer() refuses a batch while `capacity` results or `text_budget`
// characters of counter text are queued (a batch always gets into an empty
// queue), and the link then stops reading until take() has made room, so
// memory stays bounded and TCP slows down a device that sends faster than
// the owner applies. `wake` is called (link's thread) when results arrive and
// no wake is pending; take() makes the next offer wake again, and calls
// `room` when an offer was refused since the last take.
class HandOff {
public:
    HandOff(std::size_t capacity, std::function<void()> wake, std::function<void()> room,
            std::size_t text_budget = 256 * 1024);

    // Moves the batch's results (and end) into the queue, leaving it empty,
    // and returns true; or returns false and leaves it as it was. A batch that
    // carries the link's end is always taken.
    bool offer(Batch& batch);

    // Everything queued so far, oldest first, into `into`; what `into` held
    // is dropped, its storage reused.
    void take(Batch& into);

    std::size_t queued() const;

private:
    const std::size_t capacity_;
    const std::size_t text_budget_;
    const std::function<void()> wake_;
    const std::function<void()> room_;
    mutable std::mutex mutex_;
    Batch queue_;
    bool wake_pending_ = false;
    bool refused_ = false;
};

}  // namespace tavrix
