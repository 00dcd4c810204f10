// The port and interval conversion on any text: never crashes, and leading
// blanks or a trailing character behave as documented.

#include "protocol/integer_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::u16string ascii(data, data + size);

    for (const std::u16string& t : {text, ascii}) {
        const auto value = parse_int32(t);
        if (parse_int32(u"  " + t) != value)
            std::abort();  // leading blanks never matter
        if (value && parse_int32(t + u" "))
            std::abort();  // nothing may follow a number
    }
    return 0;
}
