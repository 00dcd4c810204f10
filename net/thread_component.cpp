#include "net/thread_component.h"

namespace tavrix::net {

ThreadComponent::~ThreadComponent()
{
    stop_and_wait();
}

void ThreadComponent::set_active(bool active)
{
    if (!active) {
        thread_.request_stop();
        return;
    }
    if (this->active())
        return;
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    running_.store(true, std::memory_order_release);
    thread_ = std::jthread([this, run = on_run_](std::stop_token stop) {
        try {
            while (!stop.stop_requested() && run)
                run();
        } catch (...) {
            // A failed call ends the thread; nothing is reported.
        }
        running_.store(false, std::memory_order_release);
    });
}

void ThreadComponent::stop_and_wait()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace tavrix::net
