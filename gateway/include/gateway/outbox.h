#pragma once

#include "gateway/event_loop.h"
#include "gateway/topics.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrix::gateway {

// What the gateway wants the broker to hold, and the few messages on their
// way to it. A retained topic keeps only its newest payload: while the broker
// is slow, stopped or away a value that changes ten times goes out once, and
// memory is bounded by the number of topics, not by time or rate. At most
// `window` messages are handed to the MQTT client unacknowledged, and a topic
// has at most one of them, so that the client's own lists stay short and a
// (re)connect or a burst of changes is sent at the broker's pace, a few at a
// time, never thousands in one turn of the loop.
//
// Events (not retained, e.g. a command's error) are never merged: at most
// `event_limit` wait, and the rest are counted as dropped.
//
// Plain data: the MQTT link asks for the next message when it has room and
// tells which message id the client gave it and when the broker acknowledged
// it. An id names one message in flight: its acknowledgement settles that
// message and no other, and an id given again while its message still waits
// is refused, so that no topic waits for good on an acknowledgement that went
// to another message.
class Outbox {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = true;
        // When the new value it carries arrived; none when it goes again as
        // it was (a reconnect, Home Assistant's restart) or is no module's value.
        std::optional<Time> arrival;
    };

    explicit Outbox(std::size_t window = 50, std::size_t event_limit = 100)
        : window_(window), event_limit_(event_limit) {}

    // The newest payload of a retained topic, sent again even when unchanged
    // (the broker may have lost it). An empty payload removes the topic from
    // the broker; it is forgotten here once the broker has acknowledged it.
    // `arrival`: when the module's new value came, for the publish delay.
    void put(const Publish& message, std::optional<Time> arrival = std::nullopt);
    // Every held topic under `prefix` goes again, as it is (Home Assistant
    // asks for its discovery configs after a restart).
    void put_again(std::string_view prefix);
    // Nothing more of the topic goes, not even a value waiting (the module
    // is another gateway's now).
    void forget(const std::string& topic);
    // False when `event_limit` events wait already: the event is dropped.
    bool event(const Publish& message);

    // The next message to hand to the client, when the window has room.
    std::optional<Message> next();
    // The client took the message next() gave (the broker's acknowledgement
    // will name `id`). False when another message still waits under `id`:
    // the message goes again later, and the connection must be renewed.
    bool handed(const Message& message, int id);
    void acknowledged(int id);
    bool holds(int id) const { return flight_.count(id) != 0; }

    // The connection is gone: what was in flight is lost with it. Every
    // retained topic goes again on the next connection, which may be to a
    // broker that lost them.
    void connection_lost();
    // At the end: the values waiting are dropped, but not the removals, which
    // still go before what is put after this.
    void drop_waiting_values();
    // Only the removals stay, for a connection with other settings.
    void keep_only_removals();

    bool settled() const { return queue_.empty() && events_.empty() && flight_.empty(); }
    std::size_t in_flight() const { return flight_.size(); }
    std::size_t waiting() const { return queue_.size() + events_.size(); }
    std::size_t topics() const { return states_.size(); }
    std::uint64_t events_dropped() const { return events_dropped_; }

private:
    struct State {
        std::string payload;
        std::optional<Time> arrival;  // of a value not yet handed
        bool queued = false;     // in queue_
        bool in_flight = false;  // handed and not yet acknowledged
        bool again = false;      // changed while in flight: queued once it is acknowledged
        bool forgotten = false;  // erased once neither queued nor in flight
    };
    struct Flight {
        std::string topic;
        bool event = false;
    };

    using Entry = std::pair<const std::string, State>;
    void enqueue(Entry& entry);

    std::size_t window_;
    std::size_t event_limit_;
    std::unordered_map<std::string, State> states_;
    // Entries of states_ to send, each once; an entry is never erased while
    // queued, and its address stays as the map grows.
    std::deque<Entry*> queue_;
    std::deque<Message> events_;
    std::unordered_map<int, Flight> flight_;
    std::uint64_t events_dropped_ = 0;
};

}  // namespace tavrix::gateway
