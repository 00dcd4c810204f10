#pragma once

#include "session/answer_policy.h"

#include <algorithm>
#include <chrono>
#include <optional>

// Whether the device has gone quiet: a read the user asked for, or polls,
// went out and nothing has come back for a while. Requests stay
// fire-and-forget; this only tells. Polls are judged by the session's
// AnswerPolicy with `poll_rules`; reads of the user's are not polls, and are
// watched here.
class AnswerWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A tick waits for the previous tick's answers at most a second; polls
    // count as quiet once `poll_rules.max_missed` in a row went unanswered,
    // and are said once the first of them is `poll_quiet_after` old. A read
    // of the user's counts after `read_quiet_after`.
    static constexpr tavrix::AnswerRules poll_rules{
        .timeout = std::chrono::seconds(1), .max_missed = 3, .wait_for_late = false};
    static constexpr std::chrono::seconds poll_quiet_after{10};
    static constexpr std::chrono::seconds read_quiet_after{2};

    // A new link, or a frame of any kind, asked or not: no read is
    // unanswered, and a quiet of the polls counts from now at the earliest
    // (the policy's misses end only with a complete answer).
    void answered(Clock::time_point now)
    {
        read_unanswered_ = false;
        answered_at_ = now;
    }
    void read_asked(Clock::time_point now)
    {
        if (!read_unanswered_)
            first_unanswered_read_ = now;
        read_unanswered_ = true;
    }

    // Whole seconds since the first request that got no answer, once that
    // counts (polls only while `polling`, as `polls` judged them); of both,
    // the longer.
    std::optional<long long> quiet_for(Clock::time_point now, bool polling, const tavrix::AnswerPolicy& polls) const
    {
        const auto since = quiet_since(now, polling, polls);
        if (!since)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    }

    // When quiet_for() can next change: the moment a quiet starts to count,
    // then each next whole second of it, or, while nothing counts yet, a
    // second from now, to look again.
    Clock::time_point next_change(Clock::time_point now, bool polling, const tavrix::AnswerPolicy& polls) const
    {
        auto next = now + std::chrono::seconds(1);
        if (const auto since = quiet_since(now, polling, polls))
            return *since + std::chrono::duration_cast<std::chrono::seconds>(now - *since) + std::chrono::seconds(1);
        if (read_unanswered_)
            next = std::min(next, first_unanswered_read_ + read_quiet_after);
        if (const auto polls_since = polls_quiet_since(polls); polling && polls_since)
            next = std::clamp(*polls_since + poll_quiet_after, now, next);
        return next;
    }

private:
    // The start of the longest quiet that counts by now.
    std::optional<Clock::time_point> quiet_since(Clock::time_point now, bool polling,
                                                 const tavrix::AnswerPolicy& polls) const
    {
        std::optional<Clock::time_point> since;
        if (read_unanswered_ && now - first_unanswered_read_ >= read_quiet_after)
            since = first_unanswered_read_;
        const auto polls_since = polls_quiet_since(polls);
        if (polling && polls.given_up() && polls_since && now - *polls_since >= poll_quiet_after)
            since = since ? std::min(*since, *polls_since) : *polls_since;
        return since;
    }

    std::optional<Clock::time_point> polls_quiet_since(const tavrix::AnswerPolicy& polls) const
    {
        const auto since = polls.quiet_since();
        return since ? std::optional(std::max(*since, answered_at_)) : std::nullopt;
    }

    bool read_unanswered_ = false;
    Clock::time_point answered_at_{};
    Clock::time_point first_unanswered_read_;
};
