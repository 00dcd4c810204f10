/*
 * Checks how requests are recognised and answered at two levels: a RequestMatcher fed plain
 * strings, and a whole simulated device reached through a loopback socket. In the socket tests
 * DeviceTest gives each test its own device and one connection; the test sets inputs through
 * device.state(), writes requests with send() and collects answers with frames(). Answers are
 * expected in the order of the requests, so a test can show that a request was met with silence by
 * sending one more and finding its answer first.
 */
#include "loopback_client.h"
#include "test_device.h"
#include "device/request_matcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrix::Request;
using tavrix::RequestKind;
using tavrix::device::MatchedRequest;
using tavrix::device::RequestMatcher;
using Outcome = MatchedRequest::Outcome;

namespace {

std::vector<Outcome> outcomes(const std::vector<MatchedRequest>& matches)
{
    std::vector<Outcome> out;
    for (const auto& m : matches)
        out.push_back(m.outcome);
    return out;
}

TEST(RequestMatcher, PasswordWithAmpersandAndRequestsBackToBack)
{
    RequestMatcher matcher("a&b=c");
    // The password itself holds '&' and '=', the characters that separate the fields. Cutting the
    // query at the first '&' would give the password "a" and refuse both requests.
    const auto matches = matcher.feed("GET /output?PW=a&b=c&GET /outputaccess1?PW=a&b=c&State=OFF&");
    ASSERT_EQ(outcomes(matches), (std::vector<Outcome>{Outcome::Valid, Outcome::Valid}));
    EXPECT_EQ(matches[0].request.kind, RequestKind::OutputRead);
    EXPECT_EQ(matches[1].request.kind, RequestKind::OutputSwitch);
    EXPECT_EQ(matches[1].request.index, 1);
    EXPECT_FALSE(matches[1].request.on);
    EXPECT_EQ(matcher.pending(), 0u);
}

TEST(RequestMatcher, SplitRequestWaitsForItsRest)
{
    RequestMatcher matcher("pw");
    const std::string request = "GET /counterclear1?PW=pw&";
    // Feeds all bytes but the last, one at a time. The closing '&' alone completes the request, so
    // a match before it would mean acting on an unfinished password.
    for (std::size_t i = 0; i + 1 < request.size(); ++i)
        EXPECT_TRUE(matcher.feed(request.substr(i, 1)).empty()) << i;
    const auto matches = matcher.feed(request.substr(request.size() - 1));
    ASSERT_EQ(outcomes(matches), std::vector<Outcome>{Outcome::Valid});
    EXPECT_EQ(matches[0].request.kind, RequestKind::CounterClear);
    EXPECT_EQ(matches[0].request.index, 1);
}

TEST(RequestMatcher, WrongPasswordAndUnknownBytesAreSkippedToTheNextRequest)
{
    RequestMatcher matcher("secret");
    EXPECT_EQ(outcomes(matcher.feed("GET /counter?PW=guess&GET /input?PW=secret&")),
              (std::vector<Outcome>{Outcome::Rejected, Outcome::Valid}));
    EXPECT_EQ(outcomes(matcher.feed("hello GET /nothing&GET /input?PW=secret&")),
              (std::vector<Outcome>{Outcome::Unknown, Outcome::Unknown, Outcome::Valid}));
    // A bad request whose end is not in sight yet is skipped as it comes,
    // and holds no more than the start of a possible next "GET ".
    EXPECT_EQ(outcomes(matcher.feed("GET /input?PW=wrong" + std::string(10000, 'z') + "GE")),
              std::vector<Outcome>{Outcome::Rejected});
    // Of the 10000 filler bytes none may be kept; only "GE", two bytes, can still begin a request.
    // The next feed supplies "T " and completes it.
    EXPECT_LE(matcher.pending(), 2u);
    EXPECT_EQ(outcomes(matcher.feed("T /input?PW=secret&")), std::vector<Outcome>{Outcome::Valid});
}

// A raw client of the simulated device.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.start();
        fd = testing_support::connect_loopback(device.port());
        ASSERT_GE(fd, 0);
        // Bounds each recv() to five seconds, so that a missing answer ends frames() with a short
        // list instead of hanging the test.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    void TearDown() override { ::close(fd); }

