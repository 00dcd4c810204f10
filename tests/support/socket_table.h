#pragma once

// The kernel's table of the IPv4 sockets of a network namespace, as
// /proc/<process>/net/tcp (or udp) lists them: for a test that waits for a
// connection attempt under way, or for bytes queued toward a peer, where
// neither end tells it.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct SocketEntry {
    std::uint32_t local_address = 0;  // in network order, as htonl gives it
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    int state = 0;
    std::size_t send_queue = 0;     // bytes not yet acknowledged by the peer
    std::size_t receive_queue = 0;  // bytes not yet read by the program
};

inline constexpr int tcp_established = 0x01;
inline constexpr int tcp_syn_sent = 0x02;

// `process` names whose namespace: "self", or a process id.
inline std::vector<SocketEntry> socket_table(const std::string& process = "self", const std::string& protocol = "tcp")
{
    std::vector<SocketEntry> entries;
    std::ifstream table("/proc/" + process + "/net/" + protocol);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        // "  0: 0100007F:A4B5 0100007F:0035 02 00000000:00000000 ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        SocketEntry entry;
        entry.local_address = static_cast<std::uint32_t>(std::stoul(local.substr(0, local.find(':')), nullptr, 16));
        entry.local_port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        entry.remote_port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
        entry.state = std::stoi(state, nullptr, 16);
        entry.send_queue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        entry.receive_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        entries.push_back(entry);
    }
    return entries;
}

// Connection attempts of the namespace toward `port` whose handshake has
// gone out and is not yet answered.
inline std::size_t handshakes_toward(std::uint16_t port, const std::string& process = "self")
{
    std::size_t count = 0;
    for (const SocketEntry& entry : socket_table(process))
        count += entry.remote_port == port && entry.state == tcp_syn_sent ? 1 : 0;
    return count;
}

}  // namespace testing_support
