#pragma once

#include "cli/options.h"
#include "cli/session_loop.h"

#include <string>

namespace tavrix::cli {

// read, set or clear: connects, asks, prints what the device reports and
// checks it; returns the exit status (an Exit), or 0 after a signal.
int run_one_request(const Options& options, const std::u16string& password, SessionLoop& loop);

}  // namespace tavrix::cli
