#include "app/traffic_trace.h"

#include "protocol/encoding.h"
#include "protocol/escape.h"
#include "protocol/request.h"

#include <ctime>

std::string time_of_day(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    return text;
}

void TrafficTrace::line(tavrix::TimePoint when, std::string_view text, std::string_view escaped)
{
    // The session's times are of its steady clock; the line shows the wall clock's.
    const auto wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(when - tavrix::SessionClock::now());
    // The local time of a second is worked out once, not for every line of a flood.
    thread_local std::chrono::system_clock::time_point second_start;
    thread_local std::string whole;
    const auto second = std::chrono::floor<std::chrono::seconds>(wall);
    if (second != second_start || whole.empty()) {
        second_start = second;
        whole = time_of_day(second);
    }
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(wall - second).count();
    whole.resize(9);  // "hh:mm:ss."
    whole += static_cast<char>('0' + milliseconds / 100);
    whole += static_cast<char>('0' + milliseconds / 10 % 10);
    whole += static_cast<char>('0' + milliseconds % 10);
    whole += ' ';
    whole += text;
    tavrix::append_escaped(whole, escaped);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), out_);
}

void TrafficTrace::note(std::string_view event)
{
    line(tavrix::SessionClock::now(), event);
}

void TrafficTrace::connected(tavrix::TimePoint now)
{
    line(now, "connected");
}

void TrafficTrace::connect_failed(const std::string& cause, tavrix::TimePoint now)
{
    line(now, "failed: " + cause);
}

void TrafficTrace::frame(std::string_view bytes, const tavrix::ParseResult&, tavrix::TimePoint arrival)
{
    line(arrival, "received ", bytes);
}

void TrafficTrace::sent(const tavrix::Request& request, tavrix::Origin origin, tavrix::TimePoint now)
{
    const std::string shown = tavrix::encode_ascii(tavrix::build_request(request, u"***"));
    line(now, origin == tavrix::Origin::user ? "sent " : "sent (polling) ", shown);
}

void TrafficTrace::limit_reached(tavrix::Limit limit, tavrix::TimePoint now)
{
    if (limit == tavrix::Limit::frame_length)
        line(now, "limit: a frame longer than " + std::to_string(tavrix::FrameAssembler::max_frame_length) +
                      " bytes was skipped");
    else
        line(now, "limit: a polling tick went out without the previous tick's answers");
}

void TrafficTrace::ended(const tavrix::SessionEnd& end, tavrix::TimePoint now)
{
    line(now, "ended: " + end.cause + (end.request_lost ? " (a request of the user's was lost)" : ""));
}
