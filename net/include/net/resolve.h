#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrix::net {

// IPv4 address (network byte order) of a host as the client resolves it: a
// dotted address as is, "localhost" in any letter case as 127.0.0.1, anything
// else through the system resolver (first IPv4 address). Throws NetError.
std::uint32_t resolve_ipv4(std::string_view host);

// The address when the host needs no name look-up (a dotted address or
// localhost); nothing when it does. Throws NetError for a text that can never
// name an IPv4 host (an IPv6 address, a NUL character).
std::optional<std::uint32_t> ipv4_without_lookup(std::string_view host);

}  // namespace tavrix::net
