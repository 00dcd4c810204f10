#include "gateway/outbox.h"

namespace tavrix::gateway {

void Outbox::enqueue(const std::string& topic, State& state)
{
    if (state.queued)
        return;
    state.queued = true;
    queue_.push_back(topic);
}

void Outbox::put(const Publish& message, Time since)
{
    State& state = states_[message.topic];
    state.payload = message.payload;
    state.since = since;
    if (state.in_flight)
        state.again = true;  // after the acknowledgement, so that nothing older can follow it
    else
        enqueue(message.topic, state);
}

bool Outbox::event(const Publish& message, Time since)
{
    if (events_.size() >= event_limit_) {
        ++events_dropped_;
        return false;
    }
    events_.push_back({message.topic, message.payload, false, since});
    return true;
}

std::optional<Outbox::Message> Outbox::next()
{
    if (flight_.size() >= window_)
        return std::nullopt;
    if (!events_.empty()) {
        Message message = std::move(events_.front());
        events_.pop_front();
        return message;
    }
    while (!queue_.empty()) {
        const auto found = states_.find(queue_.front());
        queue_.pop_front();
        if (found == states_.end())
            continue;
        State& state = found->second;
        state.queued = false;
        if (state.in_flight) {
            state.again = true;
            continue;
        }
        return Message{found->first, state.payload, true, state.since};
    }
    return std::nullopt;
}

void Outbox::handed(const Message& message, int id)
{
    flight_[id] = {message.topic, !message.retained};
    if (message.retained)
        if (const auto found = states_.find(message.topic); found != states_.end())
            found->second.in_flight = true;
}

void Outbox::acknowledged(int id)
{
    const auto flight = flight_.find(id);
    if (flight == flight_.end())
        return;
    const Flight done = std::move(flight->second);
    flight_.erase(flight);
    if (done.event)
        return;
    const auto found = states_.find(done.topic);
    if (found == states_.end())
        return;
    State& state = found->second;
    state.in_flight = false;
    if (state.again) {
        state.again = false;
        enqueue(found->first, state);
    } else if (state.payload.empty() && !state.queued) {
        states_.erase(found);  // removed from the broker: nothing more to hold
    }
}

void Outbox::connection_lost()
{
    flight_.clear();
    for (auto& [topic, state] : states_) {
        state.in_flight = false;
        state.again = false;
        enqueue(topic, state);
    }
}

void Outbox::drop_waiting_values()
{
    std::deque<std::string> removals;
    for (const std::string& topic : queue_) {
        State& state = states_.at(topic);
        if (state.payload.empty())
            removals.push_back(topic);
        else
            state.queued = false;
    }
    queue_.swap(removals);
}

void Outbox::keep_only_removals()
{
    flight_.clear();
    events_.clear();
    queue_.clear();
    std::erase_if(states_, [](const auto& entry) { return !entry.second.payload.empty(); });
    for (auto& [topic, state] : states_) {
        state = State{std::move(state.payload), state.since};
        enqueue(topic, state);
    }
}

}  // namespace tavrix::gateway
