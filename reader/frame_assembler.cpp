#include "reader/frame_assembler.h"

#include "protocol/encoding.h"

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

}  // namespace tavrix
