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

// The caller gave up waiting for a connect (the window is closing).
class ConnectCancelled : public NetError {
public:
    ConnectCancelled() : NetError("Connection attempt cancelled") {}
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
    int code() const { return code_; }

private:
    int code_;
};

// A send that could not hand its bytes to the transport in time; says how
// long the device took no data.
class SendTimeoutError : public NetError {
public:
    explicit SendTimeoutError(long long idle_ms);
};

// The system's text for an error number; safe from any thread.
std::string system_error_text(int error_number);

// SocketError from errno.
[[noreturn]] void throw_socket_error(int error_number);

}  // namespace tavrix::net
