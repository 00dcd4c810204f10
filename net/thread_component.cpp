/*
 * Loops a handler on a single jthread: running_ and the stop token together tell whether it is
 * active, and a stopping or finished thread is joined before its successor starts.
 */
#include "net/thread_component.h"

namespace tavrix::net {

ThreadComponent::ThreadComponent(Starter starter) : starter_(std::move(starter))
{
    if (!starter_)
        starter_ = [](std::function<void(std::stop_token)> body) { return std::jthread(std::move(body)); };
}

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
    stop_and_wait();
    // Set before the thread exists: a body that ends at once stores false itself, and a later
    // store of true here would overwrite that and leave active() true for an ended thread.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = starter_([this, run = on_run_](std::stop_token stop) {
            try {
                while (!stop.stop_requested() && run)
                    run();
            } catch (...) {
                // A failed call ends the thread; nothing is reported.
            }
            running_.store(false, std::memory_order_release);
        });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        throw;
    }
}

void ThreadComponent::stop_and_wait()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace tavrix::net
