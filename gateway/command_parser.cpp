/*
 * Splits an MQTT topic at its slashes and matches the parts against three shapes: output/N/set,
 * counter/N/clear and counter/clear. The caller gets either a Command or a CommandFault with the
 * command's text and the reason. The first part is compared as it stands, so a topic prefix must
 * be gone before the call.
 */
#include "gateway/command_parser.h"

#include <vector>

namespace tavrix::gateway {
namespace {

std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> parts;
    // Empty levels are kept: "output//set" gives three parts, the middle one empty.
    for (std::size_t slash; (slash = text.find('/')) != text.npos; text.remove_prefix(slash + 1))
        parts.push_back(text.substr(0, slash));
    parts.push_back(text);
    return parts;
}

}  // namespace

std::variant<Command, CommandFault> parse_command(std::string_view topic, std::string_view payload)
{
    const std::vector<std::string_view> parts = split(topic);
    const bool indexed = parts.size() == 3 && (parts[1] == "0" || parts[1] == "1");
    Command command;
    command.index = indexed ? parts[1][0] - '0' : 0;
    command.text = topic;
    if (parts.size() == 3 && parts[0] == "output" && parts[2] == "set") {
        command.kind = Command::Kind::set_output;
        command.text.append(" ").append(payload.substr(0, 64));
        if (!indexed)
            return CommandFault{command.text, "no output " + quoted(parts[1], 64) + ": outputs are 0 and 1"};
        // The whole payload is compared, though the text above holds only its first 64 bytes: "ON"
        // with a trailing newline is refused.
        if (payload != "ON" && payload != "OFF")
            return CommandFault{command.text, "the payload must be ON or OFF, not " + quoted(payload, 64)};
        command.on = payload == "ON";
    } else if (parts.size() == 3 && parts[0] == "counter" && parts[2] == "clear") {
        // The payload plays no part in either form of clear.
        command.kind = Command::Kind::clear_counter;
        if (!indexed)
            return CommandFault{command.text, "no counter " + quoted(parts[1], 64) + ": counters are 0 and 1"};
    } else if (parts.size() == 2 && parts[0] == "counter" && parts[1] == "clear") {
        command.kind = Command::Kind::clear_counters;
    } else {
        return CommandFault{command.text, "not a command topic"};
    }
    return command;
}

}  // namespace tavrix::gateway
