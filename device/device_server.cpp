/*
 * Runs the simulated device's server loop on a thread of its own. start() opens the listening
 * socket, hands it to a new Loop and starts the thread; stop() ends the loop, joins the thread and
 * only then destroys the loop, which the thread uses to its end. An exception from the loop is
 * kept as text in failure_, under a mutex because the owner asks for it from another thread.
 */
#include "device/device_server.h"

#include "net/net_error.h"
#include "server_loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace tavrix::device {

DeviceServer::DeviceServer(ServerOptions options) : options_(std::move(options)) {}

DeviceServer::~DeviceServer()
{
    stop();
}

// A second start() needs a stop() before it: assigning to thread_ while it is joinable terminates
// the process. A throw for a bad address or socket leaves loop_ as it was.
void DeviceServer::start()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + options_.bind_address);

    net::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        throw std::runtime_error("socket: " + net::system_error_text(errno));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (options_.receive_buffer > 0)  // accepted sockets inherit it
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0)
        throw std::runtime_error("cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
                                 ": " + net::system_error_text(errno));
    // With port 0 the system picks the port, so the address is read back for port().
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

    auto loop = std::make_unique<Loop>(options_, state_, hooks_, std::move(listener));
    if (initial_logger_)
        loop->set_logger(initial_logger_);
    {
        // Cleared before the thread exists, so that a failure of the new run can't be wiped.
        std::lock_guard lock(failure_mutex_);
        failure_.reset();
    }
    // The thread refers to the Loop itself and not to `loop`: moving the pointer into loop_ leaves
    // the object where it is.
    thread_ = std::thread([this, &running = *loop] {
        try {
            running.run();
        } catch (const std::exception& error) {
            std::lock_guard lock(failure_mutex_);
            failure_ = error.what();
        }
    });
    loop_ = std::move(loop);
    port_ = ntohs(address.sin_port);
}

void DeviceServer::stop()
{
    if (!loop_)
        return;
    loop_->stop();
    thread_.join();
    loop_.reset();
}

void DeviceServer::wake()
{
    if (loop_)
        loop_->wake();
}

void DeviceServer::set_logger(std::function<void(const std::string&)> logger)
{
    // A running loop gets the logger now; the copy kept below serves the next start().
    if (loop_)
        loop_->set_logger(logger);
    initial_logger_ = std::move(logger);
}

std::optional<std::string> DeviceServer::failure() const
{
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

}  // namespace tavrix::device
