// The text helpers on any bytes (a password, an MQTT payload): never crash,
// name a byte inside the text, and quote anything as valid UTF-8 JSON.

#include "text/json.h"
#include "text/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t bad_byte = 0;
    const auto text = tavrix::text::decode_utf8(bytes, bad_byte);
    if (text && tavrix::text::utf8(*text) != bytes)
        std::abort();  // what decodes encodes back to the same bytes
    if (!text && (bad_byte < 1 || bad_byte > size))
        std::abort();  // a break is named inside the text
    if (!text) {
        // What comes before the named byte is UTF-8, or breaks off at its own end.
        const std::string_view before = bytes.substr(0, bad_byte - 1);
        std::size_t bad_before = 0;
        if (!tavrix::text::decode_utf8(before, bad_before) && bad_before != before.size())
            std::abort();
    }
    const std::string json = tavrix::text::json_string(bytes);
    std::size_t unused = 0;
    if (!tavrix::text::decode_utf8(json, unused))
        std::abort();
    for (const char c : json)
        if (static_cast<unsigned char>(c) < 0x20)
            std::abort();  // no raw control character
    return 0;
}
