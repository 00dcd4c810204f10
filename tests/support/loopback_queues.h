#pragma once

// What waits in a connection on 127.0.0.1, as the kernel lists it in
// /proc/net/tcp: seen from outside, without touching the descriptors.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace testing_support {

struct QueuedBytes {
    std::size_t untaken = 0;  // sent or still to send, not yet acknowledged by the peer
    std::size_t unread = 0;   // arrived, not yet read by the program
};

// The established connection from `local_port` to `remote_port` (0: any).
inline std::optional<QueuedBytes> loopback_queues(std::uint16_t local_port, std::uint16_t remote_port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = [](const std::string& address) {
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (state != "01" || (local_port && port(local) != local_port) || (remote_port && port(remote) != remote_port))
            continue;
        const std::size_t colon = queues.find(':');
        return QueuedBytes{std::stoul(queues.substr(0, colon), nullptr, 16),
                           std::stoul(queues.substr(colon + 1), nullptr, 16)};
    }
    return std::nullopt;
}

}  // namespace testing_support
