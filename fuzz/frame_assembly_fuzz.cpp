// Frame assembly fed a byte stream in arbitrary pieces must give the frames
// that taking one byte at a time gives (the model below, written for
// plainness, not speed): the same frames, in the same order, with empty and
// oversized ones skipped alike.

#include "session/frame_assembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::size_t limit = tavrix::FrameAssembler::max_frame_length;

std::vector<std::string> byte_by_byte(const std::vector<std::uint8_t>& stream)
{
    std::vector<std::string> frames;
    std::string buffer;
    bool discarding = false;
    for (const std::uint8_t byte : stream) {
        if (byte == 0) {
            if (!discarding && !buffer.empty())
                frames.push_back(buffer);
            buffer.clear();
            discarding = false;
        } else if (!discarding) {
            if (buffer.size() == limit) {
                buffer.clear();
                discarding = true;
            } else {
                buffer.push_back(static_cast<char>(byte));
            }
        }
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::vector<std::uint8_t> cuts = provider.ConsumeBytes<std::uint8_t>(provider.ConsumeIntegralInRange(0, 16));
    const bool long_runs = provider.ConsumeBool();
    std::vector<std::uint8_t> stream = provider.ConsumeRemainingBytes<std::uint8_t>();
    if (long_runs) {
        // Stretch runs of 'x' so that frames reach and pass the limit.
        std::vector<std::uint8_t> stretched;
        for (const std::uint8_t byte : stream)
            stretched.insert(stretched.end(), byte == 'x' ? limit / 3 : 1, byte);
        stream.swap(stretched);
    }
    const std::vector<std::string> expected = byte_by_byte(stream);

    // Whole, and in pieces of the sizes the input chose (scaled up to reads
    // of up to 32 KiB when runs are long).
    for (const bool whole : {true, false}) {
        std::vector<std::string> frames;
        tavrix::FrameAssembler assembler;
        std::size_t at = 0;
        for (std::size_t i = 0; at < stream.size(); ++i) {
            std::size_t piece = stream.size();
            if (!whole && !cuts.empty())
                piece = 1 + cuts[i % cuts.size()] * (long_runs ? 128 : 1);
            const std::span<const std::uint8_t> read(stream.data() + at, std::min(piece, stream.size() - at));
            at += read.size();
            assembler.take(read, [&](std::string_view frame) { frames.emplace_back(frame); }, [] {});
        }
        if (frames != expected)
            std::abort();
    }
    return 0;
}
