#pragma once

#include <cstdint>
#include <string_view>

namespace tavrix::net {

// IPv4 address (network byte order) of a host as the client resolves it: a
// dotted address as is, "localhost" in any letter case as 127.0.0.1, anything
// else through the system resolver (first IPv4 address). Throws NetError.
std::uint32_t resolve_ipv4(std::string_view host);

}  // namespace tavrix::net
