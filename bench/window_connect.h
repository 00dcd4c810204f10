#pragma once

#include <cstdint>

class Ttavrix_ascii_client;

namespace bench {

// Types the address into the window, clicks Connect and runs the event loop
// until the window shows the link up; throws when it does not within 5 s.
void connect_window(Ttavrix_ascii_client& window, std::uint16_t port);

}  // namespace bench
