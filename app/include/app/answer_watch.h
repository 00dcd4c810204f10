#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

// Whether the device has gone quiet: a read the user asked for, or polls,
// went out and nothing has come back for a while. Requests stay
// fire-and-forget; this only tells.
class AnswerWatch {
public:
    using Clock = std::chrono::steady_clock;

    // How long without an answer counts: after a read of the user's, and
    // while polling, with at least how many polls out.
    static constexpr std::chrono::seconds read_quiet_after{2};
    static constexpr std::chrono::seconds poll_quiet_after{10};
    static constexpr int polls_at_least = 3;

    // A new link, or an answer: nothing is unanswered.
    void answered()
    {
        unanswered_polls_ = 0;
        read_unanswered_ = false;
    }
    void polled(Clock::time_point now)
    {
        if (unanswered_polls_ == 0)
            first_unanswered_poll_ = now;
        // Counted only as far as it matters, so that no run of polls overflows it.
        unanswered_polls_ = std::min(unanswered_polls_ + 1, polls_at_least);
    }
    void read_asked(Clock::time_point now)
    {
        if (!read_unanswered_)
            first_unanswered_read_ = now;
        read_unanswered_ = true;
    }

    // Whole seconds since the first request that got no answer, once that
    // counts (polls only while `polling`); of both, the longer.
    std::optional<long long> quiet_for(Clock::time_point now, bool polling) const
    {
        const auto since = quiet_since(now, polling);
        if (!since)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    }

    // When quiet_for() can next change: the moment a quiet starts to count,
    // then each next whole second of it, or, while nothing is unanswered, a
    // second from now, to look again.
    Clock::time_point next_change(Clock::time_point now, bool polling) const
    {
        auto next = now + std::chrono::seconds(1);
        if (const auto since = quiet_since(now, polling))
            return *since + std::chrono::duration_cast<std::chrono::seconds>(now - *since) + std::chrono::seconds(1);
        if (read_unanswered_)
            next = std::min(next, first_unanswered_read_ + read_quiet_after);
        if (polling && unanswered_polls_ >= polls_at_least)
            next = std::min(next, first_unanswered_poll_ + poll_quiet_after);
        return next;
    }

private:
    // The start of the longest quiet that counts by now.
    std::optional<Clock::time_point> quiet_since(Clock::time_point now, bool polling) const
    {
        std::optional<Clock::time_point> since;
        if (read_unanswered_ && now - first_unanswered_read_ >= read_quiet_after)
            since = first_unanswered_read_;
        if (polling && unanswered_polls_ >= polls_at_least && now - first_unanswered_poll_ >= poll_quiet_after)
            since = since ? std::min(*since, first_unanswered_poll_) : first_unanswered_poll_;
        return since;
    }

    int unanswered_polls_ = 0;
    bool read_unanswered_ = false;
    Clock::time_point first_unanswered_poll_;
    Clock::time_point first_unanswered_read_;
};
