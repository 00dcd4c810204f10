#include "gateway/outbox.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace tavrix::gateway;

const Time t0{};

// A broker that takes what the outbox hands out, in order, and acknowledges on request.
struct Broker {
    explicit Broker(Outbox& box, int first_id = 1) : outbox(box), next_id(first_id) {}
    Outbox& outbox;
    int next_id;
    std::vector<int> unacknowledged;
    std::vector<Outbox::Message> received;  // in the order handed

    std::size_t take()
    {
        std::size_t count = 0;
        while (auto message = outbox.next()) {
            outbox.handed(*message, next_id);
            unacknowledged.push_back(next_id++);
            received.push_back(*message);
            ++count;
        }
        return count;
    }
    void acknowledge_all()
    {
        for (int id : std::exchange(unacknowledged, {}))
            outbox.acknowledged(id);
    }
    // The newest payload of each topic as a broker that kept them would hold it.
    std::map<std::string, std::string> held() const
    {
        std::map<std::string, std::string> topics;
        for (const auto& message : received)
            if (message.retained)
                topics[message.topic] = message.payload;
        return topics;
    }
};

Publish retained(std::string topic, std::string payload) { return {std::move(topic), std::move(payload), true}; }

TEST(OutboxTest, KeepsOnlyTheNewestValueOfATopicWhileTheBrokerIsAway)
{
    Outbox outbox(20);
    for (int i = 0; i < 10; ++i) {
        outbox.put(retained("a", std::to_string(i)), t0);
        outbox.put(retained("b", std::to_string(100 + i)), t0);
    }
    EXPECT_EQ(outbox.waiting(), 2u);
    EXPECT_EQ(outbox.topics(), 2u);
    Broker broker(outbox);
    EXPECT_EQ(broker.take(), 2u);
    EXPECT_EQ(broker.held(), (std::map<std::string, std::string>{{"a", "9"}, {"b", "109"}}));
}

TEST(OutboxTest, HandsOutNoMoreThanItsWindowAndOneMessagePerTopicInFlight)
{
    Outbox outbox(20);
    for (int i = 0; i < 1000; ++i)
        outbox.put(retained("topic/" + std::to_string(i), "x"), t0);
    Broker broker(outbox);
    EXPECT_EQ(broker.take(), 20u);
    EXPECT_EQ(outbox.in_flight(), 20u);
    EXPECT_EQ(broker.take(), 0u);
    broker.acknowledge_all();
    EXPECT_EQ(broker.take(), 20u);

    // A topic changed while in flight goes again only after its acknowledgement,
    // so that nothing older can reach the broker after the newest.
    Outbox one(20);
    Broker single(one);
    one.put(retained("a", "1"), t0);
    EXPECT_EQ(single.take(), 1u);
    one.put(retained("a", "2"), t0);
    one.put(retained("a", "3"), t0);
    EXPECT_EQ(single.take(), 0u);
    single.acknowledge_all();
    EXPECT_EQ(single.take(), 1u);
    EXPECT_EQ(single.received.back().payload, "3");
    single.acknowledge_all();
    EXPECT_TRUE(one.settled());
}

TEST(OutboxTest, AConnectionLostSendsEveryTopicAgainAndForgetsWhatWasInFlight)
{
    Outbox outbox(2);
    Broker broker(outbox);
    for (const char* topic : {"a", "b", "c"})
        outbox.put(retained(topic, "1"), t0);
    EXPECT_EQ(broker.take(), 2u);
    outbox.acknowledged(broker.unacknowledged.front());  // "a" acknowledged; "b" in flight when the link goes
    outbox.connection_lost();
    EXPECT_EQ(outbox.in_flight(), 0u);
    EXPECT_EQ(outbox.waiting(), 3u);
    outbox.acknowledged(broker.unacknowledged.back());  // of the old connection: nothing of it is left
    Broker next(outbox, 100);
    next.take();
    next.acknowledge_all();
    next.take();
    EXPECT_EQ(next.held(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "1"}, {"c", "1"}}));
}

TEST(OutboxTest, TopicsUnderAPrefixGoAgainAsTheyAre)
{
    Outbox outbox(20);
    Broker broker(outbox);
    outbox.put(retained("ha/switch/a/config", "{a}"), t0);
    outbox.put(retained("ha/switch/b/config", "{b}"), t0);
    outbox.put(retained("tavrix/a/output/0", "ON"), t0);
    broker.take();
    outbox.put(retained("ha/switch/b/config", "{b2}"), t0);  // in flight: goes after its acknowledgement
    broker.acknowledge_all();
    broker.take();
    broker.acknowledge_all();
    broker.received.clear();
    outbox.put_again("ha/");
    broker.take();
    EXPECT_EQ(broker.held(), (std::map<std::string, std::string>{{"ha/switch/a/config", "{a}"}, {"ha/switch/b/config", "{b2}"}}));
    EXPECT_EQ(broker.received.size(), 2u);
}

