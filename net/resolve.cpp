/*
 * Turns host text into an IPv4 address in network byte order, trying first what needs no name
 * server. resolve_ipv4() calls getaddrinfo() only when ipv4_without_lookup() returns nothing, and
 * a failure of either leaves as a LookupError worded for the user.
 */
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

[[noreturn]] void throw_lookup_error(const std::string& host, int status)
{
    const std::string quoted = "'" + host + "'";
    switch (status) {
    case EAI_SYSTEM:
        throw LookupError("The address " + quoted + " could not be looked up: " + system_error_text(errno));
    case EAI_AGAIN:
        throw LookupError("The address " + quoted + " could not be looked up now; the name server did not answer (" +
                          ::gai_strerror(status) + ")");
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
        throw LookupError("The host " + quoted +
                          " has no IPv4 address; the device is reached over IPv4 only (" + ::gai_strerror(status) +
                          ")");
    default:
        throw LookupError("The host " + quoted + " was not found (" + ::gai_strerror(status) + ")");
    }
}

}  // namespace

std::optional<std::uint32_t> ipv4_without_lookup(std::string_view host)
{
    // The length test keeps "localhost.x" from matching on its first nine letters, and keeps the
    // comparison inside a view that need not end in NUL.
    if (host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0)
        return htonl(INADDR_LOOPBACK);
    const std::string name(host);
    if (name.find('\0') != std::string::npos)
        throw_lookup_error(name, EAI_NONAME);
    in_addr dotted{};
    in6_addr ipv6{};
    if (::inet_pton(AF_INET, name.c_str(), &dotted) == 1)
        return dotted.s_addr;
    if (::inet_pton(AF_INET6, name.c_str(), &ipv6) == 1)
        throw LookupError("'" + name + "' is an IPv6 address; the device is reached over IPv4 only, so it cannot be used");
    return std::nullopt;
}

std::uint32_t resolve_ipv4(std::string_view host)
{
    if (const std::optional<std::uint32_t> address = ipv4_without_lookup(host))
        return *address;
    const std::string name(host);
    addrinfo hints{};
    // Restricts the results to IPv4, which the cast to sockaddr_in below relies on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0)
        throw_lookup_error(name, status);
    // Copied out before the list that holds it is freed.
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

}  // namespace tavrix::net
