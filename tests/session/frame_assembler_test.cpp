// Frames cut from the byte stream, and the latest state they show.

#include "protocol/encoding.h"
#include "session/frame_assembler.h"
#include "session/latest_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tavrix;

namespace {

// A frame as text: each byte decoded to its character.
std::u16string text_of(std::string_view frame)
{
    std::u16string text;
    // The cast matters where char is signed: the byte 0x80 would otherwise become a negative
    // number before it is decoded. One byte gives one character, so lengths in bytes and
    // characters agree.
    for (char c : frame)
        text.push_back(decode_byte(static_cast<std::uint8_t>(c)));
    return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    // A view without a copy, so the text has to live until the assembler has taken the bytes.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds a byte stream in pieces of `piece` bytes (0: whole) and returns the
// frames it completes.
// Frames that passed the length limit, counted by frames_of().
int too_long = 0;

// The assembler belongs to the caller and keeps an unfinished frame between calls, which lets a
// test split one frame over two calls.
std::vector<std::u16string> frames_of(FrameAssembler& assembler, std::string_view stream, std::size_t piece = 0)
{
    std::vector<std::u16string> frames;
    // The lower bound of 1 keeps the step from being 0 for an empty stream; the loop then does not
    // run at all.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    for (std::size_t at = 0; at < stream.size(); at += step)
        assembler.take(
            bytes_of(stream.substr(at, step)), [&](std::string_view frame) { frames.push_back(text_of(frame)); },
            [&] { ++too_long; });
    return frames;
}

TEST(FrameAssembler, CutsAtNulSkipsEmptyFramesAndDecodesHighBytes)
{
    FrameAssembler assembler;
    // The explicit length of 30 keeps the NULs inside. The two high bytes are no text on their
    // own, and each becomes one U+FFFD.
    const std::string stream("output;3\0\0input;1\0counter0;\x80\xff\0", 30);
    EXPECT_EQ(frames_of(assembler, stream),
              (std::vector<std::u16string>{u"output;3", u"input;1", u"counter0;\uFFFD\uFFFD"}));
}

TEST(FrameAssembler, PiecesGiveTheSameFramesAsTheWholeStream)
{
    const std::string stream("output;1\0\0counter;1;2\0input;3\0x\0", 33);
    FrameAssembler whole;
    const auto expected = frames_of(whole, stream);
    // Four, because empty frames are left out and "x" counts: cutting does not ask whether a frame
    // means anything.
    ASSERT_EQ(expected.size(), 4u);
    // Runs from single bytes to one byte short of the whole 33, so the cut falls at each place in
    // the stream, including right before and right after a NUL. Each size starts with a new
    // assembler, so nothing is carried over.
    for (std::size_t piece = 1; piece < stream.size(); ++piece) {
        FrameAssembler assembler;
        EXPECT_EQ(frames_of(assembler, stream, piece), expected) << "pieces of " << piece;
    }
}

TEST(FrameAssembler, OversizedFrameIsDroppedUpToItsNulAndTheNextOneIsKept)
{
    // The prefix is 9 characters long, so this frame has exactly the permitted length and must be
    // kept.
    const std::string longest = "counter0;" + std::string(FrameAssembler::max_frame_length - 9, '7');
    const std::string oversized = longest + "7" + std::string(100000, 'x') + '\0' + "output;2" + '\0';
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{32768}}) {
        SCOPED_TRACE(piece);
        FrameAssembler assembler;
        auto frames = frames_of(assembler, longest + '\0', piece);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), FrameAssembler::max_frame_length);
        // The counter is shared by the whole file and has to be cleared before a count is checked.
        too_long = 0;
        EXPECT_EQ(frames_of(assembler, oversized, piece), std::vector<std::u16string>{u"output;2"});
        EXPECT_EQ(too_long, 1) << "said once";
        // Right at the limit in one read, then one more character in the next.
        EXPECT_TRUE(frames_of(assembler, longest, piece).empty());
        // The 7 joins the frame left unfinished by the call above and takes it one over the limit.
        // It is dropped up to its NUL, and the frame after it survives.
        EXPECT_EQ(frames_of(assembler, std::string("7\0input;1\0", 10), piece),
                  std::vector<std::u16string>{u"input;1"});
    }
}

TEST(FrameAssembler, ResetForgetsAnUnfinishedFrame)
{
    FrameAssembler assembler;
    frames_of(assembler, "outp");
    assembler.reset();
    // Without the reset the leftover would run into the new bytes and give "outpinput;1".
    EXPECT_EQ(frames_of(assembler, std::string("input;1\0", 8)), std::vector<std::u16string>{u"input;1"});
}

// The window's model: two boxes of outputs, two of inputs, two counter texts.
struct Shown {
    bool output[2] = {}, input[2] = {};
    std::u16string counter[2] = {u"0", u"0"};
    bool operator==(const Shown&) const = default;

    // Folds a single result into an empty state and applies that, so both ways of the comparison
    // below share the same rules for what a result changes.
    void apply(const ParseResult& result)
    {
        LatestState one;
        one.fold(result);
        apply(one);
    }
    void apply(const LatestState& state)
    {
        // An absent part means that no result spoke of it, so what is shown stays as it was.
        if (state.outputs)
            output[0] = state.outputs->output0, output[1] = state.outputs->output1;
        if (state.inputs)
            input[0] = state.inputs->input0, input[1] = state.inputs->input1;
        for (int i = 0; i < 2; ++i) {
            if (state.counter[i])
                counter[i] = *state.counter[i];
        }
    }
};

TEST(LatestState, FoldingAnyRunOfResultsShowsWhatApplyingEachInOrderShows)
{
    // A fixed seed gives the same frames and run lengths each time, so a failure can be repeated.
    std::mt19937 random(7);
    const char* frames[] = {"output;0", "output;1", "output;2", "output;3", "input;0", "input;3", "input;1",
                            "counter0;5", "counter1;x", "counter;1;2", "counter;;", "cx", "output;zz"};
    std::vector<ParseResult> results;
    for (int i = 0; i < 5000; ++i)
        results.push_back(parse_frame(frames[random() % std::size(frames)]));

    Shown each_in_order, folded;
    // The inner loop moves `at` forward, which is why there is no step here.
    for (std::size_t at = 0; at < results.size();) {
        // Runs of 1 to 40 results; the last is cut off at the end of the list.
        const std::size_t run = 1 + random() % 40;
        LatestState slice;
        for (std::size_t end = std::min(results.size(), at + run); at < end; ++at) {
            each_in_order.apply(results[at]);
            slice.fold(results[at]);
        }
        // One apply for the whole run. After output;1, input;3, output;2 the slice must hold the
        // outputs of the third and the inputs of the second, the same picture as three separate
        // applies.
        folded.apply(slice);
        ASSERT_EQ(folded, each_in_order) << "after " << at << " results";
    }
}

}  // namespace
