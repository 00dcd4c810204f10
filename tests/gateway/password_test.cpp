// The gateway's password files, read by one rule for every key that names
// one: a regular file, refused at once otherwise, and said with file:line
// as any other fault of the configuration.

#include "child_process.h"
#include "eventually.h"
#include "free_port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Gives each test a directory of its own for the configuration, the password file and the logs. A
// test writes the first two, runs the real program on them and compares its exit status and log.
class PasswordFileTest : public ::testing::Test {
protected:
    PasswordFileTest() : directory_((std::filesystem::temp_directory_path() / "tavrix-password-XXXXXX").string())
    {
        // mkdtemp replaces the XXXXXX in directory_ itself, so the paths built from it are right
        // only after this call.
        if (!::mkdtemp(directory_.data()))
            throw std::runtime_error("mkdtemp");
    }
    ~PasswordFileTest() override { std::filesystem::remove_all(directory_); }

    std::string config_path() const { return directory_ + "/gateway.toml"; }
    std::string password_path() const { return directory_ + "/module.password"; }

    void write_password(const std::string& bytes, mode_t mode) const
    {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its mode changes. The mode is set by chmod because the one a new file gets
        // depends on the umask.
        std::ofstream(password_path()) << bytes;
        ::chmod(password_path().c_str(), mode);
    }

    // `toml` with PATH standing for the password file.
    void write_config(std::string toml) const
    {
        // Replaces the first PATH only, and throws std::out_of_range when `toml` has none.
        toml.replace(toml.find("PATH"), 4, password_path());
        std::ofstream(config_path()) << toml;
    }

    struct Run {
        // Stays apart from every exit status, which is 0 to 255. run() also gives -1 for a program
        // ended by a signal.
        int status = -1;
        std::string log;  // without the time stamps of a log that is not a terminal
    };

    // The program's exit status and log; status -1 when it did not end in time.
    Run run(const std::vector<std::string>& words, const std::vector<std::string>& environment = {}) const
    {
        // A log file for each run, log-0, log-1 and so on, so that a test running two programs
        // doesn't mix their output.
        ChildProcess program(words, directory_ + "/log-" + std::to_string(runs_++), environment);
        const std::optional<int> status = program.wait(10s);
        Run run{status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, ""};
        std::istringstream lines(program.log());
        // Drops the first word of each line: "STAMP error: x" becomes "error: x". A line without a
        // space stays whole, as npos + 1 is 0.
        for (std::string line; std::getline(lines, line);)
            run.log += line.substr(line.find(' ') + 1) + '\n';
        return run;
    }

    std::string directory_;
    mutable int runs_ = 0;
};

const char* const module_with_password_file = "[[module]]\nname = \"a\"\nhost = \"127.0.0.1\"\npassword_file = \"PATH\"\n";

// One row: the configuration, what `make` puts at the password file's path, and the exit status
// and single log line expected of --check.
struct FileCase {
    const char* name;
    const char* toml;
    std::function<void(const std::string& path)> make;
    int status;
    std::string line;  // PATH: the password file, CONFIG: the configuration
};

// GoogleTest finds this by the type of its argument and shows the row's name in place of the raw
// bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class PasswordFileCheckTest : public PasswordFileTest, public ::testing::WithParamInterface<FileCase> {};

// A FIFO nobody writes to once held --check (and a reload, the whole
// gateway) for good: the check has to end, with the file named.
TEST_P(PasswordFileCheckTest, CheckEndsAtOnceNamingFileLineAndPasswordFile)
{
    const FileCase& c = GetParam();
    write_config(c.toml);
    c.make(password_path());
    const Run check = run({TAVRIX_GATEWAY_PATH, "--check", "-c", config_path()});
    ASSERT_NE(check.status, -1) << "--check did not end";
    EXPECT_EQ(check.status, c.status);
    // Each row has to contain CONFIG, while PATH may be absent: the message about invalid UTF-8
    // names only the configuration. The comparison takes in the whole log, so one additional line
    // fails the row too.
    std::string line = c.line;
    line.replace(line.find("CONFIG"), 6, config_path());
    if (const std::size_t at = line.find("PATH"); at != line.npos)
        line.replace(at, 4, password_path());
    EXPECT_EQ(check.log, line + "\n");
}

