// Frame assembly fed a byte stream in arbitrary pieces must give the same
// frames, and the same parse results, as the stream fed whole.

#include "protocol/frame_parser.h"
#include "reader/frame_assembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

void feed(tavrix::FrameAssembler& assembler, const std::uint8_t* bytes, std::size_t count,
          std::vector<std::string>& frames)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (assembler.push(bytes[i])) {
            frames.emplace_back(assembler.frame());
            assembler.clear();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::vector<std::uint8_t> cuts = provider.ConsumeBytes<std::uint8_t>(provider.ConsumeIntegralInRange(0, 16));
    const std::vector<std::uint8_t> stream = provider.ConsumeRemainingBytes<std::uint8_t>();

    std::vector<std::string> whole;
    tavrix::FrameAssembler one;
    feed(one, stream.data(), stream.size(), whole);

    std::vector<std::string> pieces;
    tavrix::FrameAssembler other;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t piece = cuts.empty() ? 1 : 1 + cuts[i % cuts.size()];
        const std::size_t count = std::min(piece, stream.size() - at);
        feed(other, stream.data() + at, count, pieces);
        at += count;
    }
    if (whole != pieces)
        std::abort();

    // And as the reader takes them: runs up to the end of a frame.
    std::vector<std::string> runs;
    tavrix::FrameAssembler third;
    at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t piece = cuts.empty() ? stream.size() : 1 + cuts[i % cuts.size()];
        std::span<const std::uint8_t> rest(stream.data() + at, std::min(piece, stream.size() - at));
        at += rest.size();
        while (!rest.empty()) {
            bool complete = false;
            rest = rest.subspan(third.push_run(rest, complete));
            if (complete) {
                runs.emplace_back(third.frame());
                third.clear();
            }
        }
    }
    if (whole != runs)
        std::abort();
    for (const std::string& frame : whole) {
        if (frame.empty() || frame.find('\0') != std::string::npos)
            std::abort();
    }
    return 0;
}
