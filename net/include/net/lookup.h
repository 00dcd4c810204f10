#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrix::net {

// A name looked up on a helper thread, which holds nothing of the caller's:
// the caller watches fd() and takes the answer once it is readable. The
// system's look-up cannot be interrupted, so a caller that goes first leaves
// the thread to finish by itself.
class Lookup {
public:
    // Throws NetError when no thread or descriptor can be had.
    explicit Lookup(std::string host);
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    int fd() const;  // readable once the look-up has answered
    // The IPv4 address (network byte order). Throws LookupError, or
    // NetError before the answer.
    std::uint32_t take();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavrix::net
