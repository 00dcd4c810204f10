#pragma once

#include "session/device_session.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrix::cli {

struct Arrival {
    ParseResult result;
    TimePoint time;
};

// What a session has reported, kept until its owner takes it; the owner
// acts on it after the session's step, never from inside a report.
struct Reports : SessionListener {
    bool connected_now = false;           // connected() came and was not yet taken
    std::optional<std::string> connect_failure;  // the cause
    std::optional<std::string> end_cause;        // the connection ended by itself
    std::vector<Arrival> frames;          // complete frames, in order
    bool too_long = false;                // a frame over the size limit was skipped

    void connected(TimePoint) override { connected_now = true; }
    void connect_failed(const std::string& cause, TimePoint) override { connect_failure = cause; }
    void frame(std::string_view, const ParseResult& result, TimePoint arrival) override
    {
        frames.push_back({result, arrival});
    }
    void sent(const Request&, Origin, TimePoint) override {}
    void limit_reached(Limit limit, TimePoint) override { too_long = too_long || limit == Limit::frame_length; }
    void ended(const SessionEnd& end, TimePoint) override { end_cause = end.cause; }
};

}  // namespace tavrix::cli
