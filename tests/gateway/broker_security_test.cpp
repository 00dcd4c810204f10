// The gateway at a broker that takes TLS only, users with passwords or
// client certificates, and the access rules README.md gives: certificates,
// passwords and rules are the test's own, made with openssl and
// mosquitto_passwd in its directory.

#include "gateway_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string gateway_password = "gateway-secret";

// The rules as README.md gives them for a reader to copy.
std::string readme_acl()
{
    std::ifstream file(TAVRIX_README);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const std::size_t start = readme.find("# mosquitto acl_file for tavrix-gateway\n");
    if (start == std::string::npos)
        throw std::runtime_error("README.md has no acl_file for mosquitto");
    return readme.substr(start, readme.find("```", start) - start);
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class BrokerSecurityTest : public GatewayFixture {
protected:
    BrokerSecurityTest()
    {
        // The README's rules give each site's gateway a user of its own name.
        gateway_name = "north";
        // Two authorities: the broker's, which also signs the gateway's
        // certificate, and another that signed neither.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run("openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=tavrix-test-ca");
        run("openssl req -x509" + key + " -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=another-ca");
        sign("server", "127.0.0.1", "subjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n");
        // Client certificates: their common name is the user's where the broker takes it so.
        for (const char* user : {"north", "reader"})
            sign(user, user, "extendedKeyUsage = clientAuth\n");
        run("mosquitto_passwd -c -b passwd north " + gateway_password);
        run("mosquitto_passwd -b passwd operator operator-secret");
        run("mosquitto_passwd -b passwd reader reader-secret");
        run("mosquitto_passwd -b passwd south south-secret");
        std::ofstream(file("acl")) << readme_acl();
    }

    std::string file(const std::string& name) const { return directory_ + "/" + name; }

    void run(const std::string& command) const
    {
        const std::string log = file("make.log");
        if (std::system(("cd '" + directory_ + "' && " + command + " >'" + log + "' 2>&1").c_str()) != 0) {
            std::ifstream text(log);
            std::stringstream said;
            said << text.rdbuf();
            throw std::runtime_error(command + ": " + said.str());
        }
    }

    // A key and a certificate for `name`, signed by the test's authority.
    void sign(const std::string& name, const std::string& common_name, const std::string& extensions) const
    {
        std::ofstream(file(name + ".ext")) << extensions;
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".csr -subj /CN=" + common_name);
        run("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile " +
            name + ".ext -out " + name + ".crt");
    }

    // The broker again, on TLS only, with users, their passwords and the
    // rules. Started as root, mosquitto would become the user mosquitto, who
    // may not read the test's directory: it stays root ("user" changes
    // nothing for anyone else).
    void secure_broker(bool require_certificate, bool identity_as_username)
    {
        broker_.restart("cafile " + file("ca.crt") + "\ncertfile " + file("server.crt") + "\nkeyfile " +
                        file("server.key") + "\n" + (require_certificate ? "require_certificate true\n" : "") +
                        (identity_as_username ? "use_identity_as_username true\n" : "") +
                        "allow_anonymous false\npassword_file " + file("passwd") + "\nacl_file " + file("acl") +
                        "\nlog_type all\nuser root\n");
    }

    // The gateway's [mqtt] lines: the authority it trusts, and a client
    // certificate or a user with a password, or both.
    std::string gateway_mqtt(const std::string& ca_file, bool certificate, const std::string& password) const
    {
        std::string lines = "ca_file = \"" + file(ca_file) + "\"\n";
        if (certificate)
            lines += "cert_file = \"" + file("north.crt") + "\"\nkey_file = \"" + file("north.key") + "\"\n";
        if (!password.empty()) {
            std::ofstream(file("gateway.password")) << password << "\n";
            std::filesystem::permissions(file("gateway.password"), std::filesystem::perms::owner_read |
                                                                       std::filesystem::perms::owner_write);
            lines += "username = \"north\"\npassword_file = \"" + file("gateway.password") + "\"\n";
        }
        return lines;
    }

    // The reader has a certificate too, for a broker that asks for one.
    MqttProbe::Login login(const std::string& user) const
    {
        const bool certificate = user == "reader";
        return {user, user + "-secret", file("ca.crt"), certificate ? file("reader.crt") : "",
                certificate ? file("reader.key") : ""};
    }

    SimulatorProcess sim_;
};

