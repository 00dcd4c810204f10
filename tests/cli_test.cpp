// tavrix-cli as a script uses it: the real program against the simulated
// device on loopback, its output read back as data.

#include "eventually.h"
#include "loopback.h"
#include "process_stats.h"
#include "protocol/encoding.h"
#include "protocol/request.h"
#include "simulator_process.h"
#include "socket_table.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <string_view>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
    double seconds = 0;
    std::chrono::steady_clock::time_point ended;
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The program while it runs, as the code beside it sees it: its process id
// (which it converts to, for what needs no more) and what it has written so
// far, with waits on that.
class Running {
public:
    explicit Running(pid_t pid) : pid_(pid) {}
    operator pid_t() const { return pid_; }

    // Each wait gives up after 10 s. Until what it has written to standard
    // output satisfies `holds`:
    bool wait_for_output(const std::function<bool(const std::string&)>& holds) const
    {
        return wait([&] { return holds(out_); });
    }
    // Until standard output holds `text` `times` times.
    bool wait_for_text(const std::string& text, std::size_t times = 1) const
    {
        return wait_for_output([&](const std::string& out) { return occurrences(out, text) >= times; });
    }
    bool wait_for_lines(std::size_t count) const { return wait_for_text("\n", count); }
    bool wait_for_error(const std::string& text) const
    {
        return wait([&] { return err_.find(text) != std::string::npos; });
    }

    void append(bool error, std::string_view bytes)
    {
        {
            const std::lock_guard lock(mutex_);
            (error ? err_ : out_).append(bytes);
        }
        changed_.notify_all();
    }

private:
    template <typename Condition>
    bool wait(Condition condition) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, condition);
    }

    pid_t pid_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_, err_;
};

// In a forked child: becomes tavrix-cli with `arguments`.
[[noreturn]] void exec_cli(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv{const_cast<char*>(TAVRIX_CLI_PATH)};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVRIX_CLI_PATH, argv.data());
    ::_exit(127);
}

// Runs tavrix-cli with `arguments`, the environment variable
// TAVRIX_PASSWORD set to `password` (unless null) and `input` on standard
// input; `during` runs (given the running program) while it does.
// With `hold_input`, standard input stays open, and empty, until it ends;
// `output_file`, when given, takes the place of standard output; with
// `ignore_sigint` the program starts with SIGINT ignored, as a background job;
// `in_child` runs in the child just before the program starts.
Outcome run_cli(const std::vector<std::string>& arguments, const char* password = nullptr,
                const std::string& input = "", const std::function<void(const Running&)>& during = nullptr,
                bool hold_input = false, const char* output_file = nullptr, bool ignore_sigint = false,
                const std::function<void()>& in_child = nullptr)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);  // as a ChildProcess, so that a stop of the test's lasts
        ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
        if (output_file)
            ::dup2(::open(output_file, O_WRONLY | O_CLOEXEC), 1);
        if (ignore_sigint)
            ::signal(SIGINT, SIG_IGN);
        if (password)
            ::setenv("TAVRIX_PASSWORD", password, 1);
        else
            ::unsetenv("TAVRIX_PASSWORD");
        if (in_child)
            in_child();
        exec_cli(arguments);
    }
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    if (!hold_input)
        ::close(in[1]);
    Running running(child);
    std::thread side;
    if (during)
        side = std::thread(during, std::cref(running));
    Outcome outcome;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        ::poll(fds, 2, 10000);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
                running.append(i == 1, std::string_view(buffer, static_cast<std::size_t>(n)));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.ended = std::chrono::steady_clock::now();
    if (hold_input)
        ::close(in[1]);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (side.joinable())
        side.join();
    return outcome;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// One record as field name -> value text: "1"/"0" or the counter text for
// CSV; "true"/"false"/"null" or the string's contents for JSONL.
using Fields = std::map<std::string, std::string>;

std::vector<Fields> read_csv(const std::string& text)
{
    const auto lines = lines_of(text);
    std::vector<Fields> records;
    if (lines.empty())
        return records;
    auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        std::stringstream stream(line);
        for (std::string cell; std::getline(stream, cell, ',');)
            cells.push_back(cell);
        if (!line.empty() && line.back() == ',')
            cells.emplace_back();
        return cells;
    };
    const auto header = split(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto cells = split(lines[i]);
        Fields record;
        for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c)
            record[header[c]] = cells[c];
        if (cells.size() != header.size())
            record["malformed"] = lines[i];
        records.push_back(record);
    }
    return records;
}

// The records that carry values: without those of events (a loss, a return).
std::vector<Fields> data_records(const std::vector<Fields>& records)
{
    std::vector<Fields> data;
    for (const Fields& record : records) {
        if (!record.contains("event") || record.at("event").empty())
            data.push_back(record);
    }
    return data;
}

// The polls' own records: no late answers.
std::vector<Fields> own_records(const std::vector<Fields>& records)
{
    std::vector<Fields> own;
    for (const Fields& record : records) {
        if (!record.contains("late") || record.at("late").empty())
            own.push_back(record);
    }
    return own;
}

std::vector<Fields> read_jsonl(const std::string& text)
{
    std::vector<Fields> records;
    for (const std::string& line : lines_of(text)) {
        Fields record;
        if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
            record["malformed"] = line;
            records.push_back(record);
            continue;
        }
        // Flat objects of strings, booleans and null: key, colon, value, comma.
        std::size_t at = 1;
        while (at < line.size() - 1) {
            const std::size_t key_end = line.find('"', at + 1);
            const std::string key = line.substr(at + 1, key_end - at - 1);
            at = key_end + 2;  // past the quote and the colon
            std::string value;
            if (line[at] == '"') {
                const std::size_t end = line.find('"', at + 1);
                value = line.substr(at + 1, end - at - 1);
                at = end + 1;
            } else {
                const std::size_t end = line.find_first_of(",}", at);
                value = line.substr(at, end - at);
                at = end;
            }
            record[key] = value;
            if (line[at] == ',')
                ++at;
        }
        records.push_back(record);
    }
    return records;
}

// A record's time, "2026-12-15T17:10:43.123Z", as a point in time.
std::chrono::system_clock::time_point parse_time(const std::string& text)
{
    std::tm parts{};
    int ms = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                &parts.tm_min, &parts.tm_sec, &ms);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&parts)) + std::chrono::milliseconds(ms);
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { device.start(); }

    std::vector<std::string> args(std::vector<std::string> words) const
    {
        words.insert(words.begin(), {"127.0.0.1", "--port", std::to_string(device.port())});
        return words;
    }

    testing_support::TestDevice device{{"127.0.0.1", 0, "secret", 0}};
};

struct CommandCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> fields;  // in column order
    // How the device takes a switch or a clear: the program's verdict comes
    // from its reads either way.
    tavrix::device::Handling commands = tavrix::device::Handling::answered;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CliCommandTest : public CliTest,
                       public ::testing::WithParamInterface<std::tuple<CommandCase, std::string>> {};

