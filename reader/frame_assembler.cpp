/*
 * Collects bytes until a NUL, singly or in runs, with one buffer and one discarding flag shared by
 * both ways; a completed frame must be cleared before more bytes are pushed, or the next one is
 * appended to it.
 */
#include "reader/frame_assembler.h"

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
    // A frame of exactly 65536 bytes still passes; one more non-NUL byte drops it all.
    if (receive_buffer.size() == max_frame_length) {
        receive_buffer.clear();
        discarding_ = true;
        return false;
    }
    receive_buffer.push_back(static_cast<char>(byte));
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
            receive_buffer.append(reinterpret_cast<const char*>(bytes.data()), text);
        }
    }
    if (!nul)
        return bytes.size();
    // push() settles the NUL for both paths: it ends a discard, or reports a frame if the buffer
    // is not empty.
    complete = push(0);
    return text + 1;
}

}  // namespace tavrix
