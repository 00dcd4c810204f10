#include "reader/link.h"

namespace tavrix {

namespace {

// Results waiting for the owner at most; past that the link stops reading,
// and TCP slows the device down.
constexpr std::size_t hand_off_capacity = 2048;

}  // namespace

Link::Link(std::string host, std::uint16_t port, LinkListener& listener, net::ConnectionLimits limits)
    : listener_(listener), hand_off_(hand_off_capacity, [this] { listener_.results_ready(); },
                                     [this] { connection_.resume_reading(); }),
      connection_(std::move(host), port, *this, limits)
{
}

bool Link::received(std::span<const std::uint8_t> bytes)
{
    assembler_.take(bytes, [this](std::string_view frame) {
        parse_frame(frame, batch_.next_slot());
        batch_.keep();
    });
    return batch_.count == 0 || hand_off_.offer(batch_);
}

void Link::ended(const net::ConnectionEnd& end)
{
    batch_.end = end;
    hand_off_.offer(batch_);
}

}  // namespace tavrix
