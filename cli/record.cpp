#include "cli/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace tavrix::cli {

Fields Fields::of(const Command& command)
{
    Fields fields;
    fields.output = command.groups.outputs;
    fields.input = command.groups.inputs;
    for (int i = 0; i < 2; ++i)
        fields.counter[i] = command.groups.counters && (command.channel < 0 || command.channel == i);
    return fields;
}

std::string utf8(std::u16string_view text)
{
    std::string out;
    for (const char16_t c : text) {  // the device's texts are ASCII and U+FFFD: no surrogates
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

std::string clock_text(std::chrono::system_clock::time_point time, bool utc)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm parts{};
    char text[96];  // room for any year the integers can hold
    if (utc) {
        ::gmtime_r(&seconds, &parts);
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    } else {
        ::localtime_r(&seconds, &parts);
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    }
    return text;
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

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
    std::vector<Field> fields;
    if (f.output)
        fields.insert(fields.end(), {{"output0", channel(v.outputs, true), nullptr},
                                     {"output1", channel(v.outputs, false), nullptr}});
    if (f.input)
        fields.insert(fields.end(), {{"input0", channel(v.inputs, true), nullptr},
                                     {"input1", channel(v.inputs, false), nullptr}});
    for (int i = 0; i < 2; ++i) {
        if (f.counter[i])
            fields.push_back({i == 0 ? "counter0" : "counter1", std::nullopt, &v.counter[i]});
    }
    return fields;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time)
{
    return clock_text(time, true);
}

Printer::Printer(Format format, Fields fields, bool with_clock, std::ostream& out)
    : format_(format), fields_(fields), with_clock_(with_clock), out_(out)
{
}

void Printer::print(const Record& record)
{
    const std::vector<Field> fields = fields_of(record, fields_);
    std::string line;
    switch (format_) {
    case Format::text:
        if (with_clock_)
            line = clock_text(record.time, false);
        for (const Field& f : fields) {
            if (!line.empty())
                line += ' ';
            line.append(f.name) += '=';
            if (f.state)
                line += *f.state ? "on" : "off";
            else if (f.text && *f.text)
                line += utf8(**f.text);
        }
        break;
    case Format::csv:
        if (!header_done_) {
            std::string header = "time";
            for (const Field& f : fields)
                header += std::string(",") + f.name;
            out_ << header << '\n';
            header_done_ = true;
        }
        line = rfc3339_utc(record.time);
        for (const Field& f : fields) {
            line += ',';
            if (f.state)
                line += *f.state ? "1" : "0";
            else if (f.text && *f.text)
                line += csv_field(utf8(**f.text));
        }
        break;
    case Format::jsonl:
        line = "{\"time\":\"" + rfc3339_utc(record.time) + '"';
        for (const Field& f : fields) {
            line += ",\"" + std::string(f.name) + "\":";
            if (!f.text)
                line += f.state ? (*f.state ? "true" : "false") : "null";
            else
                line += *f.text ? json_string(utf8(**f.text)) : "null";
        }
        line += '}';
        break;
    }
    errno = 0;
    out_ << line << '\n' << std::flush;
    if (!out_)
        throw OutputFailed(std::string("cannot write the output: ") +
                           (errno != 0 ? std::strerror(errno) : "the stream failed"));
}

}  // namespace tavrix::cli
