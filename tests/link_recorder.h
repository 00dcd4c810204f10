#pragma once

// A link with a listener that keeps everything it reports, for the Qt-free
// tests: how the attempt went, every result in order, and how the link ended.

#include "reader/link.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class LinkRecorder : public tavrix::LinkListener {
public:
    // `taking` off: results are left in the link, as by an owner that has
    // fallen behind, until take_now().
    explicit LinkRecorder(std::string host, std::uint16_t port, tavrix::net::ConnectionLimits limits = {},
                          bool taking = true)
        : taking_(taking), link(std::make_unique<tavrix::Link>(std::move(host), port, *this, limits))
    {
    }

    bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return wait(timeout, [&] { return connected_; });
    }
    // The message of a failed attempt; nothing when it did not fail in time.
    std::optional<std::string> wait_failed(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        wait(timeout, [&] { return failure_.has_value(); });
        std::lock_guard lock(mutex_);
        return failure_;
    }
    std::optional<tavrix::net::ConnectionEnd> wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        wait(timeout, [&] { return end_.has_value(); });
        std::lock_guard lock(mutex_);
        return end_;
    }
    bool wait_results(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return wait(timeout, [&] { return results_.size() >= count; });
    }

    std::vector<tavrix::ParseResult> results() const
    {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::size_t wakes() const
    {
        std::lock_guard lock(mutex_);
        return wakes_;
    }

    // Takes what the link holds, as an owner would on its own thread.
    void take_now()
    {
        tavrix::Batch batch;
        link->take(batch);
        std::lock_guard lock(mutex_);
        results_.insert(results_.end(), batch.results.begin(),
                        batch.results.begin() + static_cast<std::ptrdiff_t>(batch.count));
        if (batch.end)
            end_ = batch.end;
        changed_.notify_all();
    }

private:
    void link_connected() override { set([&] { connected_ = true; }); }
    void link_failed(const std::string& message) override { set([&] { failure_ = message; }); }
    void results_ready() override
    {
        set([&] { ++wakes_; });
        if (taking_)
            take_now();
    }

    void set(const std::function<void()>& change)
    {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }
    template <typename Condition>
    bool wait(std::chrono::milliseconds timeout, Condition condition)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, condition);
    }

    const bool taking_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::optional<std::string> failure_;
    std::optional<tavrix::net::ConnectionEnd> end_;
    std::vector<tavrix::ParseResult> results_;
    std::size_t wakes_ = 0;

public:
    std::unique_ptr<tavrix::Link> link;  // last: ended before the record goes
};

}  // namespace testing_support
