/*
 * Turns session events into time-stamped lines on a descriptor without making the caller wait for
 * the output. Each event method goes through line() to the outlet, which packs the event into a
 * buffer under its mutex. A detached thread swaps that buffer out whole, then formats and writes
 * it with the mutex released. The trace and the thread share ownership of the outlet, so a thread
 * stuck in a write can outlive the trace.
 */
#include "app/traffic_trace.h"

#include "protocol/encoding.h"
#include "protocol/escape.h"
#include "protocol/request.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>

// The lines on their way out. Whoever traces only copies an event's time
// and bytes in (a flood is traced on the session's thread, which must not
// dawdle); the writer thread makes the lines and waits for the output.
struct TrafficTrace::Outlet {
    // In bytes: 1 << 20 is 1,048,576. This bounds the memory used when the output is read slowly.
    static constexpr std::size_t most_pending = 1 << 20;

    explicit Outlet(int fd) : fd(fd) {}

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending;  // events: time, text, bytes to escape, each with its length
    // Events refused since the writer last took the buffer.
    std::size_t left_out = 0;
    bool stopping = false;
    // Set by the writer as it leaves; the destructor waits for it.
    bool done = false;

    // Stores the value's raw bytes, which is enough because the same process reads them back.
    // run() must get the same types in the same order as take() puts them.
    template <typename Value>
    static void put(std::string& to, Value value)
    {
        to.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    template <typename Value>
    static Value get(const std::string& from, std::size_t& at)
    {
        Value value;
        // Copied rather than cast, since a value after text of arbitrary length may be unaligned.
        std::memcpy(&value, from.data() + at, sizeof value);
        at += sizeof value;
        return value;
    }
    static std::string_view get_text(const std::string& from, std::size_t& at)
    {
        const auto size = get<std::uint32_t>(from, at);
        // Points into the buffer, so it holds only until that buffer is changed; run() clears it
        // after the last use.
        const std::string_view text(from.data() + at, size);
        at += size;
        return text;
    }

    void take(tavrix::TimePoint when, std::string_view text, std::string_view escaped)
    {
        std::lock_guard lock(mutex);
        // An event that does not fit is dropped whole, so the buffer never holds part of a record.
        if (pending.size() + text.size() + escaped.size() > most_pending) {
            ++left_out;
            return;
        }
        // The writer sleeps only when the buffer is empty, so later events need no wake. The mutex
        // is still held here, so it wakes to a complete event.
        if (pending.empty())
            changed.notify_all();
        put(pending, when.time_since_epoch().count());
        put(pending, static_cast<std::uint32_t>(text.size()));
        pending += text;
        put(pending, static_cast<std::uint32_t>(escaped.size()));
        pending += escaped;
    }

    void write_all(const std::string& text) const
    {
        for (std::size_t at = 0; at < text.size();) {
            // A write may take only part of the text; the loop goes on from there.
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // the output is gone; the trace goes on without it
            at += static_cast<std::size_t>(n);
        }
    }

    void run()
    {
        std::string taken, lines;
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return !pending.empty() || left_out > 0 || stopping; });
            // Reached with nothing pending only when stopping, so events queued before the stop
            // are still written.
            if (pending.empty() && left_out == 0)
                break;
            // taken is empty here, so the swap leaves an empty buffer for new events and the two
            // strings reuse their memory in turn.
            taken.swap(pending);
            const std::size_t lines_left_out = std::exchange(left_out, 0);
            // Formatting and writing run unlocked, so a blocked output does not hold up take().
            lock.unlock();
            for (std::size_t at = 0; at < taken.size();) {
                const tavrix::TimePoint when(tavrix::TimePoint::duration(get<tavrix::TimePoint::rep>(taken, at)));
                append_time(lines, when);
                lines += get_text(taken, at);
                tavrix::append_escaped(lines, get_text(taken, at));
                lines += '\n';
            }
            if (lines_left_out > 0) {
                // Appended piece by piece: GCC 12 takes "(" + std::to_string() for an overlapping copy.
                lines += '(';
                lines += std::to_string(lines_left_out);
                lines += " lines left out: the trace's output was not read fast enough)\n";
            }
            write_all(lines);
            taken.clear();
            lines.clear();
            lock.lock();
        }
        // The loop is left with the mutex held, so the destructor cannot miss this change.
        done = true;
        changed.notify_all();
    }

    // The wall clock's time of day of a time of the session's steady clock,
    // and a blank. The local time of a second is worked out once, not for
    // every line of a flood.
    void append_time(std::string& to, tavrix::TimePoint when)
    {
        // The event's age is subtracted from the wall clock's present: an event taken 30 ms ago
        // gets the wall time of 30 ms ago.
        const auto wall =
            std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(when - tavrix::SessionClock::now());
        const auto second = std::chrono::floor<std::chrono::seconds>(wall);
        // The empty check covers the first line, before any second has been worked out.
        if (second != second_shown_ || time_shown_.empty()) {
            second_shown_ = second;
            time_shown_ = time_of_day(second).substr(0, 9);  // "hh:mm:ss."
        }
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(wall - second).count();
        to += time_shown_;
        // Always three digits: 7 ms gives "007", 345 ms gives "345".
        to += static_cast<char>('0' + milliseconds / 100);
        to += static_cast<char>('0' + milliseconds / 10 % 10);
        to += static_cast<char>('0' + milliseconds % 10);
        to += ' ';
    }

    // Touched only by the writer thread, so these two need no lock.
    std::chrono::system_clock::time_point second_shown_;
    std::string time_shown_;
};

TrafficTrace::TrafficTrace(int fd) : outlet_(std::make_shared<Outlet>(fd))
{
    // The thread holds its own reference to the outlet, which keeps it alive after the trace is
    // gone.
    std::thread([outlet = outlet_] { outlet->run(); }).detach();
}

TrafficTrace::~TrafficTrace()
{
    std::unique_lock lock(outlet_->mutex);
    outlet_->stopping = true;
    outlet_->changed.notify_all();
    // Gives the writer up to 200 ms to write what is left. The wait releases the mutex, which the
    // writer needs to finish; if the output is stuck, destruction goes on without it.
    outlet_->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return outlet_->done; });
}

std::string time_of_day(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    // "hh:mm:ss.mmm" takes 12 characters and the terminator one more.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    return text;
}

void TrafficTrace::line(tavrix::TimePoint when, std::string_view text, std::string_view escaped)
{
    // The bytes to escape travel apart from the text, so that escaping is left to the writer
    // thread.
    outlet_->take(when, text, escaped);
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
    // The request is built again for the trace with *** where the password goes, so the password
    // itself is not written out.
    const std::string shown = tavrix::encode_ascii(tavrix::build_request(request, u"***"));
    line(now, origin == tavrix::Origin::user ? "sent " : "sent (polling) ", shown);
}

void TrafficTrace::limit_reached(tavrix::Limit limit, tavrix::TimePoint now)
{
    // Every limit other than the frame length is reported as a polling tick.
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
