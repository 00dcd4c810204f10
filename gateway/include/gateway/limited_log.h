#pragma once

#include "gateway/event_loop.h"
#include "gateway/log.h"
#include "text/line_budget.h"

#include <string_view>

namespace tavrix::gateway {

// The lines that others cause (commands, markers, what the broker sends):
// at most `per_second` of them a second, so that a flood of messages cannot
// flood the journal; once that second is over one line says how many were
// left out. What the broker sent goes in through text::quoted().
class LimitedLog final : private EventLoop::Timer {
public:
    static constexpr int default_per_second = 20;

    LimitedLog(const Log& log, EventLoop& loop, int per_second = default_per_second)
        : log_(log), loop_(loop), budget_(per_second) {}
    ~LimitedLog() override { loop_.cancel(*this); }

    void info(std::string_view text) { write(text::Priority::info, text); }
    void warning(std::string_view text) { write(text::Priority::warning, text); }

private:
    void write(text::Priority priority, std::string_view text);
    void due(Time now) override;
    void say_left_out(Time now);

    const Log& log_;
    EventLoop& loop_;
    text::LineBudget budget_;
};

}  // namespace tavrix::gateway
