#pragma once

#include "gateway/command.h"
#include "text/quoted.h"

#include <string>
#include <string_view>
#include <variant>

namespace tavrix::gateway {

// Why a command topic and payload ask for nothing: what the module's error
// topic says, and the command as it names it.
struct CommandFault {
    std::string command;
    std::string error;
    bool operator==(const CommandFault&) const = default;
};

// A command from its topic below the module ("output/1/set", "counter/0/clear",
// "counter/clear") and its payload.
std::variant<Command, CommandFault> parse_command(std::string_view topic, std::string_view payload);

// What a client sent, as a log line or an error shows it.
using text::quoted;

}  // namespace tavrix::gateway
