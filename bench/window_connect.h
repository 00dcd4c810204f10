#pragma once

#include <cstdint>

class Ttavrix_ascii_client;

namespace testing_support {
class TestDevice;
}

namespace bench {

// Types the address into the window, clicks Connect and runs the event loop
// until the window shows the link up; throws when it does not within 5 s.
void connect_window(Ttavrix_ascii_client& window, std::uint16_t port);
// Shows the window and connects it to `device`, which has taken the
// connection when this returns.
void connect_window(Ttavrix_ascii_client& window, testing_support::TestDevice& device);

}  // namespace bench
