/*
 * Chooses which values of a record are shown and writes each record as text, CSV or JSON lines.
 * Fields::of turns a command into a fixed selection; Printer keeps it, and print() has fields_of
 * pair the selected names with the record's values before the branch for the format builds the
 * output. Because the selection does not depend on the record, CSV rows keep the columns of the
 * header. An event record shows a name and a cause in place of values.
 */
#include "cli/record.h"

#include "text/iso_time.h"
#include "text/json.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrix::cli {

using text::iso_time;
using text::json_string;

// A negative channel selects both. With channel 1 and all groups chosen, a set gives output0,
// output1, input1 and counter1; another action leaves output0 out.
Fields Fields::of(const Command& command)
{
    Fields fields;
    for (int i = 0; i < 2; ++i) {
        // set reports both outputs, as the device does.
        const bool this_one = command.channel < 0 || command.channel == i;
        fields.output[i] = command.groups.outputs && (this_one || command.action == Action::set);
        fields.input[i] = command.groups.inputs && this_one;
        fields.counter[i] = command.groups.counters && this_one;
    }
    fields.watch = command.action == Action::watch;
    return fields;
}

namespace {

// Decides whether JSON gets a bare number or a string: "42" passes, while an empty text, "-5" and
// a run of 20 digits do not. Nineteen digits still fit an unsigned 64-bit integer.
bool decimal_integer(const std::string& text)
{
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string csv_field(const std::string& text)
{
    // Only text with a separator, a quote or a line break is quoted; a"b comes out as "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

// An empty `state` means the value is not known. `text` is null for outputs and inputs, which
// tells the kinds apart; otherwise it points into the Record, so a Field must not outlive that.
struct Field {
    const char* name;
    std::optional<bool> state;                 // for an output or input
    const std::optional<std::u16string>* text;  // for a counter
};

std::optional<bool> channel(const auto& states, bool first)
{
    if (!states)
        return std::nullopt;
    const auto [zero, one] = *states;
    return first ? zero : one;
}

std::vector<Field> fields_of(const Record& r, const Fields& f)
{
    const LatestState& v = r.values;
    static const char* const names[3][2] = {{"output0", "output1"}, {"input0", "input1"}, {"counter0", "counter1"}};
    std::vector<Field> fields;
    for (int i = 0; i < 2; ++i) {
        if (f.output[i])
            fields.push_back({names[0][i], channel(v.outputs, i == 0), nullptr});
    }
    for (int i = 0; i < 2; ++i) {
        if (f.input[i])
            fields.push_back({names[1][i], channel(v.inputs, i == 0), nullptr});
    }
    for (int i = 0; i < 2; ++i) {
        if (f.counter[i])
            fields.push_back({names[2][i], std::nullopt, &v.counter[i]});
    }
    return fields;
}

}  // namespace

// header_done_ starts out true when no header is due, so print() has a single flag to test.
Printer::Printer(Format format, Fields fields, bool header, std::ostream& out)
    : format_(format), fields_(fields), header_done_(!header || format != Format::csv), out_(out)
{
}

void Printer::print(const Record& record)
{
    const std::vector<Field> fields = fields_of(record, fields_);
    const bool event = !record.event.empty();
    const std::string arrived = record.arrived ? iso_time(*record.arrived) : std::string();
    std::string line;
    // The header goes out in the same write as the first record, so a run that prints no record
    // prints no header.
    if (!header_done_) {
        line = "time";
        for (const Field& f : fields)
            line.append(",").append(f.name);
        if (fields_.watch)
            line += ",arrived,event,cause,late";
        line += '\n';
        header_done_ = true;
    }
    switch (format_) {
    case Format::text:
        line += iso_time(record.time);
        if (event) {
            line.append(" event=").append(record.event);
            if (!record.cause.empty())
                line.append(" cause=").append(json_string(record.cause));
            break;
        }
        for (const Field& f : fields) {
            line.append(" ").append(f.name) += '=';
            if (f.state)
                line += *f.state ? "on" : "off";
            else if (f.text && *f.text)
                line += escape_controls(utf8(**f.text));
        }
        if (fields_.watch)
            line.append(" arrived=").append(arrived).append(record.late ? " late" : "");
        break;
    case Format::csv:
        line += iso_time(record.time);
        for (const Field& f : fields) {
            line += ',';
            // An event row leaves the value cells empty but keeps their commas, so the later
            // columns stay in place.
            if (f.state && !event)
                line += *f.state ? "1" : "0";
            else if (f.text && *f.text && !event)
                line += csv_field(utf8(**f.text));
        }
        if (fields_.watch)
            line.append(",").append(arrived).append(",").append(record.event).append(",").append(csv_field(record.cause))
                .append(",").append(record.late ? "true" : "");
        break;
    case Format::jsonl:
        line.append("{\"time\":\"").append(iso_time(record.time)) += '"';
        if (event) {
            line.append(",\"event\":").append(json_string(record.event));
            if (!record.cause.empty())
                line.append(",\"cause\":").append(json_string(record.cause));
            line += '}';
            break;
        }
        for (const Field& f : fields) {
            line.append(",\"").append(f.name).append("\":");
            // The test is on `text`, not on `state`, because a counter has no state either and
            // would come out as null.
            if (!f.text)
                line += f.state ? (*f.state ? "true" : "false") : "null";
            else if (!*f.text)
                line += "null";
            else if (const std::string value = utf8(**f.text); decimal_integer(value))
                line += value;
            else
                line += json_string(value);
        }
        if (fields_.watch)
            line.append(",\"arrived\":").append(record.arrived ? '"' + arrived + '"' : std::string("null"));
        if (record.late)
            line += ",\"late\":true";
        line += '}';
        break;
    }
    // Clearing errno keeps an older error out of the message, and the flush makes a failed write
    // show in this call instead of a later one.
    errno = 0;
    out_ << line << '\n' << std::flush;
    if (!out_)
        throw OutputFailed(std::string("cannot write the output: ") +
                           (errno != 0 ? std::strerror(errno) : "the stream failed"));
}

}  // namespace tavrix::cli
