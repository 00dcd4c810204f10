#pragma once

#include "cli/options.h"
#include "protocol/escape.h"
#include "session/latest_state.h"
#include "text/utf8.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>

namespace tavrix::cli {

// The values one answer or one poll gave, and when it was asked; a field
// without a value is missing. An event record (watch: the device lost, or
// back) carries no values.
struct Record {
    std::chrono::system_clock::time_point time;
    LatestState values;
    std::optional<std::chrono::system_clock::time_point> arrived;  // watch: when its newest frame came
    std::string event;  // "lost" or "back"; empty: values
    std::string cause;  // of a loss
    bool late = false;  // watch: the late answer to the poll of `time`, which was missed
};

// Which fields a command prints, in column order: output0, output1, input0,
// input1, counter0, counter1.
struct Fields {
    bool output[2] = {false, false}, input[2] = {false, false}, counter[2] = {false, false};
    bool watch = false;  // the arrival time, and event, cause and late (CSV: columns after the values)

    static Fields of(const Command& command);
};

// A record could not be written out whole (a full disk, a closed pipe or
// descriptor); the message says why.
class OutputFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes records to standard output in one format, each starting with its
// time (ISO 8601, UTC, milliseconds); a CSV header goes first unless left
// out. Device texts are escaped where they could break a record: control
// characters in text, quotes in CSV and JSON. In JSON a counter is a number
// when the device sent a decimal integer (up to 19 digits), otherwise its
// text as a string. Each record is flushed as it is written; print() throws
// OutputFailed when that fails.
class Printer {
public:
    Printer(Format format, Fields fields, bool header, std::ostream& out);
    void print(const Record& record);

private:
    Format format_;
    Fields fields_;
    bool header_done_;
    std::ostream& out_;
};

using text::utf8;

}  // namespace tavrix::cli
