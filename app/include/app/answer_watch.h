#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

// Whether a polled device has gone quiet: polls went out, and none has been
// answered for a while. Requests stay fire-and-forget; this only tells.
class AnswerWatch {
public:
    using Clock = std::chrono::steady_clock;

    // How long without an answer, with at least how many polls out, counts.
    static constexpr std::chrono::seconds quiet_after{10};
    static constexpr int polls_at_least = 3;

    // A new link, or an answer: nothing is unanswered.
    void answered() { unanswered_polls_ = 0; }
    void polled(Clock::time_point now)
    {
        if (unanswered_polls_ == 0)
            first_unanswered_ = now;
        // Counted only as far as it matters, so that no run of polls overflows it.
        unanswered_polls_ = std::min(unanswered_polls_ + 1, polls_at_least);
    }

    // Whole seconds since the first poll that got no answer, once it counts.
    std::optional<long long> quiet_for(Clock::time_point now) const
    {
        if (unanswered_polls_ < polls_at_least || now - first_unanswered_ < quiet_after)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(now - first_unanswered_).count();
    }

    // When quiet_for() can next change: the moment the quiet starts to count,
    // then each next whole second of it; while fewer polls are out, a second
    // from now, to look again.
    Clock::time_point next_change(Clock::time_point now) const
    {
        if (unanswered_polls_ < polls_at_least)
            return now + std::chrono::seconds(1);
        const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - first_unanswered_);
        return first_unanswered_ + std::max<Clock::duration>(quiet_after, quiet + std::chrono::seconds(1));
    }

private:
    int unanswered_polls_ = 0;
    Clock::time_point first_unanswered_;
};
