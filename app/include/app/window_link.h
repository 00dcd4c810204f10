#pragma once

#include "reader/latest_state.h"
#include "reader/link.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

// The link to the device as the window meets it: every report of the link
// arrives as a queued call on the UI thread and leaves as a signal.
//
// Results are applied a slice at a time: only the last of each value in a
// slice is shown, and a long run is taken in several slices, so that input,
// painting and timers get their turn in between. ended() follows the last
// result before the end; it and failed() are the last signals, and the
// window lets go of the link in their handlers with deleteLater(). Reports
// still queued when the object goes are dropped with it.
class WindowLink : public QObject, private tavrix::LinkListener {
    Q_OBJECT
public:
    // Starts the attempt. Throws tavrix::net::NetError without a host or a port.
    WindowLink(std::string host, std::uint16_t port, QObject* parent);
    ~WindowLink() override;

    bool open() const { return link_->open(); }
    bool idle() const { return link_->idle(); }
    bool send(std::string bytes, tavrix::net::Origin origin) { return link_->send(std::move(bytes), origin); }

signals:
    void connected();
    void failed(const QString& message);
    void shown(const tavrix::LatestState& state);
    void ended(const QString& message, bool request_lost);

private:
    void link_connected() override;
    void link_failed(const std::string& message) override;
    void results_ready() override;
    void apply_taken();

    tavrix::Batch taken_;
    std::size_t next_ = 0;
    std::unique_ptr<tavrix::Link> link_;  // last: ended before the rest goes
};
