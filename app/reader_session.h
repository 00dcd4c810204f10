#pragma once

#include "net/read_end.h"
#include "net/thread_component.h"
#include "reader/hand_off.h"
#include "reader/reader_event.h"
#include "reader/response_reader.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

// Everything that belongs to one connection on the reading side: the reader
// on the reader thread, the hand-off to the UI thread, the results taken but
// not yet applied, and the loop that applies them.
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
    using Apply = std::function<void(const tavrix::ReaderEvent&)>;

    // Starts `thread` with `run` stepping a reader of `connection`. `apply`
    // gets each result on the UI thread, in order; the session may be
    // destroyed from within it when the result is LinkEnded (always the last).
    ReaderSession(std::unique_ptr<tavrix::net::ReadEnd> connection, tavrix::net::ThreadComponent& thread, Run run,
                  Apply apply);
    ~ReaderSession() override;

private:
    void apply_taken();

    tavrix::net::ThreadComponent& thread_;
    const Apply apply_;
    tavrix::HandOff hand_off_;
    tavrix::ResponseReader reader_;
    std::vector<tavrix::ReaderEvent> taken_;
    std::size_t next_ = 0;
};
