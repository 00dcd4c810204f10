#include "test_device.h"

namespace testing_support {

TestDevice::TestDevice(tavrix::device::ServerOptions options) : server_(std::move(options))
{
    server_.set_events(this);
}

TestDevice::~TestDevice()
{
    server_.stop();
}

void TestDevice::connected(std::size_t id)
{
    std::lock_guard lock(mutex_);
    index_of_[id] = records_.size();
    records_.emplace_back();
    changed_.notify_all();
}

void TestDevice::received(std::size_t id, std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    records_[index_of_.at(id)].received.append(bytes);
    changed_.notify_all();
}

void TestDevice::answered(std::size_t)
{
    std::lock_guard lock(mutex_);
    ++answers_;
    changed_.notify_all();
}

void TestDevice::closed(std::size_t id, bool by_client)
{
    std::lock_guard lock(mutex_);
    Record& record = records_[index_of_.at(id)];
    record.open = false;
    record.client_closed = by_client;
    changed_.notify_all();
}

std::size_t TestDevice::connections() const
{
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t TestDevice::open_connections() const
{
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (const Record& record : records_)
        open += record.open ? 1 : 0;
    return open;
}

std::string TestDevice::received(std::size_t connection) const
{
    std::lock_guard lock(mutex_);
    return connection < records_.size() ? records_[connection].received : std::string();
}

bool TestDevice::client_closed(std::size_t connection) const
{
    std::lock_guard lock(mutex_);
    return connection < records_.size() && records_[connection].client_closed;
}

std::size_t TestDevice::answers_sent() const
{
    std::lock_guard lock(mutex_);
    return answers_;
}

bool TestDevice::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    return wait(timeout, [&] { return records_.size() >= count; });
}

bool TestDevice::wait_for_received(std::size_t connection, std::size_t bytes, std::chrono::milliseconds timeout) const
{
    return wait(timeout,
                [&] { return connection < records_.size() && records_[connection].received.size() >= bytes; });
}

bool TestDevice::wait_for_client_closed(std::size_t connection, std::chrono::milliseconds timeout) const
{
    return wait(timeout, [&] { return connection < records_.size() && records_[connection].client_closed; });
}

bool TestDevice::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    return wait(timeout, [&] {
        std::size_t open = 0;
        for (const Record& record : records_)
            open += record.open ? 1 : 0;
        return open == count;
    });
}

bool TestDevice::wait_for_answers_sent(std::size_t count, std::chrono::milliseconds timeout) const
{
    return wait(timeout, [&] { return answers_ >= count; });
}

}  // namespace testing_support