TEST_P(CliCommandTest, PrintsWhatTheDeviceHoldsAfterwards)
{
    const auto& [c, format] = GetParam();
    // A known state to read: input 0 went on twice, input 1 once; output 1 on.
    auto& state = device.state();
    state.set_input(0, true), state.set_input(0, false), state.set_input(0, true), state.set_input(1, true);
    state.apply(tavrix::Request::output_switch(1, true));
    device.set_commands(c.commands);

    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--format", format});
    const Outcome outcome = run_cli(args(words), "secret");
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // What the device holds now, as the program should print it.
    Fields expected;
    auto flag = [&](bool on) { return format == "csv" ? (on ? "1" : "0") : format == "jsonl" ? (on ? "true" : "false") : (on ? "on" : "off"); };
    for (int i = 0; i < 2; ++i) {
        expected["output" + std::to_string(i)] = flag(state.output(i));
        expected["input" + std::to_string(i)] = flag(state.input(i));
        expected["counter" + std::to_string(i)] = std::to_string(state.counter(i));
    }
    Fields got;
    if (format == "csv" || format == "jsonl") {
        const auto records = format == "csv" ? read_csv(outcome.out) : read_jsonl(outcome.out);
        ASSERT_EQ(records.size(), 1u) << outcome.out;
        got = records[0];
        ASSERT_EQ(got.count("time"), 1u) << outcome.out;
        EXPECT_TRUE(got["time"].ends_with("Z")) << got["time"];
        got.erase("time");
        std::string header = "time";
        for (const std::string& field : c.fields)
            header += "," + field;
        if (format == "csv") {
            EXPECT_EQ(lines_of(outcome.out)[0], header);
        }
    } else {
        ASSERT_EQ(lines_of(outcome.out).size(), 1u) << outcome.out;
        std::istringstream line(outcome.out);
        std::string time;
        line >> time;
        EXPECT_TRUE(time.ends_with("Z") && time.find('T') == 10) << time;
        for (std::string pair; line >> pair;)
            got[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    Fields wanted;
    for (const std::string& field : c.fields)
        wanted[field] = expected[field];
    EXPECT_EQ(got, wanted) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliCommandTest,
    ::testing::Combine(
        ::testing::Values(
            CommandCase{"read_outputs", {"read", "outputs"}, {"output0", "output1"}},
            CommandCase{"read_inputs", {"read", "inputs"}, {"input0", "input1"}},
            CommandCase{"read_counter0", {"read", "counter", "0"}, {"counter0"}},
            CommandCase{"read_counter1", {"read", "counter", "1"}, {"counter1"}},
            CommandCase{"read_counters", {"read", "counters"}, {"counter0", "counter1"}},
            CommandCase{"set_output0_on", {"set", "output", "0", "on"}, {"output0", "output1"}},
            CommandCase{"set_output1_off", {"set", "output", "1", "off"}, {"output0", "output1"}},
            CommandCase{"clear_counter0", {"clear", "counter", "0"}, {"counter0"}},
            CommandCase{"clear_counter1", {"clear", "counter", "1"}, {"counter1"}},
            CommandCase{"clear_counters", {"clear", "counters"}, {"counter0", "counter1"}},
            CommandCase{"set_output0_on_unanswered", {"set", "output", "0", "on"}, {"output0", "output1"},
                        tavrix::device::Handling::unanswered},
            CommandCase{"set_output1_off_unanswered", {"set", "output", "1", "off"}, {"output0", "output1"},
                        tavrix::device::Handling::unanswered},
            CommandCase{"clear_counter0_unanswered", {"clear", "counter", "0"}, {"counter0"},
                        tavrix::device::Handling::unanswered},
            CommandCase{"clear_counters_unanswered", {"clear", "counters"}, {"counter0", "counter1"},
                        tavrix::device::Handling::unanswered}),
        ::testing::Values("text", "csv", "jsonl")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

// A text record without its time (the first word).
std::string without_time(const std::string& text)
{
    return text.substr(std::min(text.find(' ') + 1, text.size()));
}

TEST_F(CliTest, SetThenReadAgreeAndClearResets)
{
    ASSERT_EQ(run_cli(args({"set", "output", "0", "on"}), "secret").status, 0);
    EXPECT_EQ(without_time(run_cli(args({"read", "outputs"}), "secret").out), "output0=on output1=off\n");
    device.state().set_input(1, true);
    EXPECT_EQ(without_time(run_cli(args({"read", "counter", "1"}), "secret").out), "counter1=1\n");
    EXPECT_EQ(without_time(run_cli(args({"clear", "counters"}), "secret").out), "counter0=0 counter1=0\n");
    EXPECT_EQ(device.state().counter(1), 0u);
}

struct FormCase {
    const char* name;
    std::vector<std::string> words;
    std::string raw_answer;  // sent by the device in place of its own answer; empty: its own
    std::string expected;    // the output after the time (text) or as a whole line with %t for the time
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class CliFormTest : public CliTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(CliFormTest, PrintsTheRecordInItsForm)
{
    const FormCase& c = GetParam();
    device.state().set_input(1, true);
    device.state().apply(tavrix::Request::output_switch(0, true));
    std::function<void(pid_t)> answer_raw;
    if (!c.raw_answer.empty()) {
        device.set_answering(false);
        answer_raw = [&](pid_t) {
            if (device.wait_for_received(0, 1, 5s))
                device.send(c.raw_answer);
        };
    }
    const Outcome outcome = run_cli(args(c.words), "secret", "", answer_raw);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto lines = lines_of(outcome.out);
    ASSERT_FALSE(lines.empty());
    std::string last = lines.back();
    const std::size_t time = last.find("20");
    ASSERT_NE(time, std::string::npos) << last;
    last.replace(time, 24, "%t");
    std::string all = outcome.out;
    if (const auto at = all.find(lines.back()); at != std::string::npos)
        all.replace(at, lines.back().size(), last);
    EXPECT_EQ(all, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CliFormTest,
    ::testing::Values(
        FormCase{"read_output_0", {"read", "output", "0"}, "", "%t output0=on\n"},
        FormCase{"read_input_1_csv", {"read", "input", "1", "-f", "csv"}, "", "time,input1\n%t,1\n"},
        FormCase{"csv_without_header", {"read", "inputs", "-f", "csv", "--no-header"}, "", "%t,0,1\n"},
        FormCase{"jsonl_counters_are_numbers", {"read", "counters", "-f", "jsonl"}, "",
                 "{\"time\":\"%t\",\"counter0\":0,\"counter1\":1}\n"},
        FormCase{"jsonl_other_counter_texts_are_strings", {"read", "counters", "-f", "jsonl"},
                 std::string("counter;12 a;-3\0", 16), "{\"time\":\"%t\",\"counter0\":\"12 a\",\"counter1\":\"-3\"}\n"},
        FormCase{"text_escapes_control_characters", {"read", "counter", "0"}, std::string("counter0;1\r\n2\x01\\\0", 16),
                 "%t counter0=1\\r\\n2\\x01\\\\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, ThePasswordComesFromStandardInputWhenAskedAndIsNeverShown)
{
    const Outcome outcome = run_cli(args({"--password-stdin", "read", "inputs", "-f", "jsonl"}), "wrong", "secret\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.find("secret"), std::string::npos);
    EXPECT_EQ(outcome.err.find("secret"), std::string::npos);
}

// Passwords that are not UTF-8, from each source: the program says where,
// exits 2 and puts nothing on the wire (no '&', no NUL, no byte at all).
struct BadPasswordCase {
    const char* name;
    std::string bytes;
    int position;  // of the first byte that cannot stand where it does, from 1
};

void PrintTo(const BadPasswordCase& c, std::ostream* os) { *os << c.name; }

class CliBadPasswordTest : public CliTest,
                           public ::testing::WithParamInterface<std::tuple<BadPasswordCase, std::string>> {};

TEST_P(CliBadPasswordTest, IsRefusedNamingThePositionAndNothingIsSent)
{
    const auto& [c, source] = GetParam();
    const bool from_stdin = source == "standard_input";
    std::vector<std::string> words{"read", "inputs"};
    if (from_stdin)
        words.push_back("--password-stdin");
    const Outcome outcome =
        run_cli(args(words), from_stdin ? "secret" : c.bytes.c_str(), from_stdin ? c.bytes + "\n" : "");
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string(from_stdin ? "standard input" : "TAVRIX_PASSWORD") +
                               " is not UTF-8: byte " + std::to_string(c.position) + " "),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find(c.bytes), std::string::npos) << "the password is never shown";
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(device.connections(), 0u) << "nothing reached the device";
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, CliBadPasswordTest,
    ::testing::Combine(
        ::testing::Values(BadPasswordCase{"lead_then_ascii", "a\xC3(", 3},
                          BadPasswordCase{"overlong_ampersand", "a\xC0\xA6" "b", 2},
                          BadPasswordCase{"overlong_nul", "a\xC0\x80" "c", 2},
                          BadPasswordCase{"three_byte_overlong_ampersand", "\xE0\x80\xA6", 2},
                          BadPasswordCase{"surrogate", "ab\xED\xA0\x80" "d", 4},
                          BadPasswordCase{"lone_continuation_byte", "ab\x80", 3},
                          BadPasswordCase{"past_u10ffff", "\xF4\x90\x80\x80", 2},
                          BadPasswordCase{"no_lead_byte_at_all", "\xF8\x88\x80\x80\x80", 1},
                          BadPasswordCase{"cut_off_at_the_end", "ab\xE2\x82", 4},
                          BadPasswordCase{"mixed", "a\xC0\xA6" "b\xC0\x80" "c\xED\xA0\x80" "d", 2}),
        ::testing::Values("environment", "standard_input")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

TEST_F(CliTest, ValidUtf8PasswordsGoOutAsTheWindowSendsThem)
{
    device.set_answering(false);
    const Outcome outcome = run_cli(args({"read", "inputs", "-t", "300"}), "p\xC3\xA4" "\xF0\x9F\x94\x91");
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    ASSERT_GE(device.connections(), 1u);
    EXPECT_EQ(device.received(0), tavrix::encode_ascii(tavrix::build_request(tavrix::Request::input_read(),
                                                                             u"p\u00e4\U0001F511")));
}

std::string wire(const std::vector<tavrix::Request>& requests)
{
    std::string bytes;
    for (const tavrix::Request& request : requests)
        bytes += tavrix::encode_ascii(tavrix::build_request(request, u"secret"));
    return bytes;
}

// A clear whose reads show no clear, or whose read-back goes unanswered:
// counter 0 stands at 5 and counter 1 at 3 before it.
struct ClearFailureCase {
    const char* name;
    std::vector<std::string> words;
    std::function<void(testing_support::TestDevice&)> arrange;  // how the device takes the clear
    std::function<void(testing_support::TestDevice&)> during;   // while the program runs, if at all
    std::string out;      // the record after its time
    std::string message;  // on standard error
    std::string absent;   // what standard error must not say
};

void PrintTo(const ClearFailureCase& c, std::ostream* os) { *os << c.name; }

class CliClearFailureTest : public CliTest, public ::testing::WithParamInterface<ClearFailureCase> {};

TEST_P(CliClearFailureTest, ExitsOneSayingWhatTheReadsShowed)
{
    const ClearFailureCase& c = GetParam();
    for (int i = 0; i < 5; ++i)
        device.state().set_input(0, true), device.state().set_input(0, false);
    for (int i = 0; i < 3; ++i)
        device.state().set_input(1, true), device.state().set_input(1, false);
    c.arrange(device);
    const Outcome outcome = run_cli(args(c.words), "secret", "", [&](pid_t) {
        if (c.during)
            c.during(device);
    });
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const bool both = c.words.back() == "counters";
    using tavrix::Request;
    // Read before, cleared, read back by the other form of read than the
    // clear's, so that an answer to the clear is not taken for it.
    EXPECT_EQ(device.received(0), both ? wire({Request::all_counters_read(), Request::all_counters_clear(),
                                               Request::counter_read(0), Request::counter_read(1)})
                                       : wire({Request::counter_read(0), Request::counter_clear(0),
                                               Request::all_counters_read()}));
    EXPECT_EQ(without_time(outcome.out), c.out);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find(c.absent), std::string::npos) << outcome.err;
}

const auto ignored = tavrix::device::Handling::ignored;

INSTANTIATE_TEST_SUITE_P(
    Clears, CliClearFailureTest,
    ::testing::Values(
        ClearFailureCase{"kept", {"clear", "counter", "0"}, [](auto& d) { d.set_commands(ignored); }, nullptr,
                         "counter0=5\n", R"( shows no clear: counter 0 read "5" before the clear and "5" after it)",
                         "counter 1"},
        ClearFailureCase{"counting_on_unanswered",
                         {"clear", "counter", "0"},
                         [](auto& d) { d.set_commands(ignored, [](auto& state) { state.set_input(0, true); }); },
                         nullptr,
                         "counter0=6\n",
                         R"( shows no clear: counter 0 read "5" before the clear and "6" after it)",
                         "counter 1"},
        ClearFailureCase{"one_of_both_counting_on",
                         {"clear", "counters"},
                         [](auto& d) {
                             d.set_commands(ignored, [](auto& state) {
                                 state.apply(tavrix::Request::counter_clear(0));
                                 state.set_input(1, true);
                             });
                         },
                         nullptr,
                         "counter0=0 counter1=4\n",
                         R"( shows no clear: counter 1 read "3" before the clear and "4" after it)",
                         "counter 0"},
        // The device's answer to the clear says 0; the read-back says otherwise.
        ClearFailureCase{"zero_only_in_the_answer_to_the_clear",
                         {"clear", "counter", "0"},
                         [](auto& d) { d.set_answering(false); },
                         [](auto& d) {
                             using tavrix::Request;
                             if (d.wait_for_received(0, wire({Request::counter_read(0)}).size(), 5s))
                                 d.send(std::string("counter0;5\0", 11));
                             const std::string all = wire({Request::counter_read(0), Request::counter_clear(0),
                                                           Request::all_counters_read()});
                             if (d.wait_for_received(0, all.size(), 5s))
                                 d.send(std::string("counter0;0\0counter;5;3\0", 23));
                         },
                         "counter0=5\n",
                         R"(counter 0 read "5" before the clear and "5" after it)",
                         "no answer"},
        ClearFailureCase{"read_back_unanswered",
                         {"clear", "counter", "0", "-t", "300"},
                         [](auto& d) { d.set_commands(ignored, [&d](auto&) { d.set_answering(false); }); },
                         nullptr,
                         "",
                         "within 300 ms to the read after the clear",
                         "password"}),
    [](const auto& info) { return std::string(info.param.name); });

// How lines on standard error begin: the journal's priority prefix when
// standard error is the journal's stream, otherwise (not a terminal) the time.
TEST_F(CliTest, StandardErrorLinesCarryThePriorityForTheJournalAndTheTimeOtherwise)
{
    const auto journal = [] {
        struct stat status {};
        ::fstat(2, &status);
        const std::string stream = std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    };
    const auto other_stream = [] { ::setenv("JOURNAL_STREAM", "1:1", 1); };
    for (const bool to_journal : {true, false}) {
        SCOPED_TRACE(to_journal ? "journal" : "a pipe");
        const Outcome outcome =
            run_cli(args({"watch", "-i", "20", "-t", "200", "--max-missed", "2"}), "wrong", "", nullptr, false, nullptr,
                    false, to_journal ? std::function<void()>(journal) : other_stream);
        EXPECT_EQ(outcome.status, 1);
        const auto lines = lines_of(outcome.err);
        ASSERT_EQ(lines.size(), 2u) << outcome.err;
        if (to_journal) {
            EXPECT_TRUE(lines[0].starts_with("<3>tavrix-cli: no complete answer to 2 polls")) << lines[0];
            EXPECT_TRUE(lines[1].starts_with("<6>polls: 2,")) << lines[1];
        } else {
            for (const std::string& line : lines) {
                EXPECT_EQ(line.find_first_not_of("0123456789-T:."), 23u) << line;
                EXPECT_EQ(line.substr(10, 1) + line.substr(23, 2), "TZ ") << line;
            }
            EXPECT_NE(lines[0].find(" tavrix-cli: no complete answer"), std::string::npos) << lines[0];
        }
    }
}

TEST_F(CliTest, AConnectionNeverMadeIsNotCountedAsLost)
{
    const std::string port = std::to_string(testing_support::closed_port());
    const std::string refused = "cannot connect to 127.0.0.1 port " + port + ": ";
    const Outcome outcome =
        run_cli({"127.0.0.1", "-p", port, "watch", "--reconnect", "--reconnect-max", "1"}, "secret", "",
                [&](const Running& cli) {
                    cli.wait_for_error(refused);
                    ::kill(cli, SIGTERM);
                });
    EXPECT_EQ(outcome.status, 143);
    EXPECT_NE(outcome.err.find(refused + "Socket error 111: Connection refused"), std::string::npos)
        << "an attempt was made: " << outcome.err;
    EXPECT_NE(outcome.err.find("connections lost: 0"), std::string::npos) << outcome.err;
}

// `watch | head -n 1`: the reader of standard output goes after one record.
// With SIGPIPE at its default, as in a shell, the program dies of it (141 in
// the shell); with SIGPIPE ignored, as under systemd, the failed write ends
// it with status 4 and its summary.
TEST_F(CliTest, AClosedPipeKillsByDefaultAndEndsWithFourWhenSigpipeIsIgnored)
{
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
        int reader[2];
        ASSERT_EQ(::pipe2(reader, O_CLOEXEC), 0);
        const std::string path = "/proc/self/fd/" + std::to_string(reader[1]);
        const Outcome outcome = run_cli(
            args({"watch", "-i", "20"}), "secret", "",
            [&](pid_t) {
                for (char c = 0; ::read(reader[0], &c, 1) == 1 && c != '\n';) {
                }
                ::close(reader[0]);
            },
            false, path.c_str(), false, [ignored] { ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL); });
        ::close(reader[1]);
        if (ignored) {
            EXPECT_EQ(outcome.status, 4) << outcome.err;
            EXPECT_NE(outcome.err.find("cannot write the output: Broken pipe"), std::string::npos) << outcome.err;
            EXPECT_NE(outcome.err.find("polls: "), std::string::npos) << outcome.err;
        } else {
            EXPECT_EQ(outcome.status, 128 + SIGPIPE) << outcome.err;
            EXPECT_EQ(outcome.err, "");
        }
    }
}

TEST_F(CliTest, WatchPrintsOneRecordPerPollInOrderAndFollowsTheDevice)
{
    const Outcome outcome = run_cli(args({"watch", "inputs", "counters", "--count", "6", "-i", "150", "-f", "csv"}),
                                    "secret", "", [&](const Running& cli) {
                                        cli.wait_for_lines(2);  // the header and the first record
                                        device.state().set_input(0, true);
                                    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto records = read_csv(outcome.out);
    ASSERT_EQ(records.size(), 6u) << outcome.out;
    EXPECT_EQ(lines_of(outcome.out)[0], "time,input0,input1,counter0,counter1,arrived,event,cause,late");
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_LT(records[i - 1].at("time"), records[i].at("time"));
    EXPECT_EQ(records.front().at("input0"), "0") << "before the toggle";
    EXPECT_EQ(records.back().at("input0"), "1") << "after it";
    EXPECT_EQ(records.back().at("counter0"), "1");
    EXPECT_NE(outcome.err.find("polls: 6, answers: 12, missed: 0"), std::string::npos) << outcome.err;
}

TEST_F(CliTest, WatchStopsOnAnInterruptWithItsSummaryAndTheSignalsStatus)
{
    const Outcome outcome = run_cli(args({"watch", "-i", "50", "-f", "jsonl"}), "secret", "", [](const Running& cli) {
        cli.wait_for_lines(2);
        ::kill(cli, SIGINT);
    });
    EXPECT_EQ(outcome.status, 130) << outcome.err;
    EXPECT_GE(read_jsonl(outcome.out).size(), 2u);
    EXPECT_NE(outcome.err.find("polls: "), std::string::npos) << outcome.err;
}

// A signal at a moment the program waits for something else: it ends within
// 200 ms with the signal's status, and nothing reaches the device.
struct SignalCase {
    const char* name;
    int signal;
    bool password_stdin;  // waits for the password; otherwise connects to a silent address
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CliSignalTest : public ::testing::TestWithParam<SignalCase> {};

// Whether the process takes SIGINT and SIGTERM in its own way (blocked, to
// be read from its signalfd) rather than dying of them by default.
bool takes_its_signals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long both = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
            return (blocked & both) == both;
        }
    }
    return false;
}

TEST_P(CliSignalTest, EndsWithinAFifthOfASecondAndSendsNothing)
{
    const SignalCase& c = GetParam();
    testing_support::TestDevice device;
    device.start();
    testing_support::SilentListener silent;
    const std::string port = std::to_string(c.password_stdin ? device.port() : silent.port());
    std::vector<std::string> arguments{"127.0.0.1", "-p", port, "read", "inputs"};
    if (c.password_stdin)
        arguments.push_back("--password-stdin");
    std::chrono::steady_clock::time_point signalled;
    const Outcome outcome = run_cli(
        arguments, "secret", "",
        [&](pid_t cli) {
            // Its moment: the password awaited once its signals are its own,
            // the connect once its handshake has gone out.
            EXPECT_TRUE(testing_support::eventually(
                [&] {
                    return takes_its_signals(cli) &&
                           (c.password_stdin || testing_support::handshakes_toward(silent.port()) > 0);
                },
                10s));
            signalled = std::chrono::steady_clock::now();
            ::kill(cli, c.signal);
        },
        true);
    EXPECT_EQ(outcome.status, 128 + c.signal) << outcome.err;
    EXPECT_LT(outcome.ended - signalled, 200ms);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(device.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Moments, CliSignalTest,
                         ::testing::Values(SignalCase{"sigint_during_a_connect", SIGINT, false},
                                           SignalCase{"sigterm_during_a_connect", SIGTERM, false},
                                           SignalCase{"sigint_while_the_password_is_awaited", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, OutputThatCannotBeWrittenEndsWithItsOwnStatus)
{
    for (const auto& words : {std::vector<std::string>{"read", "outputs"},
                              std::vector<std::string>{"read", "counters", "-f", "csv"},
                              std::vector<std::string>{"watch", "-i", "20", "-f", "jsonl"},
                              std::vector<std::string>{"--version"}}) {
        SCOPED_TRACE(words.front());
        const Outcome outcome = run_cli(words.front() == "--version" ? words : args(words), "secret", "", nullptr,
                                        false, "/dev/full");
        EXPECT_EQ(outcome.status, 4) << outcome.err;
        EXPECT_NE(outcome.err.find("cannot write the output: No space left on device"), std::string::npos)
            << outcome.err;
        EXPECT_LT(outcome.seconds, 2.0) << "watch stops at the first lost record";
    }
}

TEST_F(CliTest, QuietDropsTheSummaryAndAnIgnoredInterruptStaysIgnored)
{
    const Outcome outcome = run_cli(
        args({"watch", "-i", "50", "-n", "6", "-q"}), "secret", "",
        [](const Running& cli) {
            cli.wait_for_lines(1);  // under way
            ::kill(cli, SIGINT);
        },
        false, nullptr, true);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(lines_of(outcome.out).size(), 6u) << "ran to its count despite the interrupt";
    EXPECT_EQ(outcome.err, "");
}

// Standard input a terminal: the program asks on standard error and the
// terminal does not echo what is typed.
TEST_F(CliTest, OnATerminalThePasswordIsAskedForAndNotEchoed)
{
    int terminal = -1, typist = -1;
    ASSERT_EQ(::openpty(&terminal, &typist, nullptr, nullptr, nullptr), 0);
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::vector<std::string> arguments = args({"read", "inputs", "--password-stdin"});
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(typist, 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
        exec_cli(arguments);
    }
    ::close(typist), ::close(out[1]), ::close(err[1]);
    auto read_until = [](int fd, const std::string& wanted) {
        std::string got;
        char buffer[256];
        pollfd p{fd, POLLIN, 0};
        while (got.find(wanted) == std::string::npos && ::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    EXPECT_EQ(read_until(err[0], "Password: "), "Password: ");
    ASSERT_EQ(::write(terminal, "secret\n", 7), 7);
    const std::string answer = read_until(out[0], "\n");
    EXPECT_NE(answer.find("input0="), std::string::npos) << answer;
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // What the terminal showed: nothing of the password.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    char shown[256];
    const ssize_t n = ::read(terminal, shown, sizeof shown);
    EXPECT_EQ(std::string(shown, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).find("secret"), std::string::npos);
    ::close(terminal), ::close(out[0]), ::close(err[0]);
}

// A wrong password: the device ignores every poll. Each poll is missed once
// its timeout has passed, and the ticks meanwhile are skipped, not missed.
TEST_F(CliTest, WatchFailsAfterMaxMissedPollsInARowEachMissedAfterItsTimeout)
{
    const Outcome outcome =
        run_cli(args({"watch", "-i", "100", "-t", "300", "--max-missed", "3", "-f", "csv"}), "wrong");
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const auto records = read_csv(outcome.out);
    ASSERT_EQ(records.size(), 3u) << outcome.out;
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_GE(parse_time(records[i].at("time")) - parse_time(records[i - 1].at("time")), 290ms)
            << "the next poll waits for the previous one's timeout: " << outcome.out;
    EXPECT_NE(outcome.err.find("no complete answer to 3 polls in a row"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("polls: 3, answers: 0, missed: 3, skipped: "), std::string::npos) << outcome.err;
}

// A device that drops a few answers: the ticks after an unanswered poll are
// skipped until its timeout has passed (a missed poll), then polling goes on.
TEST_F(CliTest, WatchGoesOnWhenTheDeviceAnswersAgainBeforeMaxMissed)
{
    const Outcome outcome = run_cli(
        args({"watch", "-i", "50", "-t", "300", "-n", "40", "--max-missed", "30", "-f", "csv"}), "secret", "",
        [&](const Running& cli) {
            device.wait_for_answers_sent(3, 5s);
            device.set_answering(false);  // as a device that stopped for a moment
            // A record without values: after its time, nine empty fields.
            cli.wait_for_text("Z" + std::string(9, ','));
            device.set_answering(true);
        });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto records = read_csv(outcome.out);
    ASSERT_EQ(records.size(), 40u);
    EXPECT_NE(records.back().at("input0"), "") << "answered again";
    EXPECT_NE(outcome.err.find("polls: 40"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("missed: 0"), std::string::npos) << "some polls went unanswered meanwhile";
}

// The simulator program stopped (SIGSTOP) while watched, after it has
// answered four polls: its connection stays up, as with a module whose
// program hangs while its network stack still acknowledges.
struct StopCase {
    const char* name;
    int max_missed;
    std::size_t resumed_after;  // records without values; 0: never resumed
    int status;
    std::string message;  // on standard error; empty: none
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class CliStoppedDeviceTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(CliStoppedDeviceTest, WatchFailsAfterMaxMissedOrGoesOnWhenTheDeviceIsResumedInTime)
{
    const StopCase& c = GetParam();
    const testing_support::SimulatorProcess simulator;
    const Outcome outcome =
        run_cli({"127.0.0.1", "-p", std::to_string(simulator.port()), "watch", "inputs", "-i", "100", "-t", "300",
                 "-n", "15", "-f", "csv", "--max-missed", std::to_string(c.max_missed)},
                "", "", [&](const Running& cli) {
                    cli.wait_for_lines(1 + 4);  // the header and four records
                    ::kill(simulator.pid(), SIGSTOP);
                    if (c.resumed_after > 0) {
                        cli.wait_for_text("Z,,,,,", c.resumed_after);  // records without values: after the time, five empty fields
                        ::kill(simulator.pid(), SIGCONT);
                    }
                });
    ::kill(simulator.pid(), SIGCONT);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    const auto records = own_records(read_csv(outcome.out));
    ASSERT_GE(records.size(), 4u) << outcome.out;
    EXPECT_NE(records.front().at("input0"), "") << "the device answered before it stopped";
    if (c.resumed_after > 0) {
        EXPECT_EQ(records.size(), 15u) << outcome.out;
        EXPECT_EQ(outcome.err.find("missed: 0"), std::string::npos) << outcome.err;
    } else {
        EXPECT_LT(records.size(), 15u) << outcome.out;
    }
    if (!c.message.empty()) {
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(outcome.err.find("password"), std::string::npos) << "a device that answered is not blamed on it: "
                                                                << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CliStoppedDeviceTest,
    ::testing::Values(StopCase{"resumed_after_three_missed", 10, 3, 0, ""},
                      StopCase{"stopped_past_three_missed", 3, 0, 1, "no complete answer to 3 polls in a row"},
                      StopCase{"stopped_past_eight_missed", 8, 0, 1, "no complete answer to 8 polls in a row"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that answers each poll some time after it came, and one poll not
// at all, under watch --reconnect: each poll is judged by its timeout,
// counted from the poll, and the ticks while it waits are skipped. So a
// device slower than the interval but within the timeout has no miss, and one
// dropped answer is one miss: neither is a loss nor a reconnect.
struct PaceCase {
    const char* name;
    std::vector<std::string> words;
    std::chrono::milliseconds latency;
    int dropped;         // the poll left unanswered, from 0; -1: none
    std::size_t missed;  // polls, and records without values
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class CliAnswerPaceTest : public CliTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(CliAnswerPaceTest, WatchCountsMissesAndSkipsApartAndKeepsTheConnection)
{
    const PaceCase& c = GetParam();
    device.set_answering(false);
    const std::string read = tavrix::encode_ascii(tavrix::build_request(tavrix::Request::input_read(), u"secret"));
    std::vector<std::string> words{"watch", "inputs", "-n", "10", "-f", "csv", "--reconnect"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome outcome = run_cli(args(words), "secret", "", [&](pid_t) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (int answered = 0; !device.client_closed(0) && std::chrono::steady_clock::now() < deadline;) {
            if (!device.wait_for_received(0, static_cast<std::size_t>(answered + 1) * read.size(), 20ms))
                continue;
            std::this_thread::sleep_for(c.latency);  // the device's own pace, not a wait for something
            if (answered++ != c.dropped)
                device.send(std::string("input;2\0", 8));
        }
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto all = read_csv(outcome.out);
    const auto records = data_records(all);
    EXPECT_EQ(all.size(), records.size()) << "no loss, no return: " << outcome.out;
    ASSERT_EQ(records.size(), 10u) << outcome.out;
    const auto without_values = std::count_if(records.begin(), records.end(),
                                              [](const Fields& record) { return record.at("input0").empty(); });
    EXPECT_EQ(static_cast<std::size_t>(without_values), c.missed) << outcome.out;
    EXPECT_NE(outcome.err.find("missed: " + std::to_string(c.missed) + ", skipped: "), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("connections lost: 0"), std::string::npos) << outcome.err;
    EXPECT_EQ(device.connections(), 1u) << "never reconnected";
}

INSTANTIATE_TEST_SUITE_P(
    Paces, CliAnswerPaceTest,
    ::testing::Values(PaceCase{"slower_than_the_interval_within_the_timeout",
                               {"-i", "50", "-t", "500", "--max-missed", "1"}, 120ms, -1, 0},
                      PaceCase{"one_answer_dropped_with_two_misses_allowed",
                               {"-i", "50", "-t", "300", "--max-missed", "2"}, 0ms, 3, 1},
                      PaceCase{"one_answer_dropped_at_the_shortest_interval_and_the_defaults", {"-i", "50"}, 0ms, 3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that answers every read 1.2 s after it came, watched with a
// timeout of 1 s, its counters the number of the read: each poll is missed,
// its answer is written as late with the poll's own time, and the next poll
// waits for it, so that no record carries an earlier poll's value as its own.
TEST_F(CliTest, WatchWritesALateAnswerAsLateAndNeverAsTheNextPolls)
{
    device.set_answering(false);
    const std::string read = tavrix::encode_ascii(tavrix::build_request(tavrix::Request::all_counters_read(), u"secret"));
    const Outcome outcome =
        run_cli(args({"watch", "counters", "-i", "250", "-t", "1000", "-n", "4", "--max-missed", "0", "-f", "csv"}),
                "secret", "", [&](pid_t) {
                    const auto deadline = std::chrono::steady_clock::now() + 20s;
                    for (int answered = 0; !device.client_closed(0) && std::chrono::steady_clock::now() < deadline;) {
                        if (!device.wait_for_received(0, static_cast<std::size_t>(answered + 1) * read.size(), 20ms))
                            continue;
                        std::this_thread::sleep_for(1200ms);  // the device's own pace, not a wait for something
                        const std::string n = std::to_string(++answered);
                        device.send("counter;" + n + ";" + n + std::string(1, '\0'));
                    }
                });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> polls;  // the times of the polls' own records, in order
    std::size_t late = 0;
    for (const Fields& record : read_csv(outcome.out)) {
        if (record.at("late").empty()) {
            EXPECT_EQ(record.at("counter0"), "") << "a poll's own record carries no late value: " << outcome.out;
            polls.push_back(record.at("time"));
            continue;
        }
        ++late;
        const auto poll = std::find(polls.begin(), polls.end(), record.at("time"));
        ASSERT_NE(poll, polls.end()) << "a late answer follows its poll's record: " << outcome.out;
        EXPECT_EQ(record.at("counter0"), std::to_string(poll - polls.begin() + 1)) << outcome.out;
    }
    EXPECT_EQ(polls.size(), 4u) << outcome.out;
    EXPECT_EQ(late, 3u) << "the fourth poll's record, at its miss, is the last: " << outcome.out;
    EXPECT_EQ(device.received(0).size(), 4 * read.size()) << "one read at a time: " << device.received(0);
}

TEST_F(CliTest, WatchEndsWithThreeWhenTheDeviceGoesAwayWithoutReconnect)
{
    const Outcome outcome = run_cli(args({"watch", "-i", "50", "-f", "csv"}), "secret", "", [&](pid_t) {
        device.wait_for_answers_sent(3, 5s);
        device.stop();
    });
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_NE(outcome.err.find("lost the connection to 127.0.0.1 port " + std::to_string(device.port())),
              std::string::npos)
        << outcome.err;
    EXPECT_GE(read_csv(outcome.out).size(), 1u) << "the rows before the loss stay";
}

// The device goes away after four answers and comes back on the same port,
// its input 1 on so that records after the restart tell themselves apart:
// the output goes on with one loss and one return in it, however many
// attempts were refused meanwhile.
struct RestartCase {
    const char* name;
    std::string group, format;
    int count;
    std::chrono::milliseconds away;  // its port refusing connections meanwhile
    std::string field, before, after;  // a field of the records, from the first device and from the restarted one
    std::string header;                // CSV's, which is written once; empty: none
    int attempts;                      // at least, counted in the return's message
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class CliRestartTest : public CliTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(CliRestartTest, WatchWithReconnectGoesOnWithOneLossAndOneReturn)
{
    const RestartCase& c = GetParam();
    const std::uint16_t port = device.port();
    std::unique_ptr<testing_support::TestDevice> restarted;
    const Outcome outcome = run_cli(
        args({"watch", c.group, "-i", "50", "-n", std::to_string(c.count), "-f", c.format, "--reconnect"}), "secret",
        "", [&](pid_t) {
            device.wait_for_answers_sent(4, 5s);
            device.stop();
            std::this_thread::sleep_for(c.away);  // the outage itself, not a wait for something
            restarted = std::make_unique<testing_support::TestDevice>(
                tavrix::device::ServerOptions{"127.0.0.1", port, "secret", 0});
            restarted->state().toggle_input(1);
            restarted->start();
        });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (!c.header.empty()) {
        EXPECT_EQ(occurrences(outcome.out, c.header), 1u) << outcome.out;
    }
    const auto all = c.format == "csv" ? read_csv(outcome.out) : read_jsonl(outcome.out);
    const auto records = data_records(all);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(c.count)) << outcome.out;
    EXPECT_EQ(records.front().at(c.field), c.before);
    EXPECT_EQ(records.back().at(c.field), c.after) << "records after the restart come from the new device";
    std::vector<std::string> events;
    for (const Fields& record : all) {
        if (record.contains("event") && !record.at("event").empty())
            events.push_back(record.at("event"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"lost", "back"})) << outcome.out;
    const std::string where = "127.0.0.1 port " + std::to_string(port);
    EXPECT_EQ(occurrences(outcome.err, "lost the connection to " + where), 1u) << outcome.err;
    const std::string back = where + " answers again after ";
    ASSERT_EQ(occurrences(outcome.err, back), 1u) << outcome.err;
    const std::size_t open = outcome.err.find(" (", outcome.err.find(back));
    ASSERT_NE(open, std::string::npos) << outcome.err;
    EXPECT_GE(std::stoi(outcome.err.substr(open + 2)), c.attempts) << outcome.err;
    EXPECT_NE(outcome.err.find("connections lost: 1"), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, CliRestartTest,
    ::testing::Values(RestartCase{"at_once", "counters", "csv", 12, 0ms, "counter1", "0", "1", "time,counter0,counter1", 1},
                      RestartCase{"after_a_second_and_a_half_of_refused_attempts", "inputs", "jsonl", 20, 1500ms,
                                  "input1", "false", "true", "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that answers its n-th request with the value n in both counters,
// and pauses 3 s mid-run: it reads on and answers nothing, then everything
// at once. No poll goes while one waits, so the answer at the pause's end is
// the one poll's it left unanswered, written late; the records never go back.
TEST_F(CliTest, WatchRecordsCarryTheNewestValueAndNeverGoBackAfterAPause)
{
    device.set_answering(false);
    const std::string read =
        tavrix::encode_ascii(tavrix::build_request(tavrix::Request::all_counters_read(), u"secret"));
    std::size_t burst_top = 0, last_before = 0;
    const Outcome outcome =
        run_cli(args({"watch", "counters", "-i", "100", "-n", "40", "--max-missed", "0", "-f", "csv"}), "secret", "",
                [&](pid_t) {
                    std::size_t answered = 0;
                    const auto deadline = std::chrono::steady_clock::now() + 20s;
                    std::chrono::steady_clock::time_point pause_end{};
                    while (!device.client_closed(0) && std::chrono::steady_clock::now() < deadline) {
                        device.wait_for_received(0, (answered + 1) * read.size(), 20ms);
                        const std::size_t asked = device.received(0).size() / read.size();
                        if (answered == 10 && pause_end == std::chrono::steady_clock::time_point{}) {
                            last_before = answered;
                            pause_end = std::chrono::steady_clock::now() + 3s;
                        }
                        if (std::chrono::steady_clock::now() < pause_end || asked == answered)
                            continue;
                        std::string frames;
                        for (std::size_t n = answered + 1; n <= asked; ++n)
                            frames += "counter;" + std::to_string(n) + ";" + std::to_string(n) + '\0';
                        if (asked > answered + 1 && burst_top == 0)
                            burst_top = asked;
                        device.send(frames);
                        answered = asked;
                    }
                });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(burst_top, 0u) << "a poll went out while another waited";
    ASSERT_EQ(last_before, 10u);
    std::size_t previous = 0, own = 0;
    std::vector<std::size_t> late;
    for (const Fields& record : read_csv(outcome.out)) {
        own += record.at("late").empty() ? 1 : 0;
        if (record.at("counter0").empty())
            continue;
        const std::size_t value = std::stoul(record.at("counter0"));
        if (!record.at("late").empty())
            late.push_back(value);
        EXPECT_GE(value, previous) << outcome.out;
        EXPECT_FALSE(record.at("arrived").empty());
        EXPECT_GE(record.at("arrived"), record.at("time"));
        previous = value;
    }
    EXPECT_EQ(own, 40u) << outcome.out;
    EXPECT_EQ(late, std::vector<std::size_t>{last_before + 1}) << outcome.out;
}

TEST_F(CliTest, WithALiteralAddressTheProgramRunsAsOneThread)
{
    int threads = 0;
    const Outcome outcome = run_cli(args({"watch", "-i", "20"}), "secret", "", [&](pid_t cli) {
        device.wait_for_answers_sent(6, 5s);
        threads = testing_support::entries_in(("/proc/" + std::to_string(cli) + "/task").c_str());
        ::kill(cli, SIGTERM);
    });
    EXPECT_EQ(outcome.status, 143) << outcome.err;
    EXPECT_EQ(threads, 1);
}

// The watcher itself stopped for 1.5 s, five times its timeout, with a poll
// out whose answer comes while it is stopped: it wakes late, and the
// schedule goes on from then instead of catching up, so no two records share
// a time; what came meanwhile is taken before the time is judged, so its own
// stall costs no missed poll.
TEST_F(CliTest, NoTwoRecordsShareATimeAndNoPollIsMissedAfterTheWatcherWasStopped)
{
    device.set_answering(false);
    const std::string read = tavrix::encode_ascii(tavrix::build_request(tavrix::Request::input_read(), u"secret"));
    const std::string answer("input;1\0", 8);
    const Outcome outcome =
        run_cli(args({"watch", "inputs", "-i", "100", "-t", "300", "-n", "20", "-f", "jsonl"}), "secret", "",
                [&](pid_t cli) {
                    const auto deadline = std::chrono::steady_clock::now() + 20s;
                    for (std::size_t asked = 1;
                         !device.client_closed(0) && std::chrono::steady_clock::now() < deadline;) {
                        if (!device.wait_for_received(0, asked * read.size(), 20ms))
                            continue;
                        if (asked++ == 9) {
                            ::kill(cli, SIGSTOP);
                            device.send(answer);
                            std::this_thread::sleep_for(1500ms);  // the stop itself, not a wait for something
                            ::kill(cli, SIGCONT);
                        } else {
                            device.send(answer);
                        }
                    }
                });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto records = read_jsonl(outcome.out);
    ASSERT_EQ(records.size(), 20u) << outcome.out;
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_LT(records[i - 1].at("time"), records[i].at("time")) << outcome.out;
    EXPECT_NE(outcome.err.find("missed: 0"), std::string::npos) << outcome.err;
}

// A name whose look-up hangs: in a mount and network namespace of the
// program's own, the resolver is pointed at a local port that takes queries
// and never answers. Where namespaces cannot be made, the test is skipped.
TEST(CliLookUp, ASignalEndsTheProgramWithinAFifthOfASecondDuringAHangingLookUp)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::chrono::steady_clock::time_point signalled;
        const Outcome outcome = run_cli(
            {"device.example", "read", "inputs"}, "secret", "",
            [&](pid_t cli) {
                // Until the query waits at the silent name server (or the
                // program has ended, where no namespace could be made).
                const std::string process = std::to_string(cli);
                testing_support::eventually(
                    [&] {
                        std::ifstream stat("/proc/" + process + "/stat");
                        std::string pid, name, state;
                        if (!(stat >> pid >> name >> state) || state == "Z")
                            return true;
                        for (const auto& entry : testing_support::socket_table(process, "udp")) {
                            if (entry.local_address == htonl(INADDR_LOOPBACK) && entry.local_port == 53 &&
                                entry.receive_queue > 0)
                                return true;
                        }
                        return false;
                    },
                    10s);
                signalled = std::chrono::steady_clock::now();
                ::kill(cli, signal);
            },
            false, nullptr, false, [] {
                char conf[] = "/tmp/tavrix-resolv-XXXXXX";
                const int fd = ::mkstemp(conf);
                const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
                const bool made = fd >= 0 &&
                                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                                  ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
                                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                  ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
                ::unlink(conf);  // the mount keeps it
                if (!made || std::system("ip link set lo up >/dev/null 2>&1") != 0)
                    ::_exit(77);
                const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);  // left open for the program's life
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(53);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    ::_exit(77);
            });
        if (outcome.status == 77)
            GTEST_SKIP() << "no private namespaces here: " << outcome.err;
        EXPECT_EQ(outcome.status, 128 + signal) << outcome.err;
        EXPECT_LT(outcome.ended - signalled, 200ms);
        EXPECT_EQ(outcome.out, "");
    }
}

// The simulator program stopped (SIGSTOP) for 15 s under watch --reconnect
// at the defaults: its connection stays up and silent. Two polls missed,
// each waited for a timeout more, are one loss within 10 s of the last
// answer, and the first complete answer after the resume one return, however
// many attempts were made meanwhile.
TEST(CliOnTheSimulator, WatchReconnectRidesOutAFifteenSecondStopWithOneLossAndOneReturn)
{
    const testing_support::SimulatorProcess simulator;
    std::chrono::system_clock::time_point resumed;
    const Outcome outcome =
        run_cli({"127.0.0.1", "-p", std::to_string(simulator.port()), "watch", "inputs", "--reconnect", "-f", "jsonl"},
                "", "", [&](const Running& cli) {
                    cli.wait_for_lines(2);
                    ::kill(simulator.pid(), SIGSTOP);
                    std::this_thread::sleep_for(15s);  // the stop itself, not a wait for something
                    ::kill(simulator.pid(), SIGCONT);
                    resumed = std::chrono::system_clock::now();
                    cli.wait_for_output([](const std::string& out) {  // the return, and two records after it
                        const std::size_t back = out.find("\"event\":\"back\"");
                        return back != std::string::npos && occurrences(out.substr(back), "\n") > 2;
                    });
                    ::kill(cli, SIGINT);
                });
    EXPECT_EQ(outcome.status, 130) << outcome.err;
    EXPECT_EQ(occurrences(outcome.err, "lost the connection to"), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find("lost the connection to 127.0.0.1 port " + std::to_string(simulator.port()) +
                               ": no answer to 2 polls"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(occurrences(outcome.err, "answers again after"), 1u) << outcome.err;
    EXPECT_EQ(outcome.err.find("password"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("connections lost: 1"), std::string::npos) << outcome.err;

    std::vector<Fields> lost, back, after;
    std::size_t unanswered_before_the_loss = 0;
    std::string last_answer;
    for (const Fields& record : read_jsonl(outcome.out)) {
        if (record.contains("event"))
            (record.at("event") == "lost" ? lost : back).push_back(record);
        else if (!back.empty())
            after.push_back(record);
        else if (lost.empty() && record.at("input0") == "null")
            ++unanswered_before_the_loss;
        else if (lost.empty())
            last_answer = record.at("arrived");
    }
    EXPECT_EQ(unanswered_before_the_loss, 2u) << "each missed poll is a record, the last one too: " << outcome.out;
    ASSERT_EQ(lost.size(), 1u) << outcome.out;
    ASSERT_EQ(back.size(), 1u) << outcome.out;
    EXPECT_EQ(lost[0].at("cause"), "no answer to 2 polls");
    ASSERT_FALSE(last_answer.empty()) << outcome.out;
    EXPECT_LE(parse_time(lost[0].at("time")) - parse_time(last_answer), 10s) << outcome.out;
    EXPECT_EQ(back[0].count("cause"), 0u);
    EXPECT_LT(parse_time(back[0].at("time")) - resumed, 2s) << back[0].at("time");
    ASSERT_FALSE(after.empty()) << outcome.out;
    EXPECT_NE(after.back().at("input0"), "null") << "records with values again";
}

// The device answers something else than what was asked: a state frame this
// tool cannot read, or another output state than the one set.
struct WrongAnswerCase {
    const char* name;
    std::vector<std::string> words;
    std::string answer;
    std::string message;
};

void PrintTo(const WrongAnswerCase& c, std::ostream* os) { *os << c.name; }

class CliWrongAnswerTest : public CliTest, public ::testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(CliWrongAnswerTest, ExitsOneSayingWhatCameInstead)
{
    const WrongAnswerCase& c = GetParam();
    device.set_answering(false);
    const Outcome outcome = run_cli(args(c.words), "secret", "", [&](pid_t) {
        device.wait_for_received(0, 1, 5s);
        device.send(c.answer + '\0');
    });
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("no answer"), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CliWrongAnswerTest,
    ::testing::Values(WrongAnswerCase{"unreadable_inputs", {"read", "inputs"}, "input;zz", ": \"input;zz\""},
                      WrongAnswerCase{"unreadable_while_watching",
                                      {"watch", "inputs", "-i", "20", "-t", "200", "--max-missed", "3"}, "input;zz",
                                      "the last answer that came could not be read: \"input;zz\""},
                      WrongAnswerCase{"set_not_taken", {"set", "output", "0", "on"}, "output;0",
                                      "reports output 0 off after it was asked to switch it on"},
                      WrongAnswerCase{"set_off_not_taken", {"set", "output", "1", "off"}, "output;3",
                                      "reports output 1 on after it was asked to switch it off"},
                      WrongAnswerCase{"too_long", {"read", "inputs", "-t", "500"}, "input;" + std::string(70000, '1'),
                                      "an answer longer than 65536 bytes came and was skipped"},
                      WrongAnswerCase{"too_long_while_watching",
                                      {"watch", "inputs", "-i", "20", "-t", "200", "--max-missed", "3"},
                                      "input;" + std::string(70000, '1'),
                                      "an answer longer than 65536 bytes came and was skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, AnUnreadableAnswerIsShownEscaped)
{
    device.set_answering(false);
    const Outcome outcome = run_cli(args({"read", "outputs"}), "secret", "", [&](pid_t) {
        device.wait_for_received(0, 1, 5s);
        device.send(std::string("output;\r\n\x1b\0", 11));
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(R"("output;\r\n\x1b")"), std::string::npos) << outcome.err;
}

TEST_F(CliTest, AWrongPasswordGetsNoAnswerAndExitsOneWithinTheTimeOut)
{
    // Timed from the request's arrival, so that the program's start on a
    // loaded machine does not count; 1.5 s tells 500 ms from the default 2 s.
    std::chrono::steady_clock::time_point asked{};
    const std::string request = "GET /output?PW=wrong&";
    const Outcome outcome = run_cli(args({"read", "outputs", "--timeout", "500"}), "wrong", "", [&](const Running&) {
        if (device.wait_for_received(0, request.size(), 10s))
            asked = std::chrono::steady_clock::now();
    });
    EXPECT_EQ(outcome.status, 1);
    ASSERT_NE(asked, std::chrono::steady_clock::time_point{}) << "the request never arrived";
    EXPECT_LT(outcome.ended - asked, 1500ms);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("wrong password"), std::string::npos) << outcome.err;
}

struct FailCase {
    const char* name;
    std::string host;
    int port;  // 0: refused, -1: silent
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CliConnectionTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(CliConnectionTest, ExitsThreeWithinTheTimeOutNamingAddressAndPort)
{
    testing_support::SilentListener silent;
    const FailCase& c = GetParam();
    const std::string port = std::to_string(c.port == 0 ? testing_support::closed_port() : c.port < 0 ? silent.port() : c.port);
    const Outcome outcome = run_cli({c.host, "-p", port, "-t", "700", "read", "inputs"}, "secret");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_LT(outcome.seconds, 0.7 + 0.5);
    EXPECT_NE(outcome.err.find(c.host + " port " + port), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(Failures, CliConnectionTest,
                         ::testing::Values(FailCase{"refused", "127.0.0.1", 0}, FailCase{"silent", "127.0.0.1", -1},
                                           FailCase{"name_not_found", testing_support::unresolvable_host(), 42280}),
                         [](const auto& info) { return std::string(info.param.name); });

// The option forms GNU users write; %p stands for the device's port.
class CliOptionFormTest : public CliTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(CliOptionFormTest, AreTakenAsTheyAreMeant)
{
    std::vector<std::string> arguments = GetParam();
    for (std::string& argument : arguments) {
        if (const auto at = argument.find("%p"); at != std::string::npos)
            argument.replace(at, 2, std::to_string(device.port()));
    }
    const Outcome outcome = run_cli(arguments, "secret");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_csv(outcome.out).size(), 1u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CliOptionFormTest,
    ::testing::Values(std::vector<std::string>{"--port=%p", "--format=csv", "127.0.0.1", "read", "inputs"},
                      std::vector<std::string>{"-p%p", "-fcsv", "127.0.0.1", "read", "inputs"},
                      std::vector<std::string>{"127.0.0.1", "read", "-p", "%p", "inputs", "-f", "csv"},
                      std::vector<std::string>{"-qfcsv", "-p%p", "--", "127.0.0.1", "read", "inputs"},
                      std::vector<std::string>{"--timeout=1000", "-i5", "-p", "%p", "-f", "csv", "127.0.0.1", "read",
                                               "inputs"}));

class CliUsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CliUsageTest, BadUsageExitsTwoWithAMessageAndTheUsageLine)
{
    const Outcome outcome = run_cli(GetParam());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("Usage: tavrix-cli"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliUsageTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1"},
                      std::vector<std::string>{"127.0.0.1", "read"},
                      std::vector<std::string>{"127.0.0.1", "read", "counter", "2"},
                      std::vector<std::string>{"127.0.0.1", "set", "output", "0", "maybe"},
                      std::vector<std::string>{"127.0.0.1", "watch", "everything"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--port", "0"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--format", "xml"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--timeout"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--bogus"},
                      std::vector<std::string>{"", "read", "inputs"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--password-stdin"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--port=70000"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "-x"},
                      std::vector<std::string>{"127.0.0.1", "read", "output"},
                      std::vector<std::string>{"127.0.0.1", "read", "input", "2"},
                      std::vector<std::string>{"127.0.0.1", "read", "inputs", "--reconnect"},
                      std::vector<std::string>{"127.0.0.1", "watch", "--reconnect", "--reconnect-max", "0"},
                      std::vector<std::string>{"127.0.0.1", "watch", "--reconnect-max", "5"},
                      std::vector<std::string>{"127.0.0.1", "watch", "--timeout", "49"}));

}  // namespace
