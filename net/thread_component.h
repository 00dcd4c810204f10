#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace tavrix::net {

// A worker thread that calls its run handler over and over while active.
//
// set_active(true) starts a thread (after waiting for an earlier one to end,
// so there is never more than one); set_active(false) asks it to stop once the
// running call returns, without waiting. An exception out of the run handler
// ends the thread quietly. The destructor stops the thread and waits for it.
class ThreadComponent {
public:
    using RunHandler = std::function<void()>;
    // Makes the thread; replaceable so that a failing start can be tried.
    using Starter = std::function<std::jthread(std::function<void(std::stop_token)>)>;

    explicit ThreadComponent(Starter starter = nullptr);
    ~ThreadComponent();
    ThreadComponent(const ThreadComponent&) = delete;
    ThreadComponent& operator=(const ThreadComponent&) = delete;

    // Taken by the next thread that starts; a running thread keeps its own.
    void set_on_run(RunHandler handler) { on_run_ = std::move(handler); }

    // Throws (and stays inactive) when the thread can't be started.
    void set_active(bool active);
    bool active() const { return running_.load(std::memory_order_acquire) && !thread_.get_stop_token().stop_requested(); }

    // Asks the thread to stop and waits until it has ended.
    void stop_and_wait();

private:
    Starter starter_;
    RunHandler on_run_;
    std::atomic<bool> running_{false};
    std::jthread thread_;
};

}  // namespace tavrix::net
