/*
 * Runs the real gateway program with --check on small configuration files and compares its exit
 * status and log with what a user should see. Each of these tests writes into a directory under
 * the system's temporary one, named after the process id, waits up to ten seconds for the program
 * to end, reads its log and removes the directory. One test calls default_gateway_name directly
 * instead, and the last one makes the program believe that its log goes to the systemd journal.
 */
#include "child_process.h"

#include "gateway/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

struct BadFile {
    const char* name;
    const char* text;
    const char* message;  // after "FILE:"
};

const char* const module = "[[module]]\nname = \"pump\"\nhost = \"127.0.0.1\"\n";

class ConfigErrorTest : public ::testing::TestWithParam<BadFile> {};

// One line naming the file, the line and the key, and status 2.
TEST_P(ConfigErrorTest, IsOneLineWithFileLineAndKeyAndStatus2)
{
    // The process id keeps test processes that run at the same time out of each other's files.
    // Rows run within one process share the path, one after the other.
    const std::string directory = std::filesystem::temp_directory_path() / ("tavrix-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string path = directory + "/gateway.toml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the gateway starts.
    std::ofstream(path) << GetParam().text;
    {
        // The inner block ends the ChildProcess before its directory, which holds the log, is
        // removed.
        ChildProcess gateway({TAVRIX_GATEWAY_PATH, "--check", "-c", path}, directory + "/log");
        const std::optional<int> status = gateway.wait(10s);
        ASSERT_TRUE(status.has_value());
        // WEXITSTATUS means something only for a process that exited by itself; one killed by a
        // signal has to fail here.
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        std::string log = gateway.log();
        const std::size_t at = log.find(' ');  // after the time stamp of a log that is not a terminal
        // Cuts up to the first space, where the time stamp ends. With no space at all, npos + 1
        // wraps to 0 and the whole log is kept for the comparison to show.
        log = log.substr(at + 1);
        // Compares the entire rest of the log, so a second message or a missing newline fails the
        // row too.
        EXPECT_EQ(log, "error: " + path + ":" + GetParam().message + "\n");
    }
    std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigErrorTest,
    ::testing::Values(
        BadFile{"syntax", "[mqtt]\nport = = 1\n", "2: (syntax): Error while parsing value: could not determine value type"},
        BadFile{"unknown_key", "[mqtt]\nhots = \"x\"\n", "2: mqtt.hots: unknown key"},
        BadFile{"interval_too_short", "[[module]]\nname = \"a\"\nhost = \"h\"\ninterval_ms = 10\n",
                "4: module[0].interval_ms: must be from 50 to 86400000"},
        BadFile{"timeout_too_short", "[[module]]\nname = \"a\"\nhost = \"h\"\ntimeout_ms = 49\n",
                "4: module[0].timeout_ms: must be from 50 to 86400000"},
        BadFile{"port_not_a_number", "[[module]]\nname = \"a\"\nhost = \"h\"\nport = \"x\"\n",
                "4: module[0].port: must be a whole number"},
        BadFile{"two_modules_of_one_name",
                "[[module]]\nname = \"a\"\nhost = \"h\"\n[[module]]\nname = \"a\"\nhost = \"i\"\n",
                "5: module[1].name: a second module named \"a\""},
        BadFile{"prefix_with_plus", "[mqtt]\nprefix = \"a/+\"\n", "2: mqtt.prefix: must not hold '+' or '#'"},
        BadFile{"prefix_with_hash", "[mqtt]\nprefix = \"#\"\n", "2: mqtt.prefix: must not hold '+' or '#'"},
        // What the broker refuses in every topic: named, never shown, so the message stays one line.
        BadFile{"prefix_with_tab", "[mqtt]\nprefix = 'a\tb'\n", "2: mqtt.prefix: must not hold U+0009, a control character"},
        BadFile{"prefix_with_nul", "[mqtt]\nprefix = \"a\\u0000\"\n",
                "2: mqtt.prefix: must not hold U+0000, a control character"},
        BadFile{"prefix_with_delete", "[mqtt]\nprefix = \"a\\u007F\"\n",
                "2: mqtt.prefix: must not hold U+007F, a control character"},
        BadFile{"prefix_with_c1_control", "[mqtt]\nprefix = \"a\xC2\x85\"\n",
                "2: mqtt.prefix: must not hold U+0085, a control character"},
        BadFile{"prefix_with_noncharacter", "[mqtt]\nprefix = \"a\\uFDD0\"\n",
                "2: mqtt.prefix: must not hold U+FDD0, a noncharacter"},
        BadFile{"prefix_with_plane_end", "[mqtt]\nprefix = \"a\\U0001FFFF\"\n",
                "2: mqtt.prefix: must not hold U+1FFFF, a noncharacter"},
        BadFile{"discovery_prefix_with_newline", "[mqtt]\nprefix = \"t\"\ndiscovery_prefix = \"ha\\n\"\n",
                "3: mqtt.discovery_prefix: must not hold U+000A, a control character"},
        BadFile{"prefix_not_utf8", "[mqtt]\nprefix = \"a\xFF\"\n",
                "2: (syntax): Encountered invalid utf-8 sequence"},
        BadFile{"name_gateway", "[[module]]\nname = \"gateway\"\nhost = \"h\"\n",
                "2: module[0].name: \"gateway\" is the gateway's own name"},
        BadFile{"name_with_slash", "[[module]]\nname = \"a/b\"\nhost = \"h\"\n",
                "2: module[0].name: letters, digits, '-' and '_' only, 1 to 64 of them"},
        BadFile{"name_with_tab", "[[module]]\nname = \"a\\tb\"\nhost = \"h\"\n",
                "2: module[0].name: letters, digits, '-' and '_' only, 1 to 64 of them"},
        BadFile{"name_with_c1_control", "[[module]]\nname = \"a\xC2\x85\"\nhost = \"h\"\n",
                "2: module[0].name: letters, digits, '-' and '_' only, 1 to 64 of them"},
        BadFile{"unreadable_password_file",
                "[[module]]\nname = \"a\"\nhost = \"h\"\npassword_file = \"/nonexistent/pw\"\n",
                "4: module[0].password_file: /nonexistent/pw: No such file or directory"},
        BadFile{"unset_password_variable",
                "[[module]]\nname = \"a\"\nhost = \"h\"\npassword_env = \"TAVRIX_TEST_NO_SUCH_VARIABLE\"\n",
                "4: module[0].password_env: the environment variable TAVRIX_TEST_NO_SUCH_VARIABLE is not set"},
        BadFile{"gateway_name_with_space", "[gateway]\nname = \"north site\"\n",
                "2: gateway.name: letters, digits, '-' and '_' only, 1 to 64 of them"},
        BadFile{"gateway_unknown_key", "[gateway]\nnmae = \"north\"\n", "2: gateway.nmae: unknown key"},
        BadFile{"listen_without_port", "[prometheus]\nlisten = \"127.0.0.1\"\n",
                "2: prometheus.listen: must be ADDRESS:PORT"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(ConfigTest, AGatewayIsNamedAfterItsHostUnlessItsFileNamesIt)
{
    struct Case {
        const char* host;
        const char* name;
    };
    // The name is the host's up to the first dot, in lower case. Each byte that a name may not
    // hold becomes a '-', so the two bytes of the "ü" give two. When nothing stands before the
    // dot, or the host is empty, the name is "gateway".
    for (const Case& c : {Case{"Pump-House.plant.example", "pump-house"}, Case{"north_1", "north_1"},
                          Case{"h\xC3\xBCtte", "h--tte"}, Case{"", "gateway"}, Case{".local", "gateway"}})
        EXPECT_EQ(tavrix::gateway::default_gateway_name(c.host), c.name) << c.host;
}

TEST(ConfigTest, TheExampleConfigurationIsUsable)
{
    const std::string directory = std::filesystem::temp_directory_path() / ("tavrix-example-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    ChildProcess gateway({TAVRIX_GATEWAY_PATH, "--check", "-c", TAVRIX_EXAMPLE_CONFIG}, directory + "/log");
    const std::optional<int> status = gateway.wait(10s);
    ASSERT_TRUE(status.has_value());
    // The raw wait status is 0 only for a normal exit with code 0, so this needs no WIFEXITED
    // first.
    EXPECT_EQ(*status, 0) << gateway.log();
    std::filesystem::remove_all(directory);
}

// Home Assistant makes one entity id of names that differ only in case, '-'
// and '_', and tells them apart with "_2": --check names both lines.
TEST(ConfigTest, CheckWarnsOfModulesThatGiveOneEntityIdNamingBothLines)
{
    const std::string directory = std::filesystem::temp_directory_path() / ("tavrix-entity-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/gateway.toml") << "[mqtt]\nhost = \"127.0.0.1\"\n"                        // lines 1-2
                                               << "\n[[module]]\nname = \"tank-1\"\nhost = \"a\"\n"  // name: line 5
                                               << "\n[[module]]\nname = \"tank_1\"\nhost = \"b\"\n"  // line 9
                                               << "\n[[module]]\nname = \"Tank-1\"\nhost = \"c\"\n"  // line 13
                                               << "\n[[module]]\nname = \"tank-10\"\nhost = \"d\"\n";
    ChildProcess gateway({TAVRIX_GATEWAY_PATH, "--check", "-c", directory + "/gateway.toml"}, directory + "/log");
    const std::optional<int> status = gateway.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << "usable: Home Assistant tells them apart itself";
    const std::string log = gateway.log();
    // The second text stops before the entity id, so for the third module only the line, key and
    // names are checked.
    for (const std::string line :
         {"gateway.toml:9: module[1].name: \"tank_1\" gives the same Home Assistant entity ids as \"tank-1\" (line 5): "
          "switch.tavrix_tank_1_output_0",
          "gateway.toml:13: module[2].name: \"Tank-1\" gives the same Home Assistant entity ids as \"tank-1\" (line 5)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // "tank-10" begins with "tank-1" but gives a different id, so a comparison by prefix would
    // wrongly name it.
    EXPECT_EQ(log.find("tank-10"), std::string::npos) << log;
    std::filesystem::remove_all(directory);
}

}  // namespace

namespace {

// To the journal, a line starts with its priority and carries no time.
TEST(LogTest, ToTheJournalALineStartsWithItsPriority)
{
    const std::string directory = std::filesystem::temp_directory_path() / ("tavrix-journal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string path = directory + "/gateway.toml";
    std::ofstream(path) << "[mqtt]\nport = 0\n";
    const std::string log = directory + "/log";
    // The file has to exist before the program starts, because its device and inode numbers go
    // into the program's environment. This holds only as long as ChildProcess opens this same file
    // for the log and does not replace it.
    std::ofstream(log).close();
    struct stat status {};
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    {
        // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected to the
        // journal, and a program compares them with those of its own output. Giving the log file's
        // numbers makes the two agree without a journal.
        ChildProcess gateway({TAVRIX_GATEWAY_PATH, "--check", "-c", path}, log,
                             {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)});
        ASSERT_TRUE(gateway.wait(10s).has_value());
        // In the journal's prefix 3 is the priority for errors; it stands in place of both the
        // time stamp and the word "error: " that the other tests see.
        EXPECT_EQ(gateway.log(), "<3>" + path + ":2: mqtt.port: must be from 1 to 65535\n");
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
