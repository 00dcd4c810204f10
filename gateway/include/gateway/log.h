#pragma once

// The gateway logs through the programs' shared log: errors and warnings
// named in words where the journal's priority does not show them.
#include "text/iso_time.h"
#include "text/log.h"

namespace tavrix::gateway {

using text::iso_time;
using text::Log;

}  // namespace tavrix::gateway