    // The leading :: is needed to reach the socket call, which this method's name hides. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    // The next `count` frames the device sends.
    std::vector<std::string> frames(std::size_t count)
    {
        std::vector<std::string> out;
        std::string current;
        char c = 0;
        // The count is checked before recv(): reading once more after the last wanted frame would
        // wait for the timeout. An unfinished frame is dropped when the connection ends or times
        // out.
        while (out.size() < count && ::recv(fd, &c, 1, 0) == 1) {
            if (c == '\0')
                out.push_back(std::exchange(current, {}));
            else
                current += c;
        }
        return out;
    }

    testing_support::TestDevice device{{"127.0.0.1", 0, "p&w"}};
    int fd = -1;
};

TEST_F(DeviceTest, AnswersEveryRequestForm)
{
    device.state().set_input(1, true);
    send("GET /outputaccess0?PW=p&w&State=ON&");
    send("GET /outputaccess1?PW=p&w&State=ON&GET /outputaccess0?PW=p&w&State=OFF&GET /output?PW=p&w&");
    send("GET /input?PW=p&w&GET /counter0?PW=p&w&GET /counter1?PW=p&w&GET /counter?PW=p&w&");
    send("GET /counterclear1?PW=p&w&GET /counterclear0?PW=p&w&GET /counterclear?PW=p&w&");
    // Output and input values are bit masks: output 0 on gives 1, output 1 as well gives 3, output
    // 0 off leaves 2. Counter 1 stands at 1 because raising input 1 at the start was a rising
    // edge.
    EXPECT_EQ(frames(11), (std::vector<std::string>{"output;1", "output;3", "output;2", "output;2", "input;2",
                                                    "counter0;0", "counter1;1", "counter;0;1", "counter1;0",
                                                    "counter0;0", "counter;0;0"}));
}

TEST_F(DeviceTest, WrongPasswordChangesNothingAndGetsNoAnswer)
{
    send("GET /outputaccess0?PW=pw&State=ON&GET /output?PW=p&w&");
    EXPECT_EQ(frames(1), std::vector<std::string>{"output;0"});
    EXPECT_FALSE(device.state().output(0));
}

TEST_F(DeviceTest, RequestSplitOverSeveralSegmentsIsAnsweredOnce)
{
    const std::string request = "GET /counter?PW=p&w&";
    for (char c : request) {
        send(std::string(1, c));
        std::this_thread::sleep_for(1ms);
    }
    // Were the split request answered twice, the second frame would be another counter line
    // instead of this input's.
    send("GET /input?PW=p&w&");
    EXPECT_EQ(frames(2), (std::vector<std::string>{"counter;0;0", "input;0"}));
}

TEST_F(DeviceTest, CountersCountRisingInputEdges)
{
    for (int i = 0; i < 3; ++i) {
        device.state().set_input(0, true);
        device.state().set_input(0, false);
    }
    // Input 1 is already low, so this counts nothing; the toggle raises it and counts one, and
    // setting it high again is no edge.
    device.state().set_input(1, false);
    device.state().toggle_input(1);
    device.state().set_input(1, true);
    send("GET /counter?PW=p&w&");
    EXPECT_EQ(frames(1), std::vector<std::string>{"counter;3;1"});
}

TEST_F(DeviceTest, LogNeverShowsThePassword)
{
    std::vector<std::string> lines;
    std::mutex mutex;
    device.set_logger([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    // The second password is wrong but contains the right one, so a log that quoted refused
    // requests would show it too.
    send("GET /output?PW=p&w&GET /input?PW=p&wX&");
    frames(1);
    ASSERT_TRUE(device.wait_for_received(0, 37, 5s));
    ::close(std::exchange(fd, -1));
    ASSERT_TRUE(device.wait_for_open_connections(0, 5s));
    std::lock_guard lock(mutex);
    // Without this an empty log would pass the loop below unchecked.
    ASSERT_GE(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_EQ(line.find("p&w"), std::string::npos) << line;
}

}  // namespace
