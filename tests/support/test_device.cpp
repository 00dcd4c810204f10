/*
 * Plays a device whose behaviour tests can steer: the server calls the hooks here, which record
 * what each connection did and answer from settings the tests change. Hooks and tests run on
 * different threads and meet in state guarded by one mutex. The hooks that change the record
 * notify the condition variable on which the wait functions block. Settings are stored under the
 * lock, and the server is woken only after its release. The server knows a connection by its id,
 * tests by its order of arrival; index_of_ leads from one to the other.
 */
#include "test_device.h"

#include <algorithm>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Paced pieces go out this far apart, so that each one travels on its own.
constexpr auto piece_pause = 2ms;

}  // namespace

TestDevice::TestDevice(tavrix::device::ServerOptions options) : server_(std::move(options))
{
    // Set here, before anyone can call start(), so that the first connection is recorded too.
    server_.set_hooks(this);
}

TestDevice::~TestDevice()
{
    // Stopped in the destructor's body, while hook calls still reach this class and its mutex and
    // record still exist.
    server_.stop();
}

void TestDevice::connected(std::size_t id)
{
    std::lock_guard lock(mutex_);
    // Taken before the record is added, so the first connection gets 0.
    index_of_[id] = records_.size();
    records_.emplace_back();
    // operator[] makes an empty entry. Having one is what makes a connection open for
    // for_each_open(), and one accepted later starts without the misbehaviour asked for before.
    misbehaviour_[id];
    changed_.notify_all();
}

void TestDevice::received(std::size_t id, std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    // at() throws for an id that connected() has not seen.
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
    // Drops whatever was still queued. The record itself stays, so tests can read it after the
    // end.
    misbehaviour_.erase(id);
    changed_.notify_all();
}

bool TestDevice::reading(std::size_t)
{
    std::lock_guard lock(mutex_);
    return reading_;
}

// Decides in a fixed order: the setting for commands, then answering_, then the count of answers
// to drop. An ignored command or a request while answering is off does not use up a drop: with
// to_drop_ at 2, an ignored switch leaves 2, and a read that would have been answered leaves 1.
tavrix::device::Handling TestDevice::handling(std::size_t, const tavrix::Request& request)
{
    using tavrix::RequestKind;
    using tavrix::device::Handling;
    // A copy, so that it can run without the lock even while set_commands() replaces the original.
    std::function<void(tavrix::device::DeviceState&)> instead;
    Handling handling = Handling::answered;
    {
        std::lock_guard lock(mutex_);
        const bool command = request.kind == RequestKind::OutputSwitch || request.kind == RequestKind::CounterClear ||
                             request.kind == RequestKind::AllCountersClear;
        if (command)
            handling = commands_;
        if (handling == Handling::ignored)
            instead = instead_;
        else if (!answering_)
            handling = Handling::unanswered;
        else if (to_drop_ > 0)
            --to_drop_, handling = Handling::unanswered;
    }
    // Outside the lock: `instead` may steer the device through this object.
    if (instead)
        instead(server_.state());
    return handling;
}

// Hands over the next queued chunk, or returns false if there is none. A plain chunk leaves the
// queue at once; a flood stays at the front until its `left` is used up, holding back what was
// queued behind it.
bool TestDevice::extra(std::size_t id, std::string& bytes, std::chrono::milliseconds& pause_after)
{
    std::lock_guard lock(mutex_);
    const auto found = misbehaviour_.find(id);
    if (found == misbehaviour_.end() || found->second.queue.empty())
        return false;
    auto& queue = found->second.queue;
    Chunk& next = queue.front();
    if (!next.flood) {
        bytes = std::move(next.bytes);
        pause_after = next.pause;
        queue.pop_front();
        return true;
    }
    // A block of whole copies at a time, into the server's own buffer.
    const std::size_t size = std::min(next.bytes.size(), next.left);
    bytes.assign(next.bytes, 0, size);
    // With "xyz" 30000 times, the block is 65538 bytes and the total 90000: one full block goes
    // out, then 24462 bytes, which is again a whole number of copies.
    next.left -= size;
    if (next.left == 0)
        queue.pop_front();
    return true;
}

