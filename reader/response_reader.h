#pragma once

#include "net/read_end.h"
#include "reader/frame_assembler.h"
#include "reader/reader_event.h"

#include <memory>

namespace tavrix {

// The reader of one connection: takes what arrives, cuts frames, parses them
// and delivers what they say to the sink. Runs on the reader thread.
class ResponseReader {
public:
    ResponseReader(std::unique_ptr<net::ReadEnd> connection, ResultSink& sink);

    // One step: waits until bytes arrive, then takes all of them, delivering
    // the result of every frame they complete, in order. The outcome is that
    // of reading byte by byte. Throws when the connection has ended or
    // anything else stops the reader (after closing the connection and
    // delivering LinkEnded), or when the sink takes no more; either way the
    // reader is done.
    void step();

    // Ends the connection from the reader's side, so that a step blocked in
    // its read returns. Safe from any thread.
    void close() { connection_->close(); }

private:
    void take(std::span<const std::uint8_t> bytes);

    std::unique_ptr<net::ReadEnd> connection_;
    ResultSink& sink_;
    FrameAssembler assembler_;
};

// Thrown by step() when the sink refuses further events.
struct ReaderStopped {};

}  // namespace tavrix
