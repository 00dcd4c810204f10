#include "reader/hand_off.h"

namespace tavrix {

namespace {

std::size_t text_size(const ReaderEvent& event)
{
    if (const auto* counter = std::get_if<CounterValue>(&event))
        return counter->text.size();
    if (const auto* counters = std::get_if<BothCounterValues>(&event))
        return counters->counter0.size() + counters->counter1.size();
    return 0;
}

}  // namespace

HandOff::HandOff(std::size_t capacity, std::function<void()> wake, std::size_t text_budget)
    : capacity_(capacity == 0 ? 1 : capacity), text_budget_(text_budget), wake_(std::move(wake))
{
}

bool HandOff::deliver(ReaderEvent event)
{
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        const std::size_t text = text_size(event);
        room_.wait(lock, [&] {
            return cancelled_ || queue_.empty() ||
                   (queue_.size() < capacity_ && queued_text_ + text <= text_budget_);
        });
        if (cancelled_)
            return false;
        queued_text_ += text;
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
    std::vector<ReaderEvent> events;
    take(events);
    return events;
}

void HandOff::take(std::vector<ReaderEvent>& events)
{
    events.clear();
    {
        std::lock_guard lock(mutex_);
        events.swap(queue_);
        queued_text_ = 0;
        wake_pending_ = false;
    }
    room_.notify_all();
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
        queued_text_ = 0;
    }
    room_.notify_all();
}

}  // namespace tavrix
