// The Qt-free programs' --help and --version go out in one write, so that a
// reader that stops at the first line (grep -q under pipefail) never ends
// them by SIGPIPE; an output that cannot be written is an error that says so.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct OutputCase {
    const char* name;
    const char* program;
    const char* option;
    std::string text_starts;
    int failed_write_status;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

struct Finished {
    int status = -1;
    std::vector<std::string> writes;  // standard output, one element per write
    std::string err;
};

// Runs the program with a packet socket as standard output, which keeps each
// write a packet of its own; or with `output` there instead when it is given.
Finished run(const OutputCase& c, const char* output = nullptr)
{
    int packets[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        ::dup2(output ? ::open(output, O_WRONLY) : packets[1], 1);
        ::dup2(err[1], 2);
        const char* argv[] = {c.program, c.option, nullptr};
        ::execv(c.program, const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(packets[1]);
    ::close(err[1]);
    Finished run;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = ::recv(packets[0], buffer.data(), buffer.size(), 0)) > 0;)
        run.writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buffer.data(), buffer.size())) > 0;)
        run.err.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(packets[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class ProgramOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ProgramOutputTest, GoesOutInOneWrite)
{
    const OutputCase& c = GetParam();
    const Finished finished = run(c);
    EXPECT_EQ(finished.status, 0) << finished.err;
    ASSERT_EQ(finished.writes.size(), 1u);
    EXPECT_EQ(finished.writes[0].rfind(c.text_starts, 0), 0u) << finished.writes[0];
    EXPECT_EQ(finished.writes[0].back(), '\n');
}

TEST_P(ProgramOutputTest, ThatCannotBeWrittenEndsInOneLineAndAFailedStatus)
{
    const OutputCase& c = GetParam();
    const Finished finished = run(c, "/dev/full");
    EXPECT_EQ(finished.status, c.failed_write_status);
    EXPECT_NE(finished.err.find("cannot write the output: No space left on device\n"), std::string::npos)
        << finished.err;
    EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << finished.err;
}

INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, ProgramOutputTest,
    ::testing::Values(OutputCase{"cli_help", TAVRIX_CLI_PATH, "--help", "Usage: tavrix-cli ", 4},
                      OutputCase{"cli_version", TAVRIX_CLI_PATH, "--version", "tavrix-cli ", 4},
                      OutputCase{"device_sim_help", TAVRIX_DEVICE_SIM_PATH, "--help", "Usage: tavrix-device-sim ", 1},
                      OutputCase{"device_sim_version", TAVRIX_DEVICE_SIM_PATH, "--version", "tavrix-device-sim ", 1},
                      OutputCase{"gateway_help", TAVRIX_GATEWAY_PATH, "--help", "Usage: tavrix-gateway ", 1},
                      OutputCase{"gateway_version", TAVRIX_GATEWAY_PATH, "--version", "tavrix-gateway ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
