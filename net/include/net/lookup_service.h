#pragma once

#include "net/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrix::net {

// Host names looked up on helper threads for every session of the process.
// The system's look-up cannot be interrupted and may hang on a silent name
// server, so look-ups are bounded: at most max_running run at once, the rest
// wait in order, and a request for a name already waiting or under way joins
// that look-up instead of starting another. A thread runs look-ups while any
// wait and then ends.
class LookupService {
    struct Shared;

public:
    static constexpr std::size_t max_running = 4;

    // One asker's answer. Askers of one name share its look-up, but each
    // waits on a descriptor of its own, since an epoll set keeps one watcher
    // per descriptor. Whoever lets go of an answer before it is given just
    // leaves the look-up; a look-up no one waits for any more is dropped.
    class Answer {
    public:
        struct Result {
            std::uint32_t address = 0;  // network byte order
            std::string error;          // empty when found; else what the user reads
        };

        ~Answer();
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;

        // Readable once the answer is given, and stays so.
        int fd() const { return ready_.get(); }
        // Nothing until fd() is readable.
        std::optional<Result> result() const;

    private:
        friend class LookupService;
        explicit Answer(std::shared_ptr<Shared> shared);
        void give(Result result);  // with the service's lock held

        const std::shared_ptr<Shared> shared_;
        std::set<Answer*>* askers_ = nullptr;  // of its look-up, until given
        std::optional<Result> result_;
        UniqueFd ready_;
    };

    // Looks one name up, blocking; throws (NetError) with the user's message.
    using Resolve = std::function<std::uint32_t(std::string_view host)>;
    // Runs the work on a thread of its own; throws std::system_error when
    // none can be made.
    using StartThread = std::function<void(std::function<void()> work)>;

    struct Figures {
        std::size_t threads = 0;  // running look-ups, one each
        std::size_t queued = 0;   // names waiting for a thread
    };

    explicit LookupService(Resolve resolve, StartThread start_thread = start_detached);
    // Threads still under way finish by themselves and keep what they need.
    ~LookupService();
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    // The process's own, through the system resolver.
    static LookupService& process_wide();
    static void start_detached(std::function<void()> work);

    // The answer for `host`, to be given when its look-up ends, or at once
    // (with the message) when no thread could be started for it. Throws
    // NetError only when no descriptor is left to wait on.
    std::unique_ptr<Answer> request(const std::string& host);

    Figures figures() const;

private:
    static void work(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tavrix::net
