#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavrix::gateway {

// The Prometheus text format (0.0.4), written family by family: HELP and
// TYPE once, then the family's samples.
class MetricsText {
public:
    using Label = std::pair<std::string_view, std::string_view>;
    using Labels = std::span<const Label>;

    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    void sample(std::string_view name, Labels labels, unsigned long long value);
    std::string take() { return std::move(text_); }

private:
    void start(std::string_view name, Labels labels);
    std::string text_;
};

}  // namespace tavrix::gateway
