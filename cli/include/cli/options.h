#pragma once

#include "session/answer_policy.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrix::cli {

enum class Format { text, csv, jsonl };

// The groups of values a command reads, in the order the window polls them.
struct Groups {
    bool outputs = false;
    bool inputs = false;
    bool counters = false;
};

enum class Action { read, set, clear, watch };

struct Command {
    Action action = Action::read;
    Groups groups;        // read, clear, watch: what is read or cleared
    int channel = -1;     // read one output, input or counter, clear one counter, set one output; -1: all of the group
    bool on = false;      // set
};

struct Options {
    std::string host;
    Command command;
    std::uint16_t port = 42280;
    bool password_stdin = false;
    std::chrono::milliseconds timeout = default_answer_timeout;
    std::chrono::milliseconds interval{250};
    long long count = -1;  // watch: polls before it stops; -1: until interrupted
    // watch: polls in a row without a complete answer before it fails; 0: never
    long long max_missed = default_max_missed;
    Format format = Format::text;
    bool reconnect = false;  // watch: a lost connection is made again, with a growing pause
    std::chrono::seconds reconnect_max{30};  // watch --reconnect: the longest pause between attempts
    bool quiet = false;  // watch: no summary on standard error
    bool header = true;  // csv: a header line first
    bool help = false;
    bool version = false;
};

// A command line that can't be carried out; the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options may stand anywhere, each value as the word after its option.
Options parse_options(const std::vector<std::string>& arguments);

extern const char* const usage_line;
extern const char* const help_text;

}  // namespace tavrix::cli
