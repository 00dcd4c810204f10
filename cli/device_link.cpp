/*
 * Lets a command-line thread wait for a link that reports through callbacks. The callbacks set a
 * flag or the failure text under mutex_ and signal woken_; the waiting methods sleep in nap and
 * then look again. await moves finished batches from link_ into unclaimed_ and hands out the first
 * result its caller wants. unclaimed_ and taken_ are used without the lock, so await belongs to
 * one thread at a time.
 */
#include "cli/device_link.h"

#include "net/net_error.h"
#include "protocol/encoding.h"

namespace tavrix::cli {

namespace {

// How often a wait looks whether it was interrupted.
constexpr std::chrono::milliseconds interrupt_check{50};

net::ConnectionLimits limits(std::chrono::milliseconds timeout)
{
    net::ConnectionLimits limits;
    limits.connect = timeout;
    limits.stalled = timeout;
    return limits;
}

}  // namespace

DeviceLink::DeviceLink(const std::string& host, std::uint16_t port, std::u16string password,
                       std::chrono::milliseconds timeout)
try : host_(host), port_(port), password_(std::move(password)), link_(host, port, *this, limits(timeout)) {
} catch (const net::NetError& error) {
    // Uses the parameters, because the members are already destroyed when a constructor's handler
    // runs.
    throw LinkFailed("cannot connect to " + host + " port " + std::to_string(port) + ": " + error.what());
}

void DeviceLink::link_connected()
{
    std::lock_guard lock(mutex_);
    connected_ = true;
    woken_.notify_all();
}

void DeviceLink::link_failed(const std::string& message)
{
    std::lock_guard lock(mutex_);
    failure_ = message;
    woken_.notify_all();
}

void DeviceLink::results_ready()
{
    std::lock_guard lock(mutex_);
    ready_ = true;
    woken_.notify_all();
}

void DeviceLink::nap(Clock::time_point deadline, bool DeviceLink::*until)
{
    std::unique_lock lock(mutex_);
    // Sleeps 50 ms at most, so callers can look at `interrupted`; a deadline 20 ms away shortens
    // that to 20. Callers must check the state themselves, as the reason for waking is not
    // returned.
    woken_.wait_until(lock, std::min(deadline, Clock::now() + interrupt_check),
                      [&] { return this->*until || failure_; });
}

void DeviceLink::fail(const char* what, const std::string& cause) const
{
    throw LinkFailed(std::string(what) + " " + host_ + " port " + std::to_string(port_) + ": " + cause);
}

bool DeviceLink::wait_until_connected(const std::atomic<int>& interrupted)
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (failure_)
                fail("cannot connect to", *failure_);
            if (connected_)
                return true;
        }
        if (interrupted)
            return false;
        nap(Clock::time_point::max(), &DeviceLink::connected_);
    }
}

void DeviceLink::send(const Request& request)
{
    try {
        link_.send(encode_ascii(build_request(request, password_)), net::Origin::user);
    } catch (const net::NetError& error) {
        fail("lost the connection to", error.what());
    }
}

std::optional<ParseResult> DeviceLink::await(const std::function<bool(const ParseResult&)>& wanted,
                                             Clock::time_point deadline, const std::atomic<int>& interrupted)
{
    for (;;) {
        while (!unclaimed_.empty()) {
            // Taken out before it is judged, so a refused result is gone for later calls with
            // another `wanted` too.
            ParseResult result = std::move(unclaimed_.front());
            unclaimed_.pop_front();
            if (wanted(result))
                return result;
        }
        // Looked at only once unclaimed_ is empty, so results that came before the end are still
        // offered.
        if (taken_.end)
            fail("lost the connection to", taken_.end->message);
        if (interrupted || Clock::now() >= deadline)
            return std::nullopt;
        nap(deadline, &DeviceLink::ready_);
        {
            std::lock_guard lock(mutex_);
            // Cleared before take(), so a signal that arrives during it sets the flag again and
            // causes another pass; clearing it afterwards could lose that signal.
            if (!std::exchange(ready_, false))
                continue;
        }
        link_.take(taken_);
        for (std::size_t i = 0; i < taken_.count; ++i)
            unclaimed_.push_back(std::move(taken_.results[i]));
    }
}

}  // namespace tavrix::cli
