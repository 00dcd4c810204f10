/*
 * Accepts clients on a background thread that lives from constructor to destructor. The thread
 * waits for a connection or for data together with a stop pipe, which is how the destructor ends
 * it. Received bytes are gathered until they hold whole packets, and the replies to these go out
 * together. Tests watch the outcome through a few values read from their own thread.
 */
#pragma once

// Just enough of an MQTT 3.1.1 broker on a free port of 127.0.0.1 to
// acknowledge every QoS 1 publish but one: on its first connection, the
// first publish on a given topic stays unacknowledged, as a broker that lost
// it would leave it. One connection at a time, on a thread of its own.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

class WithholdingBroker {
public:
    explicit WithholdingBroker(std::string topic) : topic_(std::move(topic))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in `address` is 0, so bind() lets the kernel choose a free one and
        // getsockname() reads it back.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(stop_) != 0)
            throw std::runtime_error("the withholding broker cannot listen");
        port_ = ntohs(address.sin_port);
        // Started last, because run() uses the listener and the pipe.
        thread_ = std::thread([this] { run(); });
    }
    ~WithholdingBroker()
    {
        // Nobody reads this byte, so the pipe stays readable: the wait in serve() ends, and after
        // it the one in run().
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
        // Joined before the descriptors are closed, as the thread still polls them.
        thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]})
            ::close(fd);
    }
    WithholdingBroker(const WithholdingBroker&) = delete;
    WithholdingBroker& operator=(const WithholdingBroker&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    // The withheld topic acknowledged on a later connection.
    bool topic_acknowledged_later() const { return acknowledged_later_; }

private:
    // Waits for `fd` or the stop; false at the stop.
    bool wait(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // Polls without a time limit and tries again after a failure such as an interrupting
        // signal.
        while (::poll(fds, 2, -1) < 0) {
        }
        // The stop wins if both are ready. A hang-up or error on `fd` also gives true, and the
        // call that follows meets it.
        return fds[1].revents == 0;
    }

    void run()
    {
        while (wait(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Counted before serving, so that serve() sees 1 throughout the first connection.
            ++connections_;
            serve(client);
            ::close(client);
        }
    }

    void serve(int client)
    {
        // TCP keeps no packet borders: one read may bring part of a packet or several, and the
        // rest waits here for the next.
        std::string in;
        char buffer[65536];
        while (wait(client)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            in.append(buffer, static_cast<std::size_t>(n));
            std::string out;
            while (true) {
                // Fixed header: type and flags, then the remaining length in 7-bit groups.
                std::size_t at = 1, length = 0;
                bool whole = false;
                // Low group first, with the top bit set while more follow: 0xC8 0x01 gives 72 + (1
                // << 7) = 200. `at` is then 3, where the body starts.
                for (int shift = 0; at < in.size() && !whole; shift += 7) {
                    const auto byte = static_cast<unsigned char>(in[at++]);
                    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
                    whole = !(byte & 0x80);
                }
                if (!whole || in.size() < at + length)
                    break;
                const auto first = static_cast<unsigned char>(in[0]);
                const std::string body = in.substr(at, length);
                in.erase(0, at + length);
                switch (first >> 4) {
                case 1: out += std::string("\x20\x02\x00\x00", 4); break;  // CONNECT: CONNACK, accepted
                case 3: {                                                  // PUBLISH
                    const std::size_t topic_length = static_cast<unsigned char>(body[0]) << 8 |
                                                     static_cast<unsigned char>(body[1]);
                    // QoS 0 expects no acknowledgement and carries no packet identifier.
                    if (((first >> 1) & 3) == 0)
                        break;
                    // Compares the whole topic, so one that merely begins with topic_ does not
                    // match.
                    const bool held = body.compare(2, topic_length, topic_) == 0;
                    // Holds back a single publish. Another one on this topic in the first
                    // connection is acknowledged, but does not count as acknowledged later.
                    if (held && connections_ == 1 && !withheld_) {
                        withheld_ = true;
                        break;
                    }
                    acknowledged_later_ = acknowledged_later_ || (held && connections_ > 1);
                    // The packet identifier follows the topic: for "a/b" the length is in bytes 0
                    // and 1, the topic in 2 to 4, the identifier in 5 and 6.
                    out += std::string("\x40\x02", 2) + body.substr(2 + topic_length, 2);  // PUBACK
                    break;
                }
                // Carries one return code, granting QoS 1, and so answers a subscription to one
                // topic filter.
                case 8: out += std::string("\x90\x03", 2) + body.substr(0, 2) + '\x01'; break;  // SUBACK
                case 12: out += std::string("\xD0\x00", 2); break;                               // PINGRESP
                case 14: return;                                                                 // DISCONNECT
                default: break;
                }
            }
            // MSG_NOSIGNAL turns a client that has gone into an error here instead of a SIGPIPE
            // that would end the test program.
            if (!out.empty() && ::send(client, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                return;
        }
    }

    std::string topic_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    // Atomic, because the broker's thread writes these two while tests read them.
    std::atomic<int> connections_{0};
    std::atomic<bool> acknowledged_later_{false};
    // Used by the broker's thread alone, so it needs no protection.
    bool withheld_ = false;
    std::thread thread_;
};

}  // namespace testing_support
