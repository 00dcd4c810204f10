// The frame parser on any text: as the reader decodes bytes, and as raw
// UTF-16 code units. It must never crash, and what it returns must be sane.

#include "protocol/encoding.h"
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
    std::u16string decoded;
    decoded.reserve(size);
    for (std::size_t i = 0; i < size && data[i] != 0; ++i)
        decoded.push_back(tavrix::decode_byte(data[i]));
    const tavrix::ParseResult result = tavrix::parse_frame(decoded);
    check(result, decoded.size());
    // The reader parses the bytes as they came: it must come to the same.
    const std::string_view bytes(reinterpret_cast<const char*>(data), decoded.size());
    if (tavrix::parse_frame_bytes(bytes) != result)
        std::abort();

    std::u16string raw(size / 2, u'\0');
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    check(tavrix::parse_frame(raw), raw.size());
    return 0;
}
