#include "reader/hand_off.h"

namespace tavrix {

HandOff::HandOff(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity == 0 ? 1 : capacity), wake_(std::move(wake))
{
    queue_.reserve(capacity_);
}

bool HandOff::deliver(ReaderEvent event)
{
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return cancelled_ || queue_.size() < capacity_; });
        if (cancelled_)
            return false;
        queue_.push_back(std::move(event));
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (wake && wake_)
        wake_();
    return true;
}

std::vector<ReaderEvent> HandOff::take()
{
    std::vector<ReaderEvent> taken;
    taken.reserve(capacity_);
    {
        std::lock_guard lock(mutex_);
        taken.swap(queue_);
        wake_pending_ = false;
    }
    room_.notify_all();
    return taken;
}

std::size_t HandOff::queued() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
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
