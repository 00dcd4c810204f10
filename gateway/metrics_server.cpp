/*
 * Serves the metrics page over HTTP with libmicrohttpd, driven by the gateway's event loop. The
 * loop watches the daemon's epoll descriptor; ready() and due() both lead to run(), which lets the
 * library work and then schedules its next timeout. Requests reach answer() from inside that call,
 * so building the page holds up the loop.
 */
#include "gateway/metrics_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/epoll.h>

namespace tavrix::gateway {
namespace {

MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    // The library must copy the body, as it may be sent after the caller's temporary string is
    // gone.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; the queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                          const char*, const char*, std::size_t*, void**)
{
    const auto* server = static_cast<const MetricsServer*>(self);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    // HEAD takes the same path as GET; the library sends its headers without the body.
    if (!get && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain; charset=utf-8");
    if (std::strcmp(url, "/metrics") != 0)
        return reply(connection, MHD_HTTP_NOT_FOUND, "not found: the metrics are at /metrics\n",
                     "text/plain; charset=utf-8");
    return reply(connection, MHD_HTTP_OK, server->page(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

MetricsServer::MetricsServer(const PrometheusConfig& config, EventLoop& loop, std::function<std::string()> page)
    : config_(config), loop_(loop), page_(std::move(page))
{
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* address = nullptr;
    // No flag asks for a thread of the library's own, so nothing moves unless run() is called.
    unsigned flags = MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    if (::inet_pton(AF_INET, config.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(config.port);
        address = reinterpret_cast<const sockaddr*>(&v4);
    } else if (::inet_pton(AF_INET6, config.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(config.port);
        address = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        throw std::runtime_error("not an address: " + config.address);
    }
    // A scrape takes one request: one address gets a few connections, so that
    // clients there that send slowly cannot take all 32 from the scraper. The
    // timeout is for idleness only (libmicrohttpd 0.9.75 has no limit on a
    // whole request), so a byte now and then keeps a connection, at most 4.
    daemon_ = MHD_start_daemon(flags, config.port, nullptr, nullptr,
                               &answer, this,
                               MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_CONNECTION_LIMIT, 32u,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, 4u, MHD_OPTION_CONNECTION_TIMEOUT, 3u,
                               MHD_OPTION_END);
    if (!daemon_)
        throw std::runtime_error("cannot listen on " + config.address + ":" + std::to_string(config.port));
    epoll_fd_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    // The port really bound, which differs from the configured one when that is 0 and the system
    // chooses.
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    loop_.watch(epoll_fd_, EPOLLIN, *this);
}

MetricsServer::~MetricsServer()
{
    loop_.cancel(*this);
    // The descriptor belongs to the daemon, so it leaves the loop before MHD_stop_daemon closes
    // it.
    loop_.unwatch(epoll_fd_);
    MHD_stop_daemon(daemon_);
}

void MetricsServer::ready(std::uint32_t, Time) { run(); }
void MetricsServer::due(Time) { run(); }

void MetricsServer::run()
{
    MHD_run(daemon_);
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // Asked after MHD_run, which may have changed what the library waits for. Without a timeout
    // the earlier wake-up is cancelled, or it would still fire.
    if (MHD_get_timeout(daemon_, &timeout) == MHD_YES)
        loop_.schedule(*this, Clock::now() + std::chrono::milliseconds(timeout));
    else
        loop_.cancel(*this);
}

}  // namespace tavrix::gateway
