// tavrix-device-sim's command line: each mistake ends the program before it
// listens, with one line that names the argument and says why, a hint, and
// status 2.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    // When null, run_simulator removes the variable, so a value in the tester's own environment
    // cannot change the outcome.
    const char* password_variable;  // TAVRIX_PASSWORD, unless null
    std::string first_line_starts;
    std::string reason;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

struct Finished {
    // Stays -1 when no pipe could be made, which no exit status equals, so the test fails.
    int status = -1;
    std::string err;
};

Finished run_simulator(const ArgumentCase& c)
{
    int err[2];
    // Both ends close by themselves on exec, but the copy that dup2 puts at 2 does not inherit the
    // flag and remains the program's standard error.
    if (::pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0), ::dup2(null, 1), ::dup2(err[1], 2);
        if (c.password_variable)
            ::setenv("TAVRIX_PASSWORD", c.password_variable, 1);
        else
            ::unsetenv("TAVRIX_PASSWORD");
        std::vector<std::string> words{TAVRIX_DEVICE_SIM_PATH};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        // The pointers lead into the strings of words, so words must not change between here and
        // execv.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(TAVRIX_DEVICE_SIM_PATH, argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    Finished run;
    char buffer[4096];
    // Reads to the end before waiting for the child, which could otherwise block on a full pipe.
    // The end comes only because the parent has closed its own writing end.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        run.err.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal becomes 128 plus its number, as in a shell: signal 6 gives 134. A failed
    // execv gives 127, so neither passes for the expected 2.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class SimulatorArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SimulatorArgumentTest, EndsWithOneLineNamingItAHintAndStatusTwo)
{
    const ArgumentCase& c = GetParam();
    const Finished run = run_simulator(c);
    EXPECT_EQ(run.status, 2) << run.err;
    const std::string expected_start = "tavrix-device-sim: " + c.first_line_starts;
    // rfind with position 0 tries only the start of the text, so it yields 0 for a match and npos
    // otherwise.
    EXPECT_EQ(run.err.rfind(expected_start, 0), 0u) << run.err;
    const std::size_t line_end = run.err.find('\n');
    EXPECT_NE(run.err.substr(0, line_end).find(c.reason), std::string::npos) << run.err;
    // The hint must be all that follows the first line; a second message would fail here. With no
    // line break at all, npos + 1 wraps to 0 and the whole output is compared.
    EXPECT_EQ(run.err.substr(line_end + 1), "(tavrix-device-sim --help tells more)\n");
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, SimulatorArgumentTest,
    ::testing::Values(
        ArgumentCase{"port_without_value", {"--port"}, nullptr, "--port:", "a value is wanted"},
        ArgumentCase{"port_too_large", {"--port", "65536"}, nullptr, "--port:", "from 0 to 65535"},
        ArgumentCase{"port_not_a_number", {"--port=4x"}, nullptr, "--port:", "not '4x'"},
        ArgumentCase{"bind_ipv6", {"--bind", "::1"}, nullptr, "--bind:", "an IPv4 address"},
        ArgumentCase{"bind_name", {"--bind", "localhost"}, nullptr, "--bind:", "an IPv4 address"},
        ArgumentCase{"no_clients", {"--max-clients", "0"}, nullptr, "--max-clients:", "from 1 to 100000"},
        ArgumentCase{"idle_timeout_negative", {"--idle-timeout", "-1"}, nullptr, "--idle-timeout:", "from 0"},
        ArgumentCase{"unknown_option", {"--colour"}, nullptr, "--colour:", "no such option"},
        ArgumentCase{"stray_word", {"now"}, nullptr, "now:", "unexpected argument"},
        ArgumentCase{"missing_password_file", {"--password-file", "/nonexistent/pw"}, nullptr, "--password-file:",
                     "cannot read a password"},
        ArgumentCase{"password_not_ascii", {"--password", "gr\xC3\xBCn\xE2\x82\xAC"}, nullptr, "--password:",
                     "no client can send (only ASCII can be sent): '\xC3\xBC', '\xE2\x82\xAC'"},
        ArgumentCase{"password_variable_not_ascii", {}, "\xFF", "TAVRIX_PASSWORD:", "byte 0xFF"},
        ArgumentCase{"password_and_file", {"--password", "a", "--password-file", "/proc/version"}, nullptr,
                     "--password:", "not together with --password-file"},
        ArgumentCase{"password_and_variable", {"--password", "a"}, "b", "--password:",
                     "not together with TAVRIX_PASSWORD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
