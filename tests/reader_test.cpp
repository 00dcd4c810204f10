/*
 * Follows the device's bytes from the socket to the owner and tests each stage alone, then
 * together. FrameAssembler cuts the stream into frames at NUL bytes, parsed results travel in a
 * Batch through the bounded HandOff from the reading thread to the owner, and LatestState folds a
 * run of results into the newest values. The tests with a TestDevice run the whole link over a
 * local connection, including an owner that doesn't keep up.
 */
#include "eventually.h"
#include "link_recorder.h"
#include "test_device.h"
#include "protocol/encoding.h"
#include "reader/frame_assembler.h"
#include "reader/hand_off.h"
#include "reader/latest_state.h"

#include <gtest/gtest.h>

#include <random>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavrix;

namespace {

// A frame as text: each byte decoded to its character.
std::u16string text_of(std::string_view frame)
{
    // The cast matters where char is signed: a byte such as 0x80 has to reach decode_byte as 128,
    // not as a negative number.
    std::u16string text;
    for (char c : frame)
        text.push_back(decode_byte(static_cast<std::uint8_t>(c)));
    return text;
}

// A view, not a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds a byte stream in pieces of `piece` bytes (0: whole) and returns the
// frames it completes.
std::vector<std::u16string> frames_of(FrameAssembler& assembler, std::string_view stream, std::size_t piece = 0)
{
    std::vector<std::u16string> frames;
    // With piece 0 the step is the stream's whole length, so the loop runs once.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    // substr stops at the end of the stream, so the last piece may be shorter. text_of copies each
    // frame inside the callback, so nothing here depends on how long the assembler keeps its
    // bytes.
    for (std::size_t at = 0; at < stream.size(); at += step)
        assembler.take(bytes_of(stream.substr(at, step)),
                       [&](std::string_view frame) { frames.push_back(text_of(frame)); });
    return frames;
}

TEST(FrameAssembler, CutsAtNulSkipsEmptyFramesAndDecodesHighBytes)
{
    FrameAssembler assembler;
    // The length is given because the text contains NULs; without it the string would end after
    // "output;3".
    const std::string stream("output;3\0\0input;1\0counter0;\x80\xff\0", 30);
    EXPECT_EQ(frames_of(assembler, stream),
              (std::vector<std::u16string>{u"output;3", u"input;1", u"counter0;\uFFFD\uFFFD"}));
}

TEST(FrameAssembler, PiecesGiveTheSameFramesAsTheWholeStream)
{
    // The count of 33 takes in the literal's own closing NUL, which adds one more empty frame to
    // be skipped. Four frames remain, among them "x": the assembler cuts frames without judging
    // what they say.
    const std::string stream("output;1\0\0counter;1;2\0input;3\0x\0", 33);
    FrameAssembler whole;
    const auto expected = frames_of(whole, stream);
    ASSERT_EQ(expected.size(), 4u);
    // Piece lengths from 1 to one less than the stream put the cuts before, on and after the NULs.
    // Each length gets a new assembler so that nothing carries over.
    for (std::size_t piece = 1; piece < stream.size(); ++piece) {
        FrameAssembler assembler;
        EXPECT_EQ(frames_of(assembler, stream, piece), expected) << "pieces of " << piece;
    }
}

TEST(FrameAssembler, OversizedFrameIsDroppedUpToItsNulAndTheNextOneIsKept)
{
    // "counter0;" is 9 characters, so the sevens fill the frame to exactly the limit, the longest
    // that is still delivered.
    const std::string longest = "counter0;" + std::string(FrameAssembler::max_frame_length - 9, '7');
    const std::string oversized = longest + "7" + std::string(100000, 'x') + '\0' + "output;2" + '\0';
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{32768}}) {
        SCOPED_TRACE(piece);
        FrameAssembler assembler;
        // The same assembler serves all the steps for one piece length, which also shows that it
        // recovers after dropping a frame.
        auto frames = frames_of(assembler, longest + '\0', piece);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), FrameAssembler::max_frame_length);
        EXPECT_EQ(frames_of(assembler, oversized, piece), std::vector<std::u16string>{u"output;2"});
        // Right at the limit in one read, then one more character in the next.
        EXPECT_TRUE(frames_of(assembler, longest, piece).empty());
        // The 7 takes the waiting frame one past the limit, its NUL ends the dropping, and
        // "input;1" comes through whole.
        EXPECT_EQ(frames_of(assembler, std::string("7\0input;1\0", 10), piece),
                  std::vector<std::u16string>{u"input;1"});
    }
}

TEST(FrameAssembler, ResetForgetsAnUnfinishedFrame)
{
    FrameAssembler assembler;
    frames_of(assembler, "outp");
    assembler.reset();
    // Without the reset the leftover would join on and give "outpinput;1", as after a reconnect in
    // the middle of a frame.
    EXPECT_EQ(frames_of(assembler, std::string("input;1\0", 8)), std::vector<std::u16string>{u"input;1"});
}

