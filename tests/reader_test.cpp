#include "eventually.h"
#include "test_device.h"
#include "net/net_error.h"
#include "net/tcp_client.h"
#include "net/thread_component.h"
#include "protocol/encoding.h"
#include "reader/frame_assembler.h"
#include "reader/hand_off.h"
#include "reader/response_reader.h"

#include <gtest/gtest.h>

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
    std::u16string text;
    for (char c : frame)
        text.push_back(decode_byte(static_cast<std::uint8_t>(c)));
    return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds a byte stream in pieces of `piece` bytes (0: whole) and returns the
// frames it completes.
std::vector<std::u16string> frames_of(FrameAssembler& assembler, std::string_view stream, std::size_t piece = 0)
{
    std::vector<std::u16string> frames;
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    for (std::size_t at = 0; at < stream.size(); at += step)
        assembler.take(bytes_of(stream.substr(at, step)),
                       [&](std::string_view frame) { frames.push_back(text_of(frame)); });
    return frames;
}

TEST(FrameAssembler, CutsAtNulSkipsEmptyFramesAndDecodesHighBytes)
{
    FrameAssembler assembler;
    const std::string stream("output;3\0\0input;1\0counter0;\x80\xff\0", 30);
    EXPECT_EQ(frames_of(assembler, stream),
              (std::vector<std::u16string>{u"output;3", u"input;1", u"counter0;\uFFFD\uFFFD"}));
}

TEST(FrameAssembler, PiecesGiveTheSameFramesAsTheWholeStream)
{
    const std::string stream("output;1\0\0counter;1;2\0input;3\0x\0", 33);
    FrameAssembler whole;
    const auto expected = frames_of(whole, stream);
    ASSERT_EQ(expected.size(), 4u);
    for (std::size_t piece = 1; piece < stream.size(); ++piece) {
        FrameAssembler assembler;
        EXPECT_EQ(frames_of(assembler, stream, piece), expected) << "pieces of " << piece;
    }
}

TEST(FrameAssembler, OversizedFrameIsDroppedUpToItsNulAndTheNextOneIsKept)
{
    const std::string longest = "counter0;" + std::string(FrameAssembler::max_frame_length - 9, '7');
    const std::string oversized = longest + "7" + std::string(100000, 'x') + '\0' + "output;2" + '\0';
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{32768}}) {
        SCOPED_TRACE(piece);
        FrameAssembler assembler;
        auto frames = frames_of(assembler, longest + '\0', piece);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), FrameAssembler::max_frame_length);
        EXPECT_EQ(frames_of(assembler, oversized, piece), std::vector<std::u16string>{u"output;2"});
        // Right at the limit in one read, then one more character in the next.
        EXPECT_TRUE(frames_of(assembler, longest, piece).empty());
        EXPECT_EQ(frames_of(assembler, std::string("7\0input;1\0", 10), piece),
                  std::vector<std::u16string>{u"input;1"});
    }
}

TEST(FrameAssembler, ResetForgetsAnUnfinishedFrame)
{
    FrameAssembler assembler;
    frames_of(assembler, "outp");
    assembler.reset();
    EXPECT_EQ(frames_of(assembler, std::string("input;1\0", 8)), std::vector<std::u16string>{u"input;1"});
}

Batch batch_of(std::vector<ParseResult> results, bool link_ended = false)
{
    Batch batch;
    for (ParseResult& result : results) {
        batch.next_slot() = std::move(result);
        batch.keep();
    }
    batch.link_ended = link_ended;
    return batch;
}

std::vector<ParseResult> results_of(const Batch& batch)
{
    return {batch.results.begin(), batch.results.begin() + static_cast<std::ptrdiff_t>(batch.count)};
}

TEST(HandOff, KeepsOrderHoldsAtMostItsCapacityAndWakesOncePerBatchTaken)
{
    std::atomic<int> wakes{0};
    HandOff hand_off(4, [&] { ++wakes; });
    std::thread producer([&] {
        for (int i = 0; i < 20; i += 2) {
            Batch batch = batch_of({CounterValue{0, std::u16string(1, static_cast<char16_t>(u'a' + i))},
                                    CounterValue{1, std::u16string(1, static_cast<char16_t>(u'a' + i + 1))}});
            ASSERT_TRUE(hand_off.deliver(batch));
            ASSERT_EQ(batch.count, 0u) << "delivered means taken over";
        }
    });
    std::u16string seen;
    int batches = 0;
    Batch taken;
    testing_support::eventually([&] {
        hand_off.take(taken);
        EXPECT_LE(taken.count, 4u);
        batches += taken.count > 0 ? 1 : 0;
        for (const ParseResult& result : results_of(taken))
            seen += std::get<CounterValue>(result).text;
        return seen.size() == 20;
    });
    producer.join();
    EXPECT_EQ(seen, u"abcdefghijklmnopqrst");
    // One wake for each non-empty batch taken: none while one is pending, none lost.
    EXPECT_EQ(wakes.load(), batches);
}

