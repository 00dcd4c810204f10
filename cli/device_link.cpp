#include "cli/device_link.h"

#include "net/net_error.h"
#include "protocol/encoding.h"

namespace tavrix::cli {

namespace {

constexpr std::size_t hand_off_capacity = 2048;
// How often a wait looks whether it was interrupted.
constexpr std::chrono::milliseconds interrupt_check{50};

}  // namespace

DeviceLink::DeviceLink(const std::string& host, std::uint16_t port, std::u16string password,
                       std::chrono::milliseconds timeout)
    : host_(host), port_(port), password_(std::move(password)),
      hand_off_(hand_off_capacity, [this] {
          std::lock_guard lock(mutex_);
          wake_ = true;
          woken_.notify_all();
      })
{
    client_.Host = host;
    client_.Port = port;
    client_.ConnectTimeout = timeout;
    client_.SendTimeout = timeout;
    try {
        client_.Connect();
    } catch (const std::exception& error) {
        fail("cannot connect to", error.what());
    }
    reader_ = std::make_unique<ResponseReader>(client_.take_read_end(), hand_off_);
    thread_.set_on_run([this] { reader_->step(); });
    thread_.set_active(true);
}

DeviceLink::~DeviceLink()
{
    thread_.set_active(false);
    hand_off_.cancel();
    if (reader_)
        reader_->close();
    thread_.stop_and_wait();
    client_.Disconnect();
}

void DeviceLink::fail(const char* what, const std::string& cause) const
{
    throw LinkFailed(std::string(what) + " " + host_ + " port " + std::to_string(port_) + ": " + cause);
}

void DeviceLink::send(const Request& request)
{
    try {
        client_.Write(encode_ascii(build_request(request, password_)));
    } catch (const std::exception& error) {
        fail("lost the connection to", error.what());
    }
}

std::optional<ParseResult> DeviceLink::await(const std::function<bool(const ParseResult&)>& wanted,
                                             Clock::time_point deadline, const std::atomic<bool>& interrupted)
{
    for (;;) {
        while (!unclaimed_.empty()) {
            ParseResult result = std::move(unclaimed_.front());
            unclaimed_.pop_front();
            if (wanted(result))
                return result;
        }
        if (taken_.link_ended)
            fail("lost the connection to", "the device closed it or it broke");
        if (interrupted || Clock::now() >= deadline)
            return std::nullopt;
        {
            std::unique_lock lock(mutex_);
            woken_.wait_until(lock, std::min(deadline, Clock::now() + interrupt_check), [this] { return wake_; });
            wake_ = false;
        }
        hand_off_.take(taken_);
        for (std::size_t i = 0; i < taken_.count; ++i)
            unclaimed_.push_back(std::move(taken_.results[i]));
    }
}

}  // namespace tavrix::cli