tavrix::device::Ending TestDevice::ending(std::size_t id)
{
    std::lock_guard lock(mutex_);
    const auto found = misbehaviour_.find(id);
    if (found == misbehaviour_.end())
        return tavrix::device::Ending::none;
    // A reset does not wait for the queue, unlike the orderly end below.
    if (found->second.resetting)
        return tavrix::device::Ending::reset;
    if (found->second.closing && found->second.queue.empty())
        return tavrix::device::Ending::after_sending;
    return tavrix::device::Ending::none;
}

// `change` runs with the mutex held, so it must not call a member that locks it again.
void TestDevice::for_each_open(const std::function<void(Misbehaviour&)>& change)
{
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, misbehaviour] : misbehaviour_)
            change(misbehaviour);
    }
    server_.wake();
}

void TestDevice::drop_answers(std::size_t count)
{
    std::lock_guard lock(mutex_);
    // Replaces a count still running instead of adding to it, and is shared by all connections. No
    // wake is needed, as handling() reads it with the next request.
    to_drop_ = count;
}

void TestDevice::set_answering(bool answering)
{
    {
        std::lock_guard lock(mutex_);
        answering_ = answering;
    }
    server_.wake();
}

void TestDevice::set_commands(tavrix::device::Handling handling,
                              std::function<void(tavrix::device::DeviceState&)> instead)
{
    {
        std::lock_guard lock(mutex_);
        // Both change under one lock, so handling() cannot pair the new choice with the old
        // replacement. `instead` has an effect only with Handling::ignored.
        commands_ = handling;
        instead_ = std::move(instead);
    }
    server_.wake();
}

void TestDevice::set_reading(bool reading)
{
    {
        std::lock_guard lock(mutex_);
        reading_ = reading;
    }
    server_.wake();
}

void TestDevice::send(std::string bytes, std::size_t piece)
{
    if (bytes.empty())
        return;
    for_each_open([&](Misbehaviour& m) {
        if (piece == 0 || piece >= bytes.size()) {
            m.queue.push_back({bytes});
            return;
        }
        // Five bytes in pieces of 2 become chunks of 2, 2 and 1; substr() shortens the last one.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            m.queue.push_back({bytes.substr(at, piece), piece_pause});
    });
}

void TestDevice::flood(std::string bytes, std::size_t count)
{
    // Empty bytes would never fill the block below, and would then divide by zero.
    if (bytes.empty() || count == 0)
        return;
    // Whole copies up to about 64 KiB per write.
    std::string block;
    do
        block += bytes;
    while (block.size() < 65536);
    // Capped where the product would overflow, since a wrapped total would end the flood early.
    const std::size_t total = count > SIZE_MAX / bytes.size() ? SIZE_MAX : count * bytes.size();
    for_each_open([&](Misbehaviour& m) { m.queue.push_back({block, 0ms, true, total}); });
}

void TestDevice::close_all()
{
    // What was sent stays sent; a flood still going on ends here.
    for_each_open([](Misbehaviour& m) {
        m.closing = true;
        // ending() holds the close back until the queue is empty, which a long flood would delay.
        std::erase_if(m.queue, [](const Chunk& c) { return c.flood; });
    });
}

void TestDevice::reset_all()
{
    for_each_open([](Misbehaviour& m) { m.resetting = true; });
}

std::size_t TestDevice::connections() const
{
    std::lock_guard lock(mutex_);
    // Records are never removed, so this counts closed connections too.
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
    // A connection not yet accepted gives an empty string, just like one that has received
    // nothing.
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
    // wait() runs the condition with the mutex held, so it reads the members directly; calling
    // connections() here would lock twice.
    return wait(timeout, [&] { return records_.size() >= count; });
}

bool TestDevice::wait_for_received(std::size_t connection, std::size_t bytes, std::chrono::milliseconds timeout) const
{
    // A number not accepted yet counts as not fulfilled, so a test may start waiting before the
    // client connects.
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
        // Equal, not at least: the number can fall as well as rise. Waiting for 0 succeeds at once
        // if nothing has connected yet.
        return open == count;
    });
}

bool TestDevice::wait_for_answers_sent(std::size_t count, std::chrono::milliseconds timeout) const
{
    // Counted over all connections since construction, so a test waits for a total, not for new
    // answers.
    return wait(timeout, [&] { return answers_ >= count; });
}

}  // namespace testing_support
