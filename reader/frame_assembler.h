#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrix {

// Cuts the received byte stream into frames at NUL bytes.
//
// A frame is kept as the bytes it came in (each stands for one character, see
// decode_byte), so that only the value texts that are shown get decoded.
// A frame longer than max_frame_length is dropped up to its NUL, so a peer
// that never sends NUL can't make the buffer grow without limit.
class FrameAssembler {
public:
    static constexpr std::size_t max_frame_length = 65536;

    // Takes one byte. Returns true when it completed a non-empty frame, which
    // frame() then holds until clear(). Empty and oversized frames are skipped.
    bool push(std::uint8_t byte);

    // Takes bytes as push() would, one after the other, but stops after the
    // first one that completes a frame. Returns how many it took; `complete`
    // tells whether a frame is ready.
    std::size_t push_run(std::span<const std::uint8_t> bytes, bool& complete);

    std::string_view frame() const { return receive_buffer; }
    void clear() { receive_buffer.clear(); }

    // Forgets an unfinished frame, e.g. when a new connection starts.
    void reset()
    {
        receive_buffer.clear();
        discarding_ = false;
    }

private:
    std::string receive_buffer;
    bool discarding_ = false;
};

}  // namespace tavrix
