/*
 * Passes batches between threads through one merged queue: offer() adds or refuses without waiting
 * for room, and take() empties the queue and calls room_ if an offer was refused since the last
 * take.
 */
#include "reader/hand_off.h"

#include <utility>

namespace tavrix {

HandOff::HandOff(std::size_t capacity, std::function<void()> wake, std::function<void()> room,
                 std::size_t text_budget)
    : capacity_(capacity == 0 ? 1 : capacity), text_budget_(text_budget), wake_(std::move(wake)),
      room_(std::move(room))
{
}

bool HandOff::offer(Batch& batch)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // With capacity 10 and 8 results queued, a batch of 3 is refused and left untouched for
        // another try; a batch carrying an end skips both limits.
        if (!queue_.empty() && !batch.end &&
            (queue_.count + batch.count > capacity_ || queue_.text + batch.text > text_budget_)) {
            refused_ = true;
            return false;
        }
        if (queue_.empty()) {
            std::swap(queue_, batch);
        } else {
            for (std::size_t i = 0; i < batch.count; ++i) {
                queue_.next_slot() = std::move(batch.results[i]);
                ++queue_.count;
            }
            queue_.text += batch.text;
            queue_.end = std::move(batch.end);
        }
        batch.clear();
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    // Called after the lock is released, so wake_ may itself call take() without deadlocking on
    // the mutex.
    if (wake && wake_)
        wake_();
    return true;
}

void HandOff::take(Batch& into)
{
    into.clear();
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        std::swap(queue_, into);
        wake_pending_ = false;
        refused = std::exchange(refused_, false);
    }
    if (refused && room_)
        room_();
}

std::size_t HandOff::queued() const
{
    std::lock_guard lock(mutex_);
    return queue_.count;
}

}  // namespace tavrix
