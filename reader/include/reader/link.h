#pragma once

#include "net/connection.h"
#include "reader/batch.h"
#include "reader/frame_assembler.h"
#include "reader/hand_off.h"

#include <cstdint>
#include <string>

namespace tavrix {

// What a link reports, on the link's own thread; each call only notes or
// posts what happened and returns.
class LinkListener {
public:
    virtual ~LinkListener() = default;
    virtual void link_connected() = 0;
    virtual void link_failed(const std::string& message) = 0;  // the attempt failed; the link is done
    // Results (or the link's end) are ready to be taken; not called again
    // until they have been.
    virtual void results_ready() = 0;
};

// One connection to a device, from the attempt to the end: requests go out
// as the window sends them, and the device's frames come back as results,
// parsed on the link's thread and handed over in batches, the link's end
// after the last of them.
//
// Destroying the link ends the connection at once (see net::Connection);
// nothing of it is reported after that.
class Link final : private net::ConnectionEvents {
public:
    // Starts the attempt. Throws net::NetError without a host or a port.
    Link(std::string host, std::uint16_t port, LinkListener& listener, net::ConnectionLimits limits = {});

    bool open() const { return connection_.open(); }
    bool idle() const { return connection_.idle(); }
    bool send(std::string bytes, net::Origin origin) { return connection_.send(std::move(bytes), origin); }

    // Everything that has arrived since the last take, in order; the batch
    // carries the link's end once it has ended.
    void take(Batch& into) { hand_off_.take(into); }

private:
    void connected() override { listener_.link_connected(); }
    void connect_failed(const std::string& message) override { listener_.link_failed(message); }
    bool received(std::span<const std::uint8_t> bytes) override;
    void ended(const net::ConnectionEnd& end) override;

    LinkListener& listener_;
    FrameAssembler assembler_;  // one per link: nothing of an unfinished frame carries over
    Batch batch_;               // results read but not yet handed over
    HandOff hand_off_;
    net::Connection connection_;  // last: ended before the rest goes
};

}  // namespace tavrix
