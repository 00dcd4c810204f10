// The simulated device's request reader on any stream: never crashes, holds
// at most one request's worth of bytes, and finds the same requests whether
// the stream comes whole or in pieces.

#include "device/request_matcher.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Found {
    int kind;
    int index;
    bool on;
    bool operator==(const Found&) const = default;
};

void collect(const std::vector<tavrix::device::MatchedRequest>& matches, std::vector<Found>& out)
{
    for (const auto& m : matches) {
        if (m.outcome == tavrix::device::MatchedRequest::Outcome::Valid)
            out.push_back({static_cast<int>(m.request.kind), m.request.index, m.request.on});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::string password = provider.ConsumeRandomLengthString(16);
    const std::size_t piece = provider.ConsumeIntegralInRange<std::size_t>(1, 32);
    // Streams built from request-like words find far more than random bytes.
    std::string stream;
    static const char* const words[] = {"GET ", "/output", "/input", "/counter", "clear", "access", "0", "1",
                                        "?PW=", "&", "State=ON&", "State=OFF&", "GE", "G"};
    while (provider.remaining_bytes() > 0) {
        if (provider.ConsumeBool())
            stream += words[provider.ConsumeIntegralInRange<std::size_t>(0, std::size(words) - 1)];
        else if (provider.ConsumeBool())
            stream += password;
        else
            stream += provider.ConsumeRandomLengthString(4);
    }

    const std::size_t bound = 32 + password.size();
    std::vector<Found> whole;
    tavrix::device::RequestMatcher one(password);
    collect(one.feed(stream), whole);
    if (one.pending() > bound)
        std::abort();

    std::vector<Found> pieces;
    tavrix::device::RequestMatcher other(password);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        collect(other.feed(std::string_view(stream).substr(at, piece)), pieces);
        if (other.pending() > bound)
            std::abort();
    }
    if (whole != pieces)
        std::abort();
    return 0;
}
