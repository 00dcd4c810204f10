/*
 * Runs a real MqttLink, with an Outbox and an EventLoop on the test's own thread, against a
 * broker. A test puts values in the outbox, calls outbox_changed() so that the link looks at it,
 * and turns the loop until a condition holds; nothing moves between those turns. Both tests are
 * about message ids that come round again: one where each acknowledgement arrives, one where a
 * single message never gets its own on the first connection.
 */
#include "gateway/mqtt_link.h"

#include "broker_process.h"
#include "mqtt_probe.h"
#include "withholding_broker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using namespace tavrix::gateway;
using namespace std::chrono_literals;

class Listener : public MqttListener {
public:
    void mqtt_connected() override {}
    void mqtt_message(const std::string&, const std::string&, bool) override {}
    void mqtt_handed(Time) override { ++handed; }
    std::uint64_t handed = 0;
};

// Runs the loop until `done` holds, at most `limit`.
template <class Condition>
bool run_until(EventLoop& loop, Condition done, std::chrono::seconds limit)
{
    // `done` is asked before the clock, so a condition that already holds succeeds even with no
    // time left. The tests also use `done` to put new values, so it runs once before each turn of
    // the loop.
    const Time deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        // A turn ends after 100 ms at the latest, so that `done` is asked again even when no event
        // comes.
        loop.run_once(std::min(deadline, Clock::now() + 100ms));
    }
    return true;
}

class MqttLinkTest : public ::testing::Test {
protected:
    MqttLinkTest() : directory_(make_directory()), broker_(directory_) { mosquitto_lib_init(); }
    ~MqttLinkTest() override
    {
        mosquitto_lib_cleanup();
        std::filesystem::remove_all(directory_);
    }

    static std::string make_directory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-link-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        return pattern;
    }

    MqttConfig config() const
    {
        MqttConfig mqtt;
        mqtt.port = broker_.port();
        mqtt.gateway_name = "wrap";
        return mqtt;
    }

    // Declared before broker_, which is constructed from it: members are initialised in the order
    // of their declaration.
    std::string directory_;
    testing_support::BrokerProcess broker_;
};

// The client numbers its messages from 1 to 65,535 and starts again: past two
// wraps on one connection every acknowledgement still settles its own message
// (the gateway's "online" among them), so no topic waits for good behind one.
TEST_F(MqttLinkTest, PastTwoWrapsOfTheMessageIdEveryTopicEndsWithItsNewestValueAndNothingInFlight)
{
    EventLoop loop;
    Listener listener;
    Outbox outbox;
    const tavrix::text::Log log(tavrix::text::LineStart::plain, tavrix::text::LevelWords::named);
    MqttLink link(config(), loop, listener, outbox, log, Clock::now());
    ASSERT_TRUE(run_until(loop, [&] { return link.connected(); }, 10s));

    constexpr int topics = 200;
    // 132,072 messages: two full rounds of ids take 131,070, so about a thousand more go out under
    // ids given a third time.
    constexpr std::uint64_t publishes = 2 * 65'536 + 1'000;
    std::map<std::string, std::string> newest;
    std::uint64_t value = 0;
    const bool all_went = run_until(
        loop,
        [&] {
            // A value for every topic whenever the last round has gone to the client.
            if (listener.handed < publishes && outbox.waiting() == 0) {
                // Put only when nothing waits, since a newer value would replace a waiting one of
                // the same topic and that one would never use up an id.
                for (int i = 0; i < topics; ++i) {
                    const std::string topic = "wrap/" + std::to_string(i);
                    newest[topic] = std::to_string(++value);
                    outbox.put({topic, newest[topic], true}, Clock::now());
                }
                link.outbox_changed();
            }
            // Once enough were handed no new values are put, so the outbox can run empty; the
            // count alone would leave the last messages unacknowledged.
            return listener.handed >= publishes && outbox.settled();
        },
        120s);
    ASSERT_TRUE(all_went) << listener.handed << " handed, " << outbox.in_flight() << " in flight, "
                          << outbox.waiting() << " waiting";
    EXPECT_EQ(outbox.in_flight(), 0u);
    // Read before the probe below connects, which would count as a second client. A reconnect
    // would forget what was in flight and start afresh, so the result says something about the
    // wrap only if there was a single connection.
    const std::string broker_log = broker_.log();
    std::size_t connections = 0;
    for (std::size_t at = 0; (at = broker_log.find("New client connected", at)) != std::string::npos; ++at)
        ++connections;
    EXPECT_EQ(connections, 1u) << "one connection throughout";

    testing_support::MqttProbe probe(broker_.port(), {"wrap/#"});
    for (const auto& [topic, payload] : newest)
        EXPECT_TRUE(probe.wait_for(topic, payload)) << topic << " holds " << probe.last(topic).value_or("nothing");
}

// A message the broker never acknowledges keeps its id; when the client
// gives that id again, 65,535 messages later, the link says so and connects
// anew, and the held topic goes again and is acknowledged: nothing is lost.
TEST(MqttLinkIdTest, AnIdGivenAgainWhileItsMessageWaitsIsLoggedAndTheConnectionRenewed)
{
    mosquitto_lib_init();
    testing_support::WithholdingBroker broker("wrap/held");
    EventLoop loop;
    Listener listener;
    Outbox outbox;
    const tavrix::text::Log log(tavrix::text::LineStart::plain, tavrix::text::LevelWords::named);
    MqttConfig mqtt;
    mqtt.port = broker.port();
    ::testing::internal::CaptureStderr();
    {
        MqttLink link(mqtt, loop, listener, outbox, log, Clock::now());
        ASSERT_TRUE(run_until(loop, [&] { return link.connected(); }, 10s));
        outbox.put({"wrap/held", "1", true}, Clock::now());
        link.outbox_changed();
        // The held message has to be in flight before the others are put, so that it takes an
        // early id: 2, as the log line expected below shows.
        ASSERT_TRUE(run_until(loop, [&] { return outbox.in_flight() == 1; }, 10s));
        std::uint64_t value = 0;
        const bool settled = run_until(
            loop,
            [&] {
                // Stops once the link has connected anew, or the outbox would never settle. The 40
                // topics leave "wrap/held" alone, and 65,535 further ids take about 1,639 such
                // rounds.
                if (broker.connections() == 1 && outbox.waiting() == 0) {
                    for (int i = 0; i < 40; ++i)
                        outbox.put({"wrap/" + std::to_string(i), std::to_string(++value), true}, Clock::now());
                    link.outbox_changed();
                }
                return broker.connections() == 2 && link.connected() && outbox.settled();
            },
            60s);
        EXPECT_TRUE(settled) << value << " values, " << broker.connections() << " connections";
        EXPECT_TRUE(broker.topic_acknowledged_later());
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Cut off after "wrap/", because which of the 40 topics meets the id depends on how the rounds
    // fall.
    EXPECT_NE(logged.find("MQTT: the client gave message id 2 to wrap/"), std::string::npos) << logged;
    EXPECT_NE(logged.find("while another message still waits under it; connecting anew"), std::string::npos) << logged;
    mosquitto_lib_cleanup();
}

}  // namespace
