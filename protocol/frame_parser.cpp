#include "protocol/frame_parser.h"

#include "protocol/encoding.h"

#include <cstdint>
#include <optional>

namespace tavrix {

namespace {

// The alternative T of `result`, kept (with its storage) when it already is one.
template <typename T>
T& become(ParseResult& result)
{
    if (auto* kept = std::get_if<T>(&result))
        return *kept;
    return result.emplace<T>();
}

void decode_into(std::u16string& text, std::string_view bytes)
{
    text.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = decode_byte(static_cast<std::uint8_t>(bytes[i]));
}

// One or more hex digits and nothing else; at most 32 bits once leading zeros
// are skipped.
std::optional<std::uint32_t> parse_hex32(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (const char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0)
            return std::nullopt;
        if ((significant > 0 || digit != 0) && ++significant > 8)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The value after the first ';' (without one, the whole frame, which then
// fails on its first letter). Bits 0 and 1 of its low 16 bits give the channels.
void parse_state_frame(std::string_view f, ParseResult& result)
{
    const std::size_t semicolon = f.find(';');
    const std::optional<std::uint32_t> mask = parse_hex32(semicolon == f.npos ? f : f.substr(semicolon + 1));
    if (!mask) {
        auto& failure = become<ConversionFailure>(result);
        failure.outputs = f[0] == 'o';
        decode_into(failure.frame, f);
        return;
    }
    const bool channel0 = (*mask & 1u) != 0;
    const bool channel1 = (*mask & 2u) != 0;
    if (f[0] == 'o')
        result = OutputStates{channel0, channel1};
    else
        result = InputStates{channel0, channel1};
}

// Counter frames: the 8th character tells the counter, its value text starts
// at the 10th. All-counters frames: the 8th character counts as a blank, and
// the texts are split at the first ';' of the frame so changed.
void parse_counter_frame(std::string_view f, ParseResult& result)
{
    if (f.size() < 8) {
        result = Ignored{};
        return;
    }
    switch (f[7]) {
    case '0':
    case '1': {
        auto& counter = become<CounterValue>(result);
        counter.index = f[7] - '0';
        decode_into(counter.text, f.size() > 9 ? f.substr(9) : std::string_view{});
        return;
    }
    case ';': {
        auto& both = become<BothCounterValues>(result);
        const std::size_t first = f.find(';');
        const std::size_t split = first == 7 ? f.find(';', 8) : first;
        if (first == 7 && split != f.npos) {
            decode_into(both.counter0, f.substr(8, split - 8));
            decode_into(both.counter1, f.substr(split + 1));
            return;
        }
        // Only a ';' beyond the 8th character gives counter 0 a text of its
        // own; otherwise counter 1 gets everything after the split, with the
        // 8th character as a blank (no split at all: the whole frame).
        const std::size_t from = split == f.npos ? 0 : split + 1;
        both.counter0.clear();
        decode_into(both.counter1, f.substr(from));
        both.counter1[7 - from] = u' ';
        return;
    }
    default:
        result = Ignored{};
    }
}

}  // namespace

void parse_frame(std::string_view frame, ParseResult& result)
{
    if (frame.empty()) {
        result = Ignored{};
        return;
    }
    switch (frame[0]) {
    case 'o':
    case 'i':
        parse_state_frame(frame, result);
        return;
    case 'c':
        parse_counter_frame(frame, result);
        return;
    default:
        result = Ignored{};
    }
}

ParseResult parse_frame(std::string_view frame)
{
    ParseResult result;
    parse_frame(frame, result);
    return result;
}

}  // namespace tavrix
