#include "reader/response_reader.h"

#include "net/net_error.h"

namespace tavrix {

ResponseReader::ResponseReader(std::shared_ptr<net::Connection> connection, ResultSink& sink)
    : connection_(std::move(connection)), sink_(sink)
{
}

void ResponseReader::step()
{
    std::uint8_t byte = 0;
    try {
        byte = connection_->read_byte();
    } catch (const net::NetError&) {
        sink_.deliver(LinkEnded{});
        throw;
    }
    bool complete = assembler_.push(byte);
    while (!complete) {
        const std::span<const std::uint8_t> queued = connection_->queued();
        if (queued.empty())
            return;
        connection_->consume(assembler_.push_run(queued, complete));
    }
    std::optional<ReaderEvent> event = event_for(parse_frame(assembler_.frame()));
    assembler_.clear();
    if (event && !sink_.deliver(std::move(*event)))
        throw ReaderStopped{};
}

}  // namespace tavrix
