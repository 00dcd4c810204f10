#pragma once

#include "text/log.h"

#include <string>
#include <string_view>

namespace tavrix::cli {

using text::Priority;

// Writes `message` (one or more lines) to standard error, each line begun as
// standard error wants: the journal's priority, the time, or nothing.
inline void say(Priority priority, std::string_view message)
{
    static const text::Log log(text::LevelWords::none);
    log.write(priority, message);
}

// One line of the program's own, at a priority.
inline void say_error(const std::string& message) { say(Priority::error, "tavrix-cli: " + message); }
inline void say_warning(const std::string& message) { say(Priority::warning, "tavrix-cli: " + message); }
inline void say_info(const std::string& message) { say(Priority::info, "tavrix-cli: " + message); }

}  // namespace tavrix::cli