// A file that can't be used gives status 2; one readable by others is only warned about and gives
// 0. The device is reached through a symbolic link, so the kind reported is that of the link's
// target.
INSTANTIATE_TEST_SUITE_P(
    Rows, PasswordFileCheckTest,
    ::testing::Values(
        FileCase{"fifo", module_with_password_file, [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, 2,
                 "error: CONFIG:4: module[0].password_file: PATH: a FIFO, not a regular file"},
        FileCase{"fifo_for_the_broker", "[mqtt]\nusername = \"u\"\npassword_file = \"PATH\"\n",
                 [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, 2,
                 "error: CONFIG:3: mqtt.password_file: PATH: a FIFO, not a regular file"},
        FileCase{"directory", module_with_password_file,
                 [](const std::string& path) { std::filesystem::create_directory(path); }, 2,
                 "error: CONFIG:4: module[0].password_file: PATH: a directory, not a regular file"},
        FileCase{"device", module_with_password_file,
                 [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); }, 2,
                 "error: CONFIG:4: module[0].password_file: PATH: a character device, not a regular file"},
        FileCase{"readable_by_others", module_with_password_file,
                 [](const std::string& path) {
                     std::ofstream(path) << "secret\n";
                     ::chmod(path.c_str(), 0644);
                 },
                 0, "warning: CONFIG:4: module[0].password_file: PATH: readable by others (mode 0644)"},
        FileCase{"not_utf8", module_with_password_file,
                 [](const std::string& path) {
                     // C3 opens a two-byte character, but "(" (28) can't continue one. The break
                     // is therefore at the third byte, counted from 1.
                     std::ofstream(path) << "a\xC3(\n";
                     ::chmod(path.c_str(), 0600);
                 },
                 2, "error: CONFIG:4: module[0].password_file: the password is not valid UTF-8 (byte 3)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both programs name a break in a password by the same convention.
TEST_F(PasswordFileTest, TheGatewayAndTavrixCliNameTheSameByte)
{
    const std::string bytes = "a\xC3(";
    write_config(module_with_password_file);
    write_password(bytes + "\n", 0600);
    // Reads the number right after `before`: "(byte 3)" gives 3, as stol stops at the bracket.
    // Without the text it gives -1, which no byte number equals.
    const auto byte_named = [](const std::string& log, const std::string& before) -> long {
        const std::size_t at = log.find(before);
        return at == log.npos ? -1 : std::stol(log.substr(at + before.size()));
    };
    const Run gateway = run({TAVRIX_GATEWAY_PATH, "--check", "-c", config_path()});
    const Run cli = run({TAVRIX_CLI_PATH, "-p", std::to_string(free_port()), "127.0.0.1", "read", "inputs"},
                        {"TAVRIX_PASSWORD=" + bytes});
    EXPECT_EQ(gateway.status, 2) << gateway.log;
    EXPECT_EQ(cli.status, 2) << cli.log;
    EXPECT_EQ(byte_named(gateway.log, "not valid UTF-8 (byte "), 3) << gateway.log;
    EXPECT_EQ(byte_named(cli.log, "not UTF-8: byte "), 3) << cli.log;
}

// A reload that meets a FIFO keeps the gateway running as it was.
TEST_F(PasswordFileTest, AFifoAtAReloadKeepsTheRunningConfiguration)
{
    write_config(std::string(module_with_password_file) + "port = " + std::to_string(free_port()) + "\n");
    write_password("secret\n", 0600);
    ChildProcess gateway({TAVRIX_GATEWAY_PATH, "-c", config_path()}, directory_ + "/log");
    // SIGHUP ends a process that has not set a handler for it, so the signal waits until the
    // gateway says it has started.
    ASSERT_TRUE(eventually([&] { return gateway.log().find("started with 1 modules") != std::string::npos; }, 10s))
        << gateway.log();
    // mkfifo fails on a path that exists, so the regular file has to go first.
    std::filesystem::remove(password_path());
    ASSERT_EQ(::mkfifo(password_path().c_str(), 0600), 0);
    gateway.signal(SIGHUP);
    const std::string said = config_path() + ":4: module[0].password_file: " + password_path() +
                             ": a FIFO, not a regular file; the running configuration stays";
    EXPECT_TRUE(eventually([&] { return gateway.log().find(said) != std::string::npos; }, 10s)) << gateway.log();
    // A clean exit with status 0 on SIGTERM shows that the gateway was still running after the
    // refused reload.
    gateway.signal(SIGTERM);
    const std::optional<int> status = gateway.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the gateway did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << gateway.log();
}

// The configuration itself goes by the same rule.
TEST_F(PasswordFileTest, AConfigurationThatIsAFifoIsRefusedAtOnce)
{
    // Made directly and not by write_config, whose open for writing would block on a FIFO without
    // a reader. With no line to point to, the message has "(file)" where a key would stand.
    ASSERT_EQ(::mkfifo(config_path().c_str(), 0600), 0);
    const Run check = run({TAVRIX_GATEWAY_PATH, "--check", "-c", config_path()});
    ASSERT_NE(check.status, -1) << "--check did not end";
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.log, "error: " + config_path() + ": (file): a FIFO, not a regular file\n");
}

}  // namespace