// Fills a batch slot by slot: a result written to next_slot() counts only once keep() is called.
Batch batch_of(std::vector<ParseResult> results, bool link_ended = false)
{
    Batch batch;
    for (ParseResult& result : results) {
        batch.next_slot() = std::move(result);
        batch.keep();
    }
    if (link_ended)
        batch.end = net::ConnectionEnd{"Connection closed", false};
    return batch;
}

std::vector<ParseResult> results_of(const Batch& batch)
{
    // Goes by count, not by the size of results, which may hold slots beyond the kept ones.
    return {batch.results.begin(), batch.results.begin() + static_cast<std::ptrdiff_t>(batch.count)};
}

TEST(HandOff, KeepsOrderHoldsAtMostItsCapacityAndWakesOncePerBatchTaken)
{
    std::atomic<int> wakes{0};
    std::atomic<int> rooms{0};
    // Room for 4 results, two of the producer's batches. The first callback wakes the owner, the
    // second tells the producer that there is room again.
    HandOff hand_off(4, [&] { ++wakes; }, [&] { ++rooms; });
    std::atomic<int> refused{0};
    std::thread producer([&] {
        for (int i = 0; i < 20; i += 2) {
            Batch batch = batch_of({CounterValue{0, std::u16string(1, static_cast<char16_t>(u'a' + i))},
                                    CounterValue{1, std::u16string(1, static_cast<char16_t>(u'a' + i + 1))}});
            // A refused batch is offered again unchanged, so order is kept without a second queue
            // on the producer's side.
            while (!hand_off.offer(batch)) {
                ASSERT_EQ(batch.count, 2u) << "a refused batch stays whole";
                ++refused;
                std::this_thread::sleep_for(100us);
            }
            ASSERT_EQ(batch.count, 0u) << "taken means taken over";
        }
    });
    std::u16string seen;
    int batches = 0;
    Batch taken;
    // Takes again and again until all 20 letters are there. An empty take is normal and isn't
    // counted as a batch.
    testing_support::eventually([&] {
        hand_off.take(taken);
        EXPECT_LE(taken.count, 4u);
        batches += taken.count > 0 ? 1 : 0;
        for (const ParseResult& result : results_of(taken))
            seen += std::get<CounterValue>(result).text;
        return seen.size() == 20;
    });
    // Join before comparing: the producer may still be inside its last offer when the last letter
    // is seen, and its wake has to be counted.
    producer.join();
    EXPECT_EQ(seen, u"abcdefghijklmnopqrst");
    // One wake for each non-empty batch taken: none while one is pending, none lost.
    EXPECT_EQ(wakes.load(), batches);
    EXPECT_LE(rooms.load(), refused.load()) << "room is told only after a refusal";
}

TEST(HandOff, LongCounterTextsCountAgainstItsBudgetAndTheLinksEndAlwaysGetsIn)
{
    int rooms = 0;
    // There is room for 100 results, so the refusals here come from the last argument, the text
    // budget of 10. No wake callback is given.
    HandOff hand_off(100, nullptr, [&] { ++rooms; }, 10);
    Batch first = batch_of({CounterValue{0, std::u16string(30, u'7')}});
    ASSERT_TRUE(hand_off.offer(first));  // into an empty queue, a batch always fits
    Batch second = batch_of({CounterValue{1, u"12"}});
    EXPECT_FALSE(hand_off.offer(second));
    Batch taken;
    hand_off.take(taken);
    EXPECT_EQ(taken.count, 1u);
    // The take that empties the queue after the refusal calls for more, once.
    EXPECT_EQ(rooms, 1);
    EXPECT_TRUE(hand_off.offer(second));
    // The second batch has 2 characters and this one 8. The fourth brings 8 more and gets in just
    // because it carries the link's end.
    Batch third = batch_of({BothCounterValues{u"1234", u"5678"}}, true);
    Batch fourth = batch_of({BothCounterValues{u"1234", u"5678"}}, true);
    EXPECT_TRUE(hand_off.offer(third));
    EXPECT_TRUE(hand_off.offer(fourth)) << "over the budget, but it carries the end";
    hand_off.take(taken);
    EXPECT_EQ(taken.count, 3u);
    EXPECT_TRUE(taken.end);
}

// The link on the simulated device, read by an owner that takes everything.
class ReaderOnDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device starts first because the recorder needs its port. Both waits are needed: the
        // client can be connected before the device has taken the connection, and what is sent
        // before that would reach nobody.
        device.start();
        recorder = std::make_unique<testing_support::LinkRecorder>("127.0.0.1", device.port());
        ASSERT_TRUE(recorder->wait_connected());
        ASSERT_TRUE(device.wait_for_connections(1, 5s));
    }

    // Declared before the recorder and so destroyed after it: the link goes away while its device
    // still exists.
    testing_support::TestDevice device{{}};
    std::unique_ptr<testing_support::LinkRecorder> recorder;
};

