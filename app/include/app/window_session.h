#pragma once

#include "session/session_thread.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

// The device session as the window meets it: the session runs on a thread
// of its own, and what it reports is taken on the UI thread, at most once per
// turn of the event loop however fast it comes, and leaves as signals.
//
// failed() and ended() are the last signals. The object goes by itself once
// the session's thread is done: after those, or after close(), which
// begins the orderly end and reports nothing more. Destroying it before
// waits for that end (at most the session's drain).
class WindowSession : public QObject {
    Q_OBJECT
public:
    // Starts the attempt. Throws tavrix::net::NetError without a host or a
    // port. `observer`, if any, hears every report on the session's thread.
    WindowSession(std::string host, std::uint16_t port, tavrix::SessionListener* observer, QObject* parent);
    ~WindowSession() override;

    tavrix::SessionThread& session() { return *session_; }
    void close();

signals:
    void connected();
    void failed(const QString& cause);
    // The newest value of each kind among the frames that arrived (one at least).
    void shown(const tavrix::LatestState& latest);
    void ended(const QString& cause, bool request_lost);

private:
    void take_reports();

    bool closed_ = false;
    std::unique_ptr<tavrix::SessionThread> session_;  // last: its thread ends before the rest goes
};
