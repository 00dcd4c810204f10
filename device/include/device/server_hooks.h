#pragma once

#include "protocol/request.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrix::device {

// How a connection is to end, if at all.
// What becomes of a valid request.
enum class Handling {
    answered,    // carried out and answered, as the program does
    unanswered,  // carried out, no answer
    ignored,     // neither
};

enum class Ending {
    none,
    after_sending,  // an orderly end of stream once everything queued has gone out
    reset,          // at once, and the client sees a connection reset
};

// A way in for whoever builds on the server: it is told what happens on the
// connections and may steer them. A server without hooks (the program) is a
// well-behaved device; a test's device may misbehave through them. Every call
// comes on the server's thread and is asked again on each turn of its loop
// (DeviceServer::wake() brings a turn about).
class ServerHooks {
public:
    virtual ~ServerHooks() = default;

    virtual void connected(std::size_t /*id*/) {}
    virtual void received(std::size_t /*id*/, std::string_view /*bytes*/) {}
    virtual void answered(std::size_t /*id*/) {}  // an answer has gone out whole
    virtual void closed(std::size_t /*id*/, bool /*by_client*/) {}

    // Whether the connection's requests are read now.
    virtual bool reading(std::size_t /*id*/) { return true; }
    virtual Handling handling(std::size_t /*id*/, const Request& /*request*/) { return Handling::answered; }
    // What to send next on a connection with nothing else to send, besides
    // its answers: written into `bytes` (empty on the call, its storage
    // kept from one call to the next), with a pause after them; false for
    // nothing.
    virtual bool extra(std::size_t /*id*/, std::string& /*bytes*/, std::chrono::milliseconds& /*pause_after*/)
    {
        return false;
    }
    virtual Ending ending(std::size_t /*id*/) { return Ending::none; }
};

}  // namespace tavrix::device
