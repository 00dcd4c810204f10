#include "reader/response_reader.h"

namespace tavrix {

ResponseReader::ResponseReader(std::unique_ptr<net::ReadEnd> connection, ResultSink& sink)
    : connection_(std::move(connection)), sink_(sink)
{
}

void ResponseReader::step()
{
    bool taken = true;
    try {
        assembler_.take(connection_->receive(), [this](std::string_view frame) {  // waits as long as it takes
            parse_frame(frame, batch_.next_slot());
            batch_.keep();
        });
        if (batch_.count > 0)
            taken = sink_.deliver(batch_);
    } catch (...) {
        // Whatever ends the reader (the link, or say a failed allocation) ends
        // the connection, and the window hears of it: it never shows a link
        // with no reader behind it.
        connection_->close();
        batch_.link_ended = true;
        sink_.deliver(batch_);
        throw;
    }
    if (!taken)
        throw ReaderStopped{};
}

}  // namespace tavrix
