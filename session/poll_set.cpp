/*
 * Turns a session's deadline into a poll() timeout, and what poll() found into the session's next
 * step.
 */
#include "session/poll_set.h"

#include <algorithm>

namespace tavrix {

int poll_timeout(TimePoint deadline, TimePoint now)
{
    if (deadline == TimePoint::max())
        return -1;
    if (deadline <= now)
        return 0;  // also for TimePoint::min(), which no subtraction may take
    constexpr std::chrono::milliseconds::rep day_ms = 24LL * 3600 * 1000;
    // 1.2 ms to go gives 2; the cap keeps the count within int.
    return static_cast<int>(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), day_ms));
}

void step_polled(DeviceSession& session, const pollfd& entry, TimePoint now)
{
    session.step(entry.fd >= 0 ? entry.revents : 0, now);
}

}  // namespace tavrix