TEST(HandOff, LongCounterTextsCountAgainstItsBudget)
{
    HandOff hand_off(100, nullptr, 10);
    Batch first = batch_of({CounterValue{0, std::u16string(30, u'7')}});
    ASSERT_TRUE(hand_off.deliver(first));  // into an empty queue, a batch always fits
    auto blocked = std::async(std::launch::async, [&] {
        Batch second = batch_of({CounterValue{1, u"12"}});
        return hand_off.deliver(second);
    });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    Batch taken;
    hand_off.take(taken);
    EXPECT_EQ(taken.count, 1u);
    EXPECT_TRUE(blocked.get());
    Batch third = batch_of({BothCounterValues{u"1234", u"5678"}});
    EXPECT_TRUE(hand_off.deliver(third));
    EXPECT_EQ(hand_off.queued(), 2u);
}

TEST(HandOff, CancelReleasesAWaitingReaderAndRefusesMore)
{
    HandOff hand_off(1, nullptr);
    Batch first = batch_of({InputStates{true, false}});
    ASSERT_TRUE(hand_off.deliver(first));
    auto blocked = std::async(std::launch::async, [&] {
        Batch second = batch_of({InputStates{false, true}}, true);
        return hand_off.deliver(second);
    });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    hand_off.cancel();
    EXPECT_FALSE(blocked.get());
    Batch taken;
    hand_off.take(taken);
    EXPECT_TRUE(taken.empty());
}

// A sink that records everything, for reading a connection to its end.
struct RecordingSink : ResultSink {
    std::vector<ParseResult> results;
    int link_ends = 0;
    bool link_end_last = true;
    bool deliver(Batch& batch) override
    {
        link_end_last = link_end_last && link_ends == 0;
        auto taken = results_of(batch);
        results.insert(results.end(), taken.begin(), taken.end());
        link_ends += batch.link_ended ? 1 : 0;
        batch.clear();
        return true;
    }
};

// A client connected to the simulated device.
class ReaderOnDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.start();
        client.Host = "127.0.0.1";
        client.Port = device.port();
        client.Connect();
        ASSERT_TRUE(device.wait_for_connections(1, 5s));
    }

    testing_support::TestDevice device{{}};
    net::TcpClient client;
};

TEST_F(ReaderOnDevice, DeliversEveryGoodFrameInOrderSkipsBadOnesAndEndsWithTheLink)
{
    // Two frames in one write, one split into pieces, an ignored kind, a state
    // frame that can't be read, then a close.
    device.send(std::string("output;3\0input;2\0", 17));
    device.send(std::string("counter;12;34\0", 14), 3);
    device.send(std::string("\0\0Output;1\0output;zz\0counter1;a\xfe\0", 33));
    device.close_all();

    RecordingSink sink;
    ResponseReader reader(client.take_read_end(), sink);
    EXPECT_THROW(for (;;) reader.step(), net::NetError);
    const std::vector<ParseResult> expected{OutputStates{true, true}, InputStates{false, true},
                                            BothCounterValues{u"12", u"34"}, CounterValue{1, u"a\uFFFD"}};
    EXPECT_EQ(sink.results, expected);
    EXPECT_EQ(sink.link_ends, 1);
    EXPECT_TRUE(sink.link_end_last);
    EXPECT_FALSE(client.Connected());
}

TEST_F(ReaderOnDevice, AnyFailureThatEndsTheReaderClosesTheConnectionAndSaysSo)
{
    // A sink that fails to take one batch, as when memory runs out.
    struct FailingOnce : RecordingSink {
        bool failed = false;
        bool deliver(Batch& batch) override
        {
            if (!failed) {
                failed = true;
                throw std::bad_alloc();
            }
            return RecordingSink::deliver(batch);
        }
    } sink;
    device.send(std::string("input;1\0", 8));
    ResponseReader reader(client.take_read_end(), sink);
    EXPECT_THROW(for (;;) reader.step(), std::bad_alloc);
    EXPECT_EQ(sink.link_ends, 1);
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(device.wait_for_client_closed(0, 5s));
}

// The reader as the window runs it, without the window: a thread component
// stepping the reader into a bounded hand-off that another thread drains.
TEST_F(ReaderOnDevice, EveryFrameArrivesInOrderAndDisconnectEndsAReaderThatWaitsForRoom)
{
    HandOff hand_off(8, nullptr);
    ResponseReader reader(client.take_read_end(), hand_off);
    net::ThreadComponent thread;
    thread.set_on_run([&] { reader.step(); });
    thread.set_active(true);

    constexpr int frames = 5000;
    std::string stream;
    for (int i = 0; i < frames; ++i)
        stream += "counter0;" + std::to_string(i) + '\0';
    device.send(stream);

    int next = 0;
    bool in_order = true;
    Batch taken;
    testing_support::eventually(
        [&] {
            hand_off.take(taken);
            for (const ParseResult& result : results_of(taken)) {
                const auto& value = std::get<CounterValue>(result).text;
                in_order = in_order && std::string(value.begin(), value.end()) == std::to_string(next);
                ++next;
            }
            return next >= frames;
        },
        10s);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, frames);

    // Nobody takes any more: the reader fills the hand-off and waits for room.
    device.flood(std::string("input;1\0", 8), SIZE_MAX);
    ASSERT_TRUE(testing_support::eventually([&] { return hand_off.queued() >= 8; }));
    client.Disconnect();
    thread.set_active(false);
    hand_off.cancel();
    auto stopped = std::async(std::launch::async, [&] { thread.stop_and_wait(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(thread.active());
}

}  // namespace