TEST(OutboxTest, ARemovalIsForgottenOnceAcknowledgedAndSurvivesNewSettings)
{
    Outbox outbox(20);
    Broker broker(outbox);
    outbox.put(retained("old/state", "ON"), t0);
    outbox.put(retained("old/gone", ""), t0);
    broker.take();
    broker.acknowledge_all();
    EXPECT_EQ(outbox.topics(), 1u) << "the acknowledged removal is no longer held";

    // A removal not yet acknowledged when the settings change goes on the next connection.
    outbox.put(retained("old/state", ""), t0);
    outbox.put(retained("old/value", "5"), t0);
    outbox.keep_only_removals();
    Broker next(outbox, 100);
    next.take();
    ASSERT_EQ(next.received.size(), 1u);
    EXPECT_EQ(next.received[0].topic, "old/state");
    EXPECT_EQ(next.received[0].payload, "");
}

TEST(OutboxTest, EventsAreNeverMergedAndBeyondTheirLimitAreCountedAsDropped)
{
    Outbox outbox(20, 3);
    for (int i = 0; i < 5; ++i)
        outbox.event({"m/error", std::to_string(i), false});
    EXPECT_EQ(outbox.events_dropped(), 2u);
    Broker broker(outbox);
    broker.take();
    ASSERT_EQ(broker.received.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(broker.received[i].payload, std::to_string(i));
        EXPECT_FALSE(broker.received[i].retained);
    }
}

TEST(OutboxTest, AtTheEndTheWaitingValuesGiveWayToWhatIsPutAfter)
{
    Outbox outbox(20);
    for (int i = 0; i < 50; ++i)
        outbox.put(retained("v/" + std::to_string(i), "1"), t0);
    outbox.put(retained("gone", ""), t0);
    outbox.drop_waiting_values();
    outbox.put(retained("m/availability", "offline"), t0);
    Broker broker(outbox);
    broker.take();
    ASSERT_EQ(broker.received.size(), 2u);
    EXPECT_EQ(broker.received[0].topic, "gone");
    EXPECT_EQ(broker.received[1].payload, "offline");
    broker.acknowledge_all();
    EXPECT_TRUE(outbox.settled());
}

// libmosquitto numbers messages itself and wraps at 65,535: an id given
// again while its first message waits is refused, and each acknowledgement
// settles the one message that holds its id.
TEST(OutboxTest, AnIdGivenAgainWhileItsMessageWaitsIsRefusedAndBothTopicsStillSettle)
{
    Outbox outbox(20);
    outbox.put(retained("a", "1"), t0);
    outbox.put(retained("b", "1"), t0);
    const auto a = outbox.next();
    ASSERT_TRUE(outbox.handed(*a, 7));
    EXPECT_TRUE(outbox.holds(7));
    const auto b = outbox.next();
    EXPECT_FALSE(outbox.handed(*b, 7));
    EXPECT_EQ(outbox.in_flight(), 1u);
    EXPECT_EQ(outbox.waiting(), 1u) << "the refused message goes again";
    outbox.acknowledged(7);
    EXPECT_FALSE(outbox.holds(7));
    Broker broker(outbox, 7);  // the same id, free again, for the next message
    broker.take();
    broker.acknowledge_all();
    EXPECT_TRUE(outbox.settled());
    EXPECT_EQ(broker.held(), (std::map<std::string, std::string>{{"b", "1"}}));
}

// Only a new value carries its arrival, for the publish delay; a value that
// goes again as it was (a reconnect, Home Assistant's restart) carries none.
TEST(OutboxTest, OnlyANewValueCarriesItsArrival)
{
    const Time arrival = t0 + std::chrono::seconds(3);
    Outbox outbox(20);
    Broker broker(outbox);
    outbox.put(retained("v", "1"), arrival);
    outbox.put(retained("ha/config", "{}"));
    outbox.put(retained("v", "1"));  // the same value again, before it went: still new
    broker.take();
    ASSERT_EQ(broker.received.size(), 2u);
    EXPECT_EQ(broker.received[0].arrival, arrival);
    EXPECT_EQ(broker.received[1].arrival, std::nullopt);
    broker.acknowledge_all();
    outbox.put_again("");
    outbox.connection_lost();
    Broker again(outbox, 100);
    again.take();
    EXPECT_EQ(again.received.size(), 2u);
    for (const Outbox::Message& message : again.received)
        EXPECT_EQ(message.arrival, std::nullopt) << message.topic;
}

}  // namespace
