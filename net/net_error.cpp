#include "net/net_error.h"

#include <cstring>

namespace tavrix::net {

SocketError::SocketError(int code, const std::string& text)
    : NetError("Socket error " + std::to_string(code) + ": " + text), code_(code)
{
}

SendTimeoutError::SendTimeoutError(long long timeout_ms)
    : NetError("Send timed out: the device took no data for " + std::to_string(timeout_ms) +
               " ms, so the connection was closed")
{
}

void throw_socket_error(int error_number)
{
    throw SocketError(error_number, std::strerror(error_number));
}

}  // namespace tavrix::net
