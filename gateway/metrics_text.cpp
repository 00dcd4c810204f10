/*
 * Appends metrics in the Prometheus text format to one string; family() writes a head, and both
 * sample() overloads share start() for the name and labels before adding their value.
 */
#include "gateway/metrics_text.h"

#include <cstdio>

namespace tavrix::gateway {

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help)
{
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::start(std::string_view name, Labels labels)
{
    text_.append(name);
    if (labels.size() == 0) {
        text_ += ' ';
        return;
    }
    char separator = '{';
    for (const auto& [label, value] : labels) {
        text_ += separator;
        text_.append(label).append("=\"");
        // A raw quote or newline would end the value or the line early, so a"b is written as a\"b.
        for (char c : value) {
            if (c == '\\' || c == '"')
                text_ += '\\';
            if (c == '\n')
                text_.append("\\n");
            else
                text_ += c;
        }
        text_ += '"';
        separator = ',';
    }
    text_.append("} ");
}

void MetricsText::sample(std::string_view name, Labels labels, double value)
{
    start(name, labels);
    char number[40];
    // Seventeen significant digits let a reader recover the same double; 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g\n", value);
    text_.append(number);
}

void MetricsText::sample(std::string_view name, Labels labels, unsigned long long value)
{
    start(name, labels);
    text_.append(std::to_string(value)).append("\n");
}

}  // namespace tavrix::gateway
