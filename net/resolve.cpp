#include "net/resolve.h"

#include "net/net_error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <string>

namespace tavrix::net {

namespace {

bool is_localhost(std::string_view host)
{
    return host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0;
}

}  // namespace

std::uint32_t resolve_ipv4(std::string_view host)
{
    if (is_localhost(host))
        return htonl(INADDR_LOOPBACK);
    const std::string name(host);
    if (name.find('\0') != std::string::npos)
        throw SocketError(EAI_NONAME, ::gai_strerror(EAI_NONAME));
    in_addr dotted{};
    if (::inet_pton(AF_INET, name.c_str(), &dotted) == 1)
        return dotted.s_addr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        if (status == EAI_SYSTEM && errno != 0)
            throw_socket_error(errno);
        throw SocketError(status, ::gai_strerror(status));
    }
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

}  // namespace tavrix::net