TEST_F(ReaderOnDevice, DeliversEveryFrameThatSaysSomethingInOrderAndEndsWithTheLink)
{
    // Two frames in one write, one split into pieces, an ignored kind, a state
    // frame that can't be read, then a close.
    device.send(std::string("output;3\0input;2\0", 17));
    device.send(std::string("counter;12;34\0", 14), 3);
    device.send(std::string("\0\0Output;1\0output;zz\0counter1;a\xfe\0", 33));
    device.close_all();

    // The results are compared only once the end has arrived, which comes after the frames sent
    // before the close.
    const auto end = recorder->wait_ended();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message, "Connection closed");
    // The unreadable state frame comes whole, for whoever asked to report it.
    const std::vector<ParseResult> expected{OutputStates{true, true}, InputStates{false, true},
                                            BothCounterValues{u"12", u"34"}, ConversionFailure{true, u"output;zz"},
                                            CounterValue{1, u"a\uFFFD"}};
    EXPECT_EQ(recorder->results(), expected);
    EXPECT_FALSE(recorder->link->open());
}

TEST_F(ReaderOnDevice, EveryFrameArrivesInOrderThroughAFullHandOff)
{
    constexpr int frames = 20000;
    std::string stream;
    for (int i = 0; i < frames; ++i)
        stream += "counter0;" + std::to_string(i) + '\0';
    device.send(stream);
    ASSERT_TRUE(recorder->wait_results(frames, 10s));
    int next = 0;
    bool in_order = true;
    for (const ParseResult& result : recorder->results()) {
        const auto& value = std::get<CounterValue>(result).text;
        // One flag instead of 20000 checks. After the first mismatch the && no longer advances
        // next, so the check on next fails too and shows one past the wrong result.
        in_order = in_order && std::string(value.begin(), value.end()) == std::to_string(next++);
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, frames);
}

TEST(ReaderBehindOwner, AnOwnerThatFallsBehindSlowsTheDeviceAndMissesNothing)
{
    testing_support::TestDevice device{{}};
    device.start();
    // The last argument keeps the recorder from taking results by itself; here they move only when
    // the test calls take_now().
    testing_support::LinkRecorder recorder("127.0.0.1", device.port(), {}, false);
    ASSERT_TRUE(recorder.wait_connected());
    ASSERT_TRUE(device.wait_for_connections(1, 5s)) << "the flood goes to the connections the device has taken";
    device.flood(std::string("input;1\0output;2\0", 17), 100000);
    // Nobody takes: the link stops reading once its hand-off is full.
    ASSERT_TRUE(testing_support::eventually([&] { return recorder.wakes() == 1; }));
    std::this_thread::sleep_for(50ms);
    recorder.take_now();
    const std::size_t first = recorder.results().size();
    // 2048 + 4096 = 6144, a small part of the 200000 results on their way; the rest has to wait on
    // the device's side.
    EXPECT_LE(first, 2048u + 32768u / 8) << "the hand-off holds a bounded number";
    EXPECT_TRUE(testing_support::eventually([&] {
        // Each take makes room, which lets the link read on, so the total is reached only over
        // many rounds.
        recorder.take_now();
        return recorder.results().size() == 200000;
    }, 30s)) << recorder.results().size();
    const auto results = recorder.results();
    bool alternating = true;
    for (std::size_t i = 0; i < results.size(); ++i)
        alternating = alternating && results[i].index() == (i % 2 == 0 ? 1u : 0u);
    EXPECT_TRUE(alternating);
}

}  // namespace

namespace {

// The window's model: two boxes of outputs, two of inputs, two counter texts.
struct Shown {
    bool output[2] = {}, input[2] = {};
    std::u16string counter[2] = {u"0", u"0"};
    bool operator==(const Shown&) const = default;

    // Goes through a LatestState of one result, so both sides of the comparison use the same code
    // to change the model.
    void apply(const ParseResult& result)
    {
        LatestState one;
        one.fold(result);
        apply(one);
    }
    // Only what the state holds is changed; the rest keeps its earlier value. An empty counter
    // text is a value too and replaces the old one.
    void apply(const LatestState& state)
    {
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
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    // Besides plain values there are empty counter texts ("counter;;"), an ignored frame ("cx")
    // and an unreadable one ("output;zz").
    const char* frames[] = {"output;0", "output;1", "output;2", "output;3", "input;0", "input;3", "input;1",
                            "counter0;5", "counter1;x", "counter;1;2", "counter;;", "cx", "output;zz"};
    std::vector<ParseResult> results;
    for (int i = 0; i < 5000; ++i)
        results.push_back(parse_frame(frames[random() % std::size(frames)]));

    Shown each_in_order, folded;
    for (std::size_t at = 0; at < results.size();) {
        // Slices of 1 to 40 results, cut off at the end of the list. The inner loop advances at,
        // so the slices join without gaps or overlaps.
        const std::size_t run = 1 + random() % 40;
        LatestState slice;
        for (std::size_t end = std::min(results.size(), at + run); at < end; ++at) {
            each_in_order.apply(results[at]);
            slice.fold(results[at]);
        }
        folded.apply(slice);
        ASSERT_EQ(folded, each_in_order) << "after " << at << " results";
    }
}

}  // namespace
