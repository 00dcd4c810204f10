#include "eventually.h"
#include "device/device_server.h"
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

// Feeds a byte stream and returns the frames it completes.
std::vector<std::u16string> frames_of(FrameAssembler& assembler, std::string_view bytes)
{
    std::vector<std::u16string> frames;
    for (char c : bytes) {
        if (assembler.push(static_cast<std::uint8_t>(c))) {
            frames.push_back(text_of(assembler.frame()));
            assembler.clear();
        }
    }
    return frames;
}

// The same, taking runs of bytes at once as the reader does.
std::vector<std::u16string> frames_of_runs(FrameAssembler& assembler, std::string_view bytes)
{
    std::vector<std::u16string> frames;
    auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::span<const std::uint8_t> rest(data, bytes.size());
    while (!rest.empty()) {
        bool complete = false;
        rest = rest.subspan(assembler.push_run(rest, complete));
        if (complete) {
            frames.push_back(text_of(assembler.frame()));
            assembler.clear();
        }
    }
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
    for (std::size_t piece = 1; piece < stream.size(); ++piece) {
        FrameAssembler assembler;
        std::vector<std::u16string> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto some = frames_of(assembler, std::string_view(stream).substr(at, piece));
            got.insert(got.end(), some.begin(), some.end());
        }
        EXPECT_EQ(got, expected) << "pieces of " << piece;

        FrameAssembler runs;
        got.clear();
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto some = frames_of_runs(runs, std::string_view(stream).substr(at, piece));
            got.insert(got.end(), some.begin(), some.end());
        }
        EXPECT_EQ(got, expected) << "runs in pieces of " << piece;
    }
}

TEST(FrameAssembler, OversizedFrameIsDroppedUpToItsNulAndTheNextOneIsKept)
{
    FrameAssembler assembler;
    const std::string longest = "counter0;" + std::string(FrameAssembler::max_frame_length - 9, '7');
    auto frames = frames_of(assembler, longest + '\0');
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), FrameAssembler::max_frame_length);

    const std::string oversized = longest + "7" + std::string(100000, 'x') + '\0' + "output;2" + '\0';
    EXPECT_EQ(frames_of(assembler, oversized), std::vector<std::u16string>{u"output;2"});

    FrameAssembler runs;
    EXPECT_EQ(frames_of_runs(runs, longest + '\0').size(), 1u);
    EXPECT_EQ(frames_of_runs(runs, oversized), std::vector<std::u16string>{u"output;2"});
    // Right at the limit in two runs, then one more character.
    EXPECT_TRUE(frames_of_runs(runs, longest).empty());
    EXPECT_EQ(frames_of_runs(runs, std::string("7\0input;1\0", 10)), std::vector<std::u16string>{u"input;1"});
}

TEST(FrameAssembler, ResetForgetsAnUnfinishedFrame)
{
    FrameAssembler assembler;
    frames_of(assembler, "outp");
    assembler.reset();
    EXPECT_EQ(frames_of(assembler, std::string("input;1\0", 8)), std::vector<std::u16string>{u"input;1"});
}

TEST(HandOff, KeepsOrderHoldsAtMostItsCapacityAndWakesOncePerBatch)
{
    std::atomic<int> wakes{0};
    HandOff hand_off(4, [&] { ++wakes; });
    std::thread producer([&] {
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(hand_off.deliver(CounterValue{0, std::u16string(1, static_cast<char16_t>(u'a' + i))}));
    });
    std::u16string seen;
    int batches = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.size() < 20 && std::chrono::steady_clock::now() < deadline) {
        const auto batch = hand_off.take();
        EXPECT_LE(batch.size(), 4u);
        batches += batch.empty() ? 0 : 1;
        for (const auto& event : batch)
            seen += std::get<CounterValue>(event).text;
        std::this_thread::sleep_for(100us);
    }
    producer.join();
    EXPECT_EQ(seen, u"abcdefghijklmnopqrst");
    // One wake for each batch taken: no wake while one is pending, none lost.
    EXPECT_EQ(wakes.load(), batches);
}

TEST(HandOff, LongCounterTextsCountAgainstItsBudget)
{
    HandOff hand_off(100, nullptr, 10);
    ASSERT_TRUE(hand_off.deliver(CounterValue{0, std::u16string(30, u'7')}));  // alone, it always fits
    auto blocked = std::async(std::launch::async, [&] { return hand_off.deliver(CounterValue{1, u"12"}); });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(hand_off.take().size(), 1u);
    EXPECT_TRUE(blocked.get());
    EXPECT_TRUE(hand_off.deliver(BothCounterValues{u"1234", u"5678"}));
    EXPECT_EQ(hand_off.queued(), 2u);
}

TEST(HandOff, CancelReleasesAWaitingReaderAndRefusesMore)
{
    HandOff hand_off(1, nullptr);
    ASSERT_TRUE(hand_off.deliver(LinkEnded{}));
    auto blocked = std::async(std::launch::async, [&] { return hand_off.deliver(LinkEnded{}); });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    hand_off.cancel();
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(hand_off.take().empty());
}

// A sink that records everything, for reading a connection to its end.
struct RecordingSink : ResultSink {
    std::vector<ReaderEvent> events;
    bool deliver(ReaderEvent event) override
    {
        events.push_back(std::move(event));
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

    device::DeviceServer device{{}};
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
    EXPECT_THROW(
        for (;;) reader.step(), net::NetError);
    const std::vector<ReaderEvent> expected{OutputStates{true, true}, InputStates{false, true},
                                            BothCounterValues{u"12", u"34"}, CounterValue{1, u"a\uFFFD"},
                                            LinkEnded{}};
    EXPECT_EQ(sink.events, expected);
    EXPECT_FALSE(client.Connected());
}

TEST_F(ReaderOnDevice, AnyFailureThatEndsTheReaderClosesTheConnectionAndSaysSo)
{
    // A sink that fails to take one result, as when memory runs out.
    struct FailingOnce : RecordingSink {
        bool failed = false;
        bool deliver(ReaderEvent event) override
        {
            if (!failed) {
                failed = true;
                throw std::bad_alloc();
            }
            return RecordingSink::deliver(std::move(event));
        }
    } sink;
    device.send(std::string("input;1\0", 8));
    ResponseReader reader(client.take_read_end(), sink);
    EXPECT_THROW(for (;;) reader.step(), std::bad_alloc);
    EXPECT_EQ(sink.events, std::vector<ReaderEvent>{LinkEnded{}});
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(device.wait_for_client_closed(0, 5s));
}

// The reader as the window runs it, without the window: a thread component
// stepping the reader into a bounded hand-off that another thread drains.
TEST_F(ReaderOnDevice, EveryFrameArrivesInOrderAndDisconnectEndsAReaderThatWaitsForRoom)
{

    std::atomic<int> wakes{0};
    HandOff hand_off(8, [&] { ++wakes; });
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
    testing_support::eventually(
        [&] {
            for (const ReaderEvent& event : hand_off.take()) {
                const auto& value = std::get<CounterValue>(event).text;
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
    ASSERT_TRUE(testing_support::eventually([&] { return hand_off.queued() == 8; }));
    client.Disconnect();
    thread.set_active(false);
    hand_off.cancel();
    auto stopped = std::async(std::launch::async, [&] { thread.stop_and_wait(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(thread.active());
}

}  // namespace