struct ConnectCase {
    const char* name;
    bool require_certificate;   // the broker asks for a client certificate
    bool identity_as_username;  // and takes its common name as the user, asking no password
    bool certificate;           // the gateway has cert_file and key_file
    bool password;              // the gateway has username and password_file
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class BrokerSecurityConnectTest : public BrokerSecurityTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(BrokerSecurityConnectTest, TheGatewayConnectsAndItsModuleIsOnlineRetained)
{
    const ConnectCase& c = GetParam();
    secure_broker(c.require_certificate, c.identity_as_username);
    write_config({{"alpha", sim_.port(), ""}}, "",
                 gateway_mqtt("ca.crt", c.certificate, c.password ? gateway_password : ""));
    start_gateway();
    {
        MqttProbe live(broker_.port(), {"tavrix/#"}, login("reader"));
        ASSERT_TRUE(live.wait_for("tavrix/alpha/availability", "online")) << gateway_->log() << broker_.log();
    }
    // A client that comes later has it from the broker, kept.
    MqttProbe later(broker_.port(), {"tavrix/alpha/availability"}, login("reader"));
    ASSERT_TRUE(later.wait_for("tavrix/alpha/availability", "online"));
    EXPECT_TRUE(later.messages().front().retained);
    EXPECT_NE(broker_.log().find("u'north'"), std::string::npos) << "not as the user north";
}

INSTANTIATE_TEST_SUITE_P(
    Logins, BrokerSecurityConnectTest,
    ::testing::Values(ConnectCase{"ca_file_and_password", false, false, false, true},
                      ConnectCase{"client_certificate_as_the_user", true, true, true, false},
                      ConnectCase{"client_certificate_and_password", true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::string ca_file;   // what the gateway trusts
    std::string password;  // the gateway's
    std::string cause;     // the end of its one line, which names the broker's address
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class BrokerSecurityRefusedTest : public BrokerSecurityTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BrokerSecurityRefusedTest, IsSaidOnceOverSeveralAttemptsAndNeverInPlainText)
{
    const RefusedCase& c = GetParam();
    secure_broker(false, false);
    write_config({{"alpha", sim_.port(), ""}}, "", gateway_mqtt(c.ca_file, false, c.password));
    // Three attempts, each a connection the broker logs as new.
    const std::size_t before = occurrences(broker_.log(), "New connection from");
    start_gateway();
    ASSERT_TRUE(eventually([&] { return occurrences(broker_.log(), "New connection from") >= before + 3; }, 10s))
        << broker_.log();
    const std::string log = gateway_->log();
    ASSERT_EQ(occurrences(log, "MQTT: "), 1u) << log;
    const std::size_t at = log.find("warning: MQTT: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const std::string address = " 127.0.0.1:" + std::to_string(broker_.port());
    EXPECT_TRUE(line.find(address + " ") != std::string::npos || line.find(address + ":") != std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(c.cause)) << line;
    EXPECT_EQ(log.find("connected"), std::string::npos) << log;
    EXPECT_EQ(broker_.log().find("New client connected"), std::string::npos);
    EXPECT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Logins, BrokerSecurityRefusedTest,
    ::testing::Values(RefusedCase{"another_authority", "other-ca.crt", gateway_password, "certificate verify failed)"},
                      RefusedCase{"wrong_password", "ca.crt", "not-the-password",
                                  " refused the connection: not authorised (see [mqtt] username, password_file and "
                                  "the broker's access rules)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A CA file the gateway cannot use: made (or not) in the test's directory.
struct UnusableCaCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string why;  // after the file's name in the one line
};

void PrintTo(const UnusableCaCase& c, std::ostream* os) { *os << c.name; }

class BrokerSecurityUnusableCaTest : public BrokerSecurityTest,
                                     public ::testing::WithParamInterface<UnusableCaCase> {};

// A TLS set-up that fails ends the attempt before it reaches the broker,
// every time, and is said once; nothing waits on a FIFO.
TEST_P(BrokerSecurityUnusableCaTest, IsNamedOnceAndNothingReachesTheBroker)
{
    const UnusableCaCase& c = GetParam();
    c.make(file("unusable-ca.crt"));
    secure_broker(false, false);
    write_config({{"alpha", sim_.port(), ""}}, "", gateway_mqtt("unusable-ca.crt", false, gateway_password));
    // Whether its TLS handshake was done or not, the broker names where a connection came from.
    const auto connections = [&] { return occurrences(broker_.log(), " connection from 127.0.0.1"); };
    const std::size_t before = connections();
    start_gateway();
    // Attempts go at 0, 0.5 and 1 s; nine polls 200 ms apart take longer.
    ASSERT_TRUE(metric_reaches("tavrix_polls_total{module=\"alpha\"}", 9, 10s)) << metrics();
    const std::string log = gateway_->log();
    EXPECT_EQ(occurrences(log, "MQTT: "), 1u) << log;
    EXPECT_NE(log.find("warning: MQTT: cannot set up the connection to 127.0.0.1:" + std::to_string(broker_.port()) +
                       ": TLS: " + file("unusable-ca.crt") + ": " + c.why + "\n"),
              std::string::npos)
        << log;
    // One at most: the test's own look whether the broker listens, if logged only now.
    EXPECT_LE(connections(), before + 1) << broker_.log();
    EXPECT_TRUE(metrics_have("tavrix_gateway_mqtt_connected 0"));
}

INSTANTIATE_TEST_SUITE_P(
    CaFiles, BrokerSecurityUnusableCaTest,
    ::testing::Values(UnusableCaCase{"missing", [](const std::string&) {}, "No such file or directory"},
                      UnusableCaCase{"fifo",
                                     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                                     "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerSecurityTest, TheOperatorsSetSwitchesAnOutputAndTheReadersDoesNot)
{
    secure_broker(false, false);
    write_config({{"alpha", sim_.port(), ""}}, "", gateway_mqtt("ca.crt", false, gateway_password));
    start_gateway();
    MqttProbe operator_probe(broker_.port(), {"tavrix/#"}, login("operator"));
    MqttProbe reader(broker_.port(), {"tavrix/#"}, login("reader"));
    // Published after the gateway's subscriptions, so the commands below are heard.
    ASSERT_TRUE(reader.wait_for("tavrix/alpha/output/0", "OFF")) << gateway_->log() << broker_.log();
    operator_probe.publish("tavrix/alpha/output/0/set", "ON");
    ASSERT_TRUE(reader.wait_for("tavrix/alpha/output/0", "ON"));
    EXPECT_EQ(device_outputs(sim_.port()), "output0=on output1=off\n");

    reader.publish("tavrix/alpha/output/0/set", "OFF");
    ASSERT_TRUE(eventually([&] { return broker_.log().find("Denied PUBLISH from") != std::string::npos; }))
        << broker_.log();
    // Two polls later the module still reports it on.
    const double polls = metric("tavrix_polls_total{module=\"alpha\"}");
    ASSERT_TRUE(metric_reaches("tavrix_polls_total{module=\"alpha\"}", polls + 2, 5s));
    EXPECT_EQ(reader.last("tavrix/alpha/output/0"), "ON");
    EXPECT_EQ(device_outputs(sim_.port()), "output0=on output1=off\n");
    EXPECT_TRUE(metrics_have("tavrix_commands_total{module=\"alpha\",result=\"ok\"} 1"));
    // The reader's was the only thing the rules stopped: the gateway's own
    // topics and discovery configs all passed.
    const std::string broker_log = broker_.log();
    ASSERT_EQ(occurrences(broker_log, "Denied"), 1u) << broker_log;
    const std::size_t denied = broker_log.find("Denied PUBLISH from");
    const std::string line = broker_log.substr(denied, broker_log.find('\n', denied) - denied);
    EXPECT_NE(line.find("'tavrix/alpha/output/0/set'"), std::string::npos) << line;
}

// One user per site: another site's gateway can neither claim nor empty this one's modules.
TEST_F(BrokerSecurityTest, AnotherSitesUserCannotClaimOrEmptyThisSitesModule)
{
    secure_broker(false, false);
    write_config({{"alpha", sim_.port(), ""}}, "", gateway_mqtt("ca.crt", false, gateway_password));
    start_gateway();
    {
        MqttProbe reader(broker_.port(), {"tavrix/#"}, login("reader"));
        ASSERT_TRUE(reader.wait_for("tavrix/alpha/output/0", "OFF")) << gateway_->log() << broker_.log();
        ASSERT_EQ(reader.last("tavrix/alpha/gateway"), "north");
    }
    MqttProbe south(broker_.port(), {}, login("south"));
    south.publish("tavrix/alpha/gateway", "south", true);
    south.publish("tavrix/alpha/output/0", "", true);
    ASSERT_TRUE(eventually([&] { return occurrences(broker_.log(), "Denied PUBLISH from") == 2; })) << broker_.log();
    MqttProbe later(broker_.port(), {"tavrix/alpha/#"}, login("reader"));
    EXPECT_TRUE(later.wait_for("tavrix/alpha/output/0", "OFF"));
    EXPECT_EQ(later.last("tavrix/alpha/gateway"), "north");
}

}  // namespace
