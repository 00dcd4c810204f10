#include "reader/frame_assembler.h"

#include "protocol/encoding.h"

#include <cstring>

namespace tavrix {

bool FrameAssembler::push(std::uint8_t byte)
{
    if (byte == 0) {
        if (discarding_) {
            discarding_ = false;
            return false;
        }
        return !receive_buffer.empty();
    }
    if (discarding_)
        return false;
    if (receive_buffer.size() == max_frame_length) {
        receive_buffer.clear();
        discarding_ = true;
        return false;
    }
    receive_buffer.push_back(decode_byte(byte));
    return false;
}

std::size_t FrameAssembler::push_run(std::span<const std::uint8_t> bytes, bool& complete)
{
    complete = false;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
    const std::size_t text = nul ? static_cast<std::size_t>(nul - bytes.data()) : bytes.size();
    if (!discarding_) {
        const std::size_t room = max_frame_length - receive_buffer.size();
        if (text > room) {
            // The byte past the limit starts the discarding, as push() does.
            receive_buffer.clear();
            discarding_ = true;
        } else {
            const std::size_t old_size = receive_buffer.size();
            receive_buffer.resize(old_size + text);
            char16_t* out = receive_buffer.data() + old_size;
            for (std::size_t i = 0; i < text; ++i)
                out[i] = decode_byte(bytes[i]);
        }
    }
    if (!nul)
        return bytes.size();
    complete = push(0);
    return text + 1;
}

}  // namespace tavrix
