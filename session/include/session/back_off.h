#pragma once

#include <algorithm>
#include <chrono>

namespace tavrix {

// The pause before the next attempt to reach a device that was lost
// `outage` ago (counted from the loss, not from the last attempt): a tenth of
// the outage so far, at least half a second and at most `longest`. So an
// outage costs at most a tenth of its length beyond its end (a 5 s outage at
// most half a second, a minute's at most 6 s), while a device that stays away
// is asked ever more rarely.
inline std::chrono::milliseconds reconnect_pause(std::chrono::milliseconds outage,
                                                 std::chrono::milliseconds longest = std::chrono::seconds(30))
{
    using std::chrono::milliseconds;
    return std::clamp<milliseconds>(outage / 10, std::min<milliseconds>(milliseconds(500), longest), longest);
}

}  // namespace tavrix
