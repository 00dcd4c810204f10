#pragma once

#include <string>

namespace tavrix::gateway {

// A command for one module, as the MQTT topic and payload gave it.
struct Command {
    enum class Kind { set_output, clear_counter, clear_counters };
    Kind kind = Kind::set_output;
    int index = 0;
    bool on = false;
    std::string text;  // as the error topic names it: "output/0/set ON"
    bool operator==(const Command&) const = default;
};

}  // namespace tavrix::gateway
