// The frame parser on any bytes: it must never crash, what it returns must be
// sane, and parsing into a result that held anything else gives the same.

#include "protocol/frame_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(const tavrix::ParseResult& result, std::size_t length)
{
    if (const auto* counter = std::get_if<tavrix::CounterValue>(&result)) {
        if ((counter->index != 0 && counter->index != 1) || counter->text.size() > (length > 9 ? length - 9 : 0))
            std::abort();
    }
    if (const auto* both = std::get_if<tavrix::BothCounterValues>(&result)) {
        if (both->counter0.size() + both->counter1.size() > length)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t length = 0;
    while (length < size && data[length] != 0)
        ++length;
    const std::string_view frame(reinterpret_cast<const char*>(data), length);
    const tavrix::ParseResult result = tavrix::parse_frame(frame);
    check(result, length);

    static tavrix::ParseResult reused;  // whatever the previous input left in it
    tavrix::parse_frame(frame, reused);
    if (reused != result)
        std::abort();
    return 0;
}
