#include "reader/response_reader.h"

#include "net/net_error.h"

namespace tavrix {

ResponseReader::ResponseReader(std::shared_ptr<net::Connection> connection, ResultSink& sink)
    : connection_(std::move(connection)), sink_(sink)
{
}

void ResponseReader::step()
{
    bool complete = false;
    std::span<const std::uint8_t> queued = connection_->queued();
    if (queued.empty()) {
        try {
            complete = assembler_.push(connection_->read_byte());  // waits as long as it takes
        } catch (const net::NetError&) {
            sink_.deliver(LinkEnded{});
            throw;
        }
        queued = connection_->queued();
    }
    while (!complete && !queued.empty()) {
        connection_->consume(assembler_.push_run(queued, complete));
        queued = connection_->queued();
    }
    if (!complete)
        return;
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

}  // namespace tavrix
