#pragma once

#include <stdexcept>
#include <string>

namespace tavrix::net {

// Every failure of the connection layer. The message is what the user sees.
class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection is not open (never opened, closed by us, or found closed).
class ConnectionClosedError : public NetError {
public:
    ConnectionClosedError() : NetError("Connection closed") {}
};

// The address typed could not be turned into an IPv4 address.
class LookupError : public NetError {
public:
    using NetError::NetError;
};

// A failure reported by the operating system, with its number and text.
class SocketError : public NetError {
public:
    SocketError(int code, const std::string& text);
};

// The system's text for an error number; safe from any thread.
std::string system_error_text(int error_number);

// SocketError from errno.
[[noreturn]] void throw_socket_error(int error_number);

}  // namespace tavrix::net
