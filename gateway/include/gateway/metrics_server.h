#pragma once

#include "gateway/config.h"
#include "gateway/event_loop.h"

#include <functional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace tavrix::gateway {

// GET /metrics over HTTP, by libmicrohttpd without a thread of its own: its
// epoll descriptor joins the loop and it runs when that is ready or its
// timeout is due.
class MetricsServer final : private EventLoop::Watcher, private EventLoop::Timer {
public:
    // Throws std::runtime_error when it can't listen.
    MetricsServer(const PrometheusConfig& config, EventLoop& loop, std::function<std::string()> page);
    ~MetricsServer() override;
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::uint16_t port() const { return port_; }  // the one bound, also for port 0
    const PrometheusConfig& config() const { return config_; }
    std::string page() const { return page_(); }

private:
    void ready(std::uint32_t events, Time now) override;
    void due(Time now) override;
    void run();

    const PrometheusConfig config_;
    EventLoop& loop_;
    const std::function<std::string()> page_;
    MHD_Daemon* daemon_ = nullptr;
    int epoll_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tavrix::gateway
