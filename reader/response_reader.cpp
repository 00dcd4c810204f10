#include "reader/response_reader.h"

namespace tavrix {

ResponseReader::ResponseReader(std::unique_ptr<net::ReadEnd> connection, ResultSink& sink)
    : connection_(std::move(connection)), sink_(sink)
{
}

void ResponseReader::step()
{
    try {
        take(connection_->receive());  // waits as long as it takes
    } catch (const ReaderStopped&) {
        throw;
    } catch (...) {
        // Whatever ends the reader (the link, or say a failed allocation) ends
        // the connection, and the window hears of it: it never shows a link
        // with no reader behind it.
        connection_->close();
        sink_.deliver(LinkEnded{});
        throw;
    }
}

void ResponseReader::take(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        bool complete = false;
        bytes = bytes.subspan(assembler_.push_run(bytes, complete));
        if (!complete)
            continue;
        ParseResult result = parse_frame_bytes(assembler_.frame());
        assembler_.clear();
        bool taken = true;
        if (auto* outputs = std::get_if<OutputStates>(&result))
            taken = sink_.deliver(*outputs);
        else if (auto* inputs = std::get_if<InputStates>(&result))
            taken = sink_.deliver(*inputs);
        else if (auto* counter = std::get_if<CounterValue>(&result))
            taken = sink_.deliver(std::move(*counter));
        else if (auto* counters = std::get_if<BothCounterValues>(&result))
            taken = sink_.deliver(std::move(*counters));
        // Ignored frames and state frames whose mask can't be read change nothing.
        if (!taken)
            throw ReaderStopped{};
    }
}

}  // namespace tavrix
