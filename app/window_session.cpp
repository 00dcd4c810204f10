/*
 * Owns a session and turns its reports into Qt signals. The session's callback only queues
 * take_reports, which then fetches and emits in this object's thread: connected, the latest state,
 * then failed or ended. After close() reports are still fetched, but silently, until the finished
 * one deletes the object.
 */
#include "app/window_session.h"

#include "app/answer_watch.h"

WindowSession::WindowSession(std::string host, std::uint16_t port, tavrix::SessionListener* observer,
                             QObject* parent)
    : QObject(parent),
      session_(std::make_unique<tavrix::SessionThread>(
          std::move(host), port,
          [this] { QMetaObject::invokeMethod(this, &WindowSession::take_reports, Qt::QueuedConnection); },
          tavrix::SessionLimits{}, observer, AnswerWatch::poll_rules))
{
}

WindowSession::~WindowSession() = default;

void WindowSession::close()
{
    closed_ = true;
    session_->close();
}

void WindowSession::take_reports()
{
    tavrix::SessionThread::Reports reports = session_->take();
    if (!closed_) {
        if (reports.connected)
            emit connected();
        if (reports.frames > 0)
            emit shown(reports.latest);
        if (reports.failed)
            emit failed(QString::fromStdString(*reports.failed));
        else if (reports.ended)
            emit ended(QString::fromStdString(reports.ended->cause), reports.ended->request_lost);
    }
    // Holds after close() too, so an instance must be made with new.
    if (reports.finished)
        deleteLater();
}
