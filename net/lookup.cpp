/*
 * Runs one blocking resolve_ipv4() on a detached thread and passes the outcome back through state
 * that both sides own by shared_ptr. The thread stores the address or the message under the mutex,
 * then signals the eventfd; the caller waits for fd() to turn readable before calling take().
 */
#include "net/lookup.h"

#include "net/net_error.h"
#include "net/resolve.h"
#include "net/unique_fd.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <sys/eventfd.h>
#include <thread>

namespace tavrix::net {

struct Lookup::Shared {
    std::mutex mutex;
    bool done = false;
    std::uint32_t address = 0;
    std::optional<std::string> error;  // a message, not the error itself: each thread throws its own
    UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

Lookup::Lookup(std::string host) : shared_(std::make_shared<Shared>())
{
    if (!shared_->ready)
        throw_socket_error(errno);
    // The thread owns its copies of the pointer and the host, so it can still finish after the
    // Lookup is destroyed.
    std::thread([shared = shared_, host = std::move(host)] {
        std::uint32_t address = 0;
        std::optional<std::string> error;
        try {
            address = resolve_ipv4(host);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        std::lock_guard lock(shared->mutex);
        shared->address = address;
        shared->error = std::move(error);
        shared->done = true;
        const std::uint64_t one = 1;
        // Nothing here reads the counter back, so the descriptor stays readable.
        [[maybe_unused]] const ssize_t written = ::write(shared->ready.get(), &one, sizeof one);
    }).detach();
}

Lookup::~Lookup() = default;

int Lookup::fd() const { return shared_->ready.get(); }

std::uint32_t Lookup::take()
{
    std::lock_guard lock(shared_->mutex);
    if (!shared_->done)
        throw NetError("The look-up has not answered yet");
    if (shared_->error)
        throw LookupError(*shared_->error);
    return shared_->address;
}

}  // namespace tavrix::net
