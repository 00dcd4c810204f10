#pragma once

#include "text/json.h"

namespace tavrix::gateway {

using text::json_string;

}  // namespace tavrix::gateway
