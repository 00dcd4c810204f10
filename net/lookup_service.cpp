#include "net/lookup_service.h"

#include "net/net_error.h"
#include "net/resolve.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrix::net {

// What the service, its answers and its threads share: a thread keeps it as
// long as it runs, so the service may go while a look-up hangs.
struct LookupService::Shared {
    Shared(Resolve resolve, StartThread start_thread)
        : resolve(std::move(resolve)), start_thread(std::move(start_thread))
    {
    }

    const Resolve resolve;
    const StartThread start_thread;
    std::mutex mutex;  // also of every answer's result and place among the askers
    // Every name waiting or under way, with the answers still waiting for
    // it: a look-up outlives its askers, and a new asker joins it.
    std::map<std::string, std::set<Answer*>, std::less<>> pending;
    std::deque<std::string> queue;  // names waiting for a thread, in order
    std::size_t threads = 0;
};

LookupService::Answer::Answer(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

LookupService::Answer::~Answer()
{
    std::lock_guard lock(shared_->mutex);
    if (askers_)
        askers_->erase(this);
}

std::optional<LookupService::Answer::Result> LookupService::Answer::result() const
{
    std::lock_guard lock(shared_->mutex);
    return result_;
}

void LookupService::Answer::give(Result result)
{
    askers_ = nullptr;
    result_ = std::move(result);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(ready_.get(), &one, sizeof one);
}

LookupService::LookupService(Resolve resolve, StartThread start_thread)
    : shared_(std::make_shared<Shared>(std::move(resolve), std::move(start_thread)))
{
}

LookupService::~LookupService() = default;

LookupService& LookupService::process_wide()
{
    static LookupService service(resolve_ipv4);
    return service;
}

void LookupService::start_detached(std::function<void()> work)
{
    std::thread(std::move(work)).detach();
}

std::unique_ptr<LookupService::Answer> LookupService::request(const std::string& host)
{
    std::unique_ptr<Answer> answer(new Answer(shared_));
    if (!answer->ready_)
        throw_socket_error(errno);
    std::lock_guard lock(shared_->mutex);
    const auto [pending, added] = shared_->pending.try_emplace(host);
    pending->second.insert(answer.get());
    answer->askers_ = &pending->second;
    if (!added)
        return answer;  // waiting or under way already
    shared_->queue.push_back(host);
    if (shared_->threads == max_running)
        return answer;
    try {
        shared_->start_thread([shared = shared_] { work(shared); });
        ++shared_->threads;
    } catch (const std::system_error& failure) {
        // With a thread running, the name waits for it as when all are busy.
        if (shared_->threads == 0) {
            shared_->queue.pop_back();
            answer->give({0, "A name look-up could not be started: " + failure.code().message()});
            shared_->pending.erase(pending);
        }
    }
    return answer;
}

void LookupService::work(const std::shared_ptr<Shared>& shared)
{
    std::unique_lock lock(shared->mutex);
    while (!shared->queue.empty()) {
        const std::string host = std::move(shared->queue.front());
        shared->queue.pop_front();
        // Only this thread erases the name: the iterator holds across the look-up.
        const auto pending = shared->pending.find(host);
        if (pending->second.empty()) {  // everyone who asked has gone
            shared->pending.erase(pending);
            continue;
        }
        lock.unlock();
        Answer::Result result;
        try {
            result.address = shared->resolve(host);
        } catch (const std::exception& failure) {
            result.error = failure.what();
        }
        lock.lock();
        for (Answer* answer : pending->second)
            answer->give(result);
        shared->pending.erase(pending);
    }
    --shared->threads;
}

LookupService::Figures LookupService::figures() const
{
    std::lock_guard lock(shared_->mutex);
    return {shared_->threads, shared_->queue.size()};
}

}  // namespace tavrix::net
