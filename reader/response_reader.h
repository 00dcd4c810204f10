#pragma once

#include "net/read_end.h"
#include "reader/batch.h"
#include "reader/frame_assembler.h"

#include <memory>

namespace tavrix {

// The reader of one connection: takes everything that has arrived, cuts it
// into frames, parses them and delivers their results to the sink, one batch
// per read. Runs on the reader thread.
class ResponseReader {
public:
    ResponseReader(std::unique_ptr<net::ReadEnd> connection, ResultSink& sink);

    // One step: waits until bytes arrive, then takes all of them and delivers
    // the results of the frames they complete. The outcome is that of reading
    // byte by byte. Throws when the connection has ended or anything else
    // stops the reader (after closing the connection and delivering the link's
    // end), or when the sink takes no more; either way the reader is done.
    void step();

    // Ends the connection from the reader's side, so that a step blocked in
    // its read returns. Safe from any thread.
    void close() { connection_->close(); }

private:
    std::unique_ptr<net::ReadEnd> connection_;
    ResultSink& sink_;
    FrameAssembler assembler_;
    Batch batch_;
};

// Thrown by step() when the sink refuses further results.
struct ReaderStopped {};

}  // namespace tavrix
