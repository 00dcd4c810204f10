#pragma once

#include "net/connection.h"
#include "reader/frame_assembler.h"
#include "reader/reader_event.h"

#include <memory>

namespace tavrix {

// The reader of one connection: reads it byte by byte, cuts frames, parses
// them and delivers what they say to the sink. Runs on the reader thread.
class ResponseReader {
public:
    ResponseReader(std::shared_ptr<net::Connection> connection, ResultSink& sink);

    // One step: waits for one byte, takes with it whatever else has already
    // arrived up to the end of the frame and, at the end of a frame, delivers
    // its result. The outcome is that of reading byte by byte, without a call
    // per byte. Throws when the connection has ended (after delivering
    // LinkEnded) or when the sink takes no more; either way the reader is done.
    void step();

private:
    std::shared_ptr<net::Connection> connection_;
    ResultSink& sink_;
    FrameAssembler assembler_;
};

// Thrown by step() when the sink refuses further events.
struct ReaderStopped {};

}  // namespace tavrix
