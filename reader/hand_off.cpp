#include "reader/hand_off.h"

#include <utility>

namespace tavrix {

HandOff::HandOff(std::size_t capacity, std::function<void()> wake, std::size_t text_budget)
    : capacity_(capacity == 0 ? 1 : capacity), text_budget_(text_budget), wake_(std::move(wake))
{
}

bool HandOff::deliver(Batch& batch)
{
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            return cancelled_ || queue_.empty() ||
                   (queue_.count + batch.count <= capacity_ && queue_.text + batch.text <= text_budget_);
        });
        if (cancelled_) {
            batch.clear();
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
            queue_.link_ended = batch.link_ended;
        }
        batch.clear();
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (wake && wake_)
        wake_();
    return true;
}

void HandOff::take(Batch& into)
{
    into.clear();
    {
        std::lock_guard lock(mutex_);
        std::swap(queue_, into);
        wake_pending_ = false;
    }
    room_.notify_all();
}

std::size_t HandOff::queued() const
{
    std::lock_guard lock(mutex_);
    return queue_.count;
}

void HandOff::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        queue_.clear();
    }
    room_.notify_all();
}

}  // namespace tavrix
