/*
 * Each call opens one blocking connection, sends the request, reads until the stream ends and
 * splits the text at the blank line after the headers. A failed bind, connect or send, or text
 * that is not a whole HTTP header, gives status 0 and an empty body, so a caller can poll a server
 * that is still starting without handling errors.
 */
#pragma once

// A plain HTTP/1.0 GET on 127.0.0.1: the status and the body; from the
// source address given (any of 127/8 is this host's), or the kernel's choice.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testing_support {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

inline HttpAnswer http_get(std::uint16_t port, const std::string& path, const char* source = nullptr)
{
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits each recv to five seconds, not the whole exchange; running out ends the read loop
    // just as a close does.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (source) {
        // The port stays 0, so the kernel picks one and only the address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return answer;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return answer;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // end the test.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return answer;
    }
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t end = text.find("\r\n\r\n");
    if (text.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return answer;
    // In "HTTP/1.0 200 OK" the first space is at 8, so the three characters from 9 give 200.
    answer.status = std::stoi(text.substr(text.find(' ') + 1, 3));
    answer.body = text.substr(end + 4);
    return answer;
}

}  // namespace testing_support
