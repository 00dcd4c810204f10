#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrix {

// Cuts the received byte stream into frames at NUL bytes, with the outcome
// of taking the bytes one at a time. A frame is handed on as its bytes, in
// place when it lies whole in one read; only the start of a frame that a
// later read completes is kept, in receive_buffer. Empty frames are skipped,
// and so is a frame longer than max_frame_length, up to its NUL, so a peer
// that never sends NUL can't make the buffer grow without limit.
class FrameAssembler {
public:
    static constexpr std::size_t max_frame_length = 65536;

    // Calls on_frame(std::string_view) for each frame that `bytes` completes,
    // in order, the view valid during the call; and on_too_long() once for
    // each frame that passes max_frame_length and is skipped.
    template <typename OnFrame, typename OnTooLong>
    void take(std::span<const std::uint8_t> bytes, OnFrame&& on_frame, OnTooLong&& on_too_long)
    {
        auto rest = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (std::size_t nul; (nul = rest.find('\0')) != rest.npos; rest.remove_prefix(nul + 1)) {
            const std::string_view end = rest.substr(0, nul);
            if (discarding_) {
                discarding_ = false;  // the oversized frame ends here
            } else if (receive_buffer.size() + end.size() > max_frame_length) {
                receive_buffer.clear();
                on_too_long();
            } else if (receive_buffer.empty()) {
                if (!end.empty())
                    on_frame(end);
            } else {
                receive_buffer.append(end);
                on_frame(std::string_view(receive_buffer));
                receive_buffer.clear();
            }
        }
        if (discarding_ || rest.empty())
            return;
        if (receive_buffer.size() + rest.size() > max_frame_length) {
            receive_buffer.clear();
            discarding_ = true;
            on_too_long();
            return;
        }
        receive_buffer.append(rest);
    }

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
