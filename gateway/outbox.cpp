/*
 * Decides which message goes to the broker next: events first, in order, then retained values, of
 * which only the latest per topic is kept. next() gives the message to send, handed() files it
 * under the id the client gave it, and acknowledged() frees that id again. queue_ holds pointers
 * into states_, so an entry must not be erased while it is queued. After connection_lost() the
 * values still wanted are queued again, but events already in flight are not.
 */
#include "gateway/outbox.h"

namespace tavrix::gateway {

// A waiting entry keeps its place, and next() reads the payload only when it takes the entry: with
// 1 waiting on a topic, putting 2 and then 3 sends 3 alone.
void Outbox::enqueue(Entry& entry)
{
    State& state = entry.second;
    if (state.forgotten)
        return;
    if (state.in_flight) {
        state.again = true;  // after the acknowledgement, so that nothing older can follow it
        return;
    }
    if (state.queued)
        return;
    state.queued = true;
    queue_.push_back(&entry);
}

void Outbox::put(const Publish& message, std::optional<Time> arrival)
{
    Entry& entry = *states_.try_emplace(message.topic).first;
    entry.second.forgotten = false;
    entry.second.payload = message.payload;
    if (arrival)
        entry.second.arrival = arrival;
    enqueue(entry);
}

void Outbox::put_again(std::string_view prefix)
{
    for (Entry& entry : states_)
        if (!entry.second.payload.empty() && std::string_view(entry.first).starts_with(prefix))
            enqueue(entry);
}

void Outbox::forget(const std::string& topic)
{
    const auto found = states_.find(topic);
    if (found == states_.end())
        return;
    State& state = found->second;
    // The entry has to stay while queue_ points at it or its acknowledgement is due; next(),
    // acknowledged() or connection_lost() erases it later, unless a new put() revives it.
    if (state.queued || state.in_flight) {
        state.forgotten = true;
        state.again = false;
    } else {
        states_.erase(found);
    }
}

bool Outbox::event(const Publish& message)
{
    if (events_.size() >= event_limit_) {
        ++events_dropped_;
        return false;
    }
    events_.push_back({message.topic, message.payload, false, std::nullopt});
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
        Entry& entry = *queue_.front();
        queue_.pop_front();
        entry.second.queued = false;
        if (entry.second.forgotten) {
            states_.erase(states_.find(entry.first));
            continue;
        }
        return Message{entry.first, entry.second.payload, true, entry.second.arrival};
    }
    return std::nullopt;
}

bool Outbox::handed(const Message& message, int id)
{
    const auto found = message.retained ? states_.find(message.topic) : states_.end();
    // An id still in flight keeps its first message. The new one goes back, an event to the front
    // so that the order holds, and false tells the caller of the clash.
    if (!flight_.try_emplace(id, Flight{message.topic, !message.retained}).second) {
        if (found != states_.end())
            enqueue(*found);
        else if (!message.retained)
            events_.push_front(message);
        return false;
    }
    if (found != states_.end()) {
        found->second.in_flight = true;
        // The arrival goes out once: the same value sent again after a lost connection carries
        // none.
        found->second.arrival.reset();
    }
    return true;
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
        enqueue(*found);
    } else if ((state.payload.empty() || state.forgotten) && !state.queued) {
        states_.erase(found);  // removed from the broker: nothing more to hold
    }
}

void Outbox::connection_lost()
{
    flight_.clear();
    std::erase_if(states_, [](const Entry& entry) { return entry.second.forgotten && !entry.second.queued; });
    for (Entry& entry : states_) {
        // Cleared before enqueue(), which would otherwise only set again and wait for an
        // acknowledgement that cannot come.
        entry.second.in_flight = false;
        entry.second.again = false;
        enqueue(entry);
    }
}

void Outbox::drop_waiting_values()
{
    std::deque<Entry*> removals;
    for (Entry* entry : queue_) {
        if (entry->second.payload.empty() && !entry->second.forgotten)
            removals.push_back(entry);
        else
            entry->second.queued = false;
    }
    queue_.swap(removals);
    // Must follow the swap: only then does queue_ hold no pointer to the entries erased here.
    std::erase_if(states_, [](const Entry& entry) {
        return entry.second.forgotten && !entry.second.queued && !entry.second.in_flight;
    });
}

void Outbox::keep_only_removals()
{
    flight_.clear();
    events_.clear();
    queue_.clear();
    std::erase_if(states_, [](const auto& entry) { return !entry.second.payload.empty() || entry.second.forgotten; });
    for (Entry& entry : states_) {
        // A fresh State also clears queued, still set from before queue_ was emptied; enqueue()
        // would skip the entry otherwise.
        entry.second = State{std::move(entry.second.payload), std::nullopt};
        enqueue(entry);
    }
}

}  // namespace tavrix::gateway
