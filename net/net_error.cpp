#include "net/net_error.h"

#include <cstring>

namespace tavrix::net {

SocketError::SocketError(int code, const std::string& text)
    : NetError("Socket error " + std::to_string(code) + ": " + text)
{
}

std::string system_error_text(int error_number)
{
    char buffer[256];
    // The GNU form: returns the text, in the buffer or a static one.
    return ::strerror_r(error_number, buffer, sizeof buffer);
}

void throw_socket_error(int error_number)
{
    throw SocketError(error_number, system_error_text(error_number));
}

}  // namespace tavrix::net
