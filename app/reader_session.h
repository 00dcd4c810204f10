#pragma once

#include "net/read_end.h"
#include "net/thread_component.h"
#include "reader/batch.h"
#include "reader/hand_off.h"
#include "reader/response_reader.h"
#include "app/shown_state.h"

#include <QObject>

#include <functional>
#include <memory>

// Everything that belongs to one connection on the reading side: the reader
// on the reader thread, the hand-off to the UI thread, the batch taken but
// not yet applied, and the loop that applies it.
//
// Wake rule: the hand-off calls wake once when results become available and
// no wake is pending; the wake is a call queued to this object, which then
// takes everything queued and applies it a slice at a time, queuing itself
// again while a slice runs out of time. A wake that arrives after the session
// has gone is dropped by Qt together with the object, so nothing of one
// connection can reach the window after it has ended.
//
// Destroying the session ends the connection's reading side for good: the
// hand-off refuses more, the connection is shut down, the reader thread is
// joined and the read end (and with it, if the writer has let go, the
// descriptor) released.
class ReaderSession : public QObject {
    Q_OBJECT
public:
    using Run = std::function<void(tavrix::ResponseReader&)>;
    using Show = std::function<void(const tavrix::ShownState&)>;
    using LinkEnded = std::function<void()>;

    // Starts `thread` with `run` stepping a reader of `connection`. On the UI
    // thread, `show` gets what a slice of results leaves to be shown, and
    // `link_ended` is called after everything before the end of the link has
    // been shown; the session may be destroyed from within it.
    ReaderSession(std::unique_ptr<tavrix::net::ReadEnd> connection, tavrix::net::ThreadComponent& thread, Run run,
                  Show show, LinkEnded link_ended);
    ~ReaderSession() override;

private:
    void apply_taken();

    tavrix::net::ThreadComponent& thread_;
    const Show show_;
    const LinkEnded link_ended_;
    tavrix::HandOff hand_off_;
    tavrix::ResponseReader reader_;
    tavrix::Batch taken_;
    std::size_t next_ = 0;
};
