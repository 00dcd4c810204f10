#include "cli/one_request.h"

#include "cli/answers.h"
#include "cli/log.h"
#include "cli/reports.h"
#include "net/net_error.h"
#include "session/clear_check.h"

#include <functional>
#include <iostream>
#include <optional>
#include <vector>

namespace tavrix::cli {

namespace {

// The request that reads what a command reads or acts on.
Request read_of(const Command& c)
{
    if (c.groups.outputs)
        return Request::output_read();
    if (c.groups.inputs)
        return Request::input_read();
    return c.channel < 0 ? Request::all_counters_read() : Request::counter_read(c.channel);
}

// The connection ended while an answer was awaited: the cause.
struct Lost {
    std::string cause;
};

// Sends and awaits, over one open session.
class Exchange {
public:
    Exchange(const Options& options, const std::u16string& password, SessionLoop& loop, Reports& reports,
             DeviceSession& session)
        : options_(options), password_(password), loop_(loop), reports_(reports), session_(session)
    {
    }

    // Sends `requests` at once; nothing that came before them answers
    // them. Throws Lost.
    void send(const std::vector<Request>& requests)
    {
        reports_.frames.clear();
        try {
            for (const Request& request : requests)
                session_.send(request, password_, SessionClock::now());
        } catch (const net::NetError& error) {
            throw Lost{reports_.end_cause.value_or(error.what())};
        }
        deadline_ = SessionClock::now() + options_.timeout;
    }

    // Hands each frame that comes after the send to `take` until it says it
    // has all it needs: then true; false when the time-out passed or a
    // signal came first. Throws Lost.
    bool await(const std::function<bool(const ParseResult&)>& take)
    {
        while (!loop_.signal()) {
            for (const Arrival& arrival : reports_.frames) {
                if (take(arrival.result)) {
                    reports_.frames.clear();
                    return true;
                }
            }
            reports_.frames.clear();
            if (reports_.end_cause)
                throw Lost{*reports_.end_cause};
            if (SessionClock::now() >= deadline_)
                break;
            loop_.wait(&session_, deadline_);
        }
        return false;
    }

    // The first frame that answers for the command's group, if one came.
    std::optional<ParseResult> answer()
    {
        const Command& c = options_.command;
        std::optional<ParseResult> answer;
        await([&](const ParseResult& result) {
            if (answers(result, c.groups, c.channel))
                answer = result;
            return answer.has_value();
        });
        return answer;
    }

private:
    const Options& options_;
    const std::u16string& password_;
    SessionLoop& loop_;
    Reports& reports_;
    DeviceSession& session_;
    TimePoint deadline_{};
};

// Exit status and message when nothing came. The password is named only
// when not even a read was answered: the device ignores such requests.
int unanswered(const Options& options, const Reports& reports, bool read_answered)
{
    if (reports.too_long)
        say_error("no readable answer from " + address(options) + ": " + too_long_text());
    else if (read_answered)
        say_error("no answer from " + address(options) + " within " + std::to_string(options.timeout.count()) +
                  " ms to the read after the clear");
    else
        say_error("no answer from " + address(options) + " within " + std::to_string(options.timeout.count()) +
                  " ms; a wrong password is the usual cause, as the device ignores such requests");
    return no_answer;
}

void print(const Options& options, std::chrono::system_clock::time_point sent, const LatestState& values)
{
    Record record;
    record.time = sent;
    record.values = values;
    Printer(options.format, Fields::of(options.command), options.header, std::cout).print(record);
}

// Sends `requests` and prints the first answer for the command's group,
// whose values are left in `values`; nothing there after a signal.
int print_answer(const Options& options, Exchange& exchange, const Reports& reports, const SessionLoop& loop,
                 const std::vector<Request>& requests, LatestState& values)
{
    const auto sent = std::chrono::system_clock::now();
    exchange.send(requests);
    const std::optional<ParseResult> answer = exchange.answer();
    if (loop.signal())
        return success;
    if (!answer)
        return unanswered(options, reports, false);
    if (const auto* failure = std::get_if<ConversionFailure>(&*answer)) {
        say_error("cannot read the answer from " + address(options) + ": " + quoted(*failure));
        return no_answer;
    }
    values.fold(*answer);
    print(options, sent, values);
    return success;
}

// The switch and a read of the outputs go out together; the verdict is the
// first output state that comes after the switch, whether or not the device
// answers the switch itself.
int set(const Options& options, Exchange& exchange, const Reports& reports, const SessionLoop& loop)
{
    const Command& command = options.command;
    LatestState values;
    const int status = print_answer(options, exchange, reports, loop,
                                    {Request::output_switch(command.channel, command.on), Request::output_read()},
                                    values);
    if (status != success || !values.outputs)
        return status;
    if ((command.channel == 0 ? values.outputs->output0 : values.outputs->output1) != command.on) {
        say_error(address(options) + " reports output " + std::to_string(command.channel) + ' ' +
                  (command.on ? "off" : "on") + " after it was asked to switch it " + (command.on ? "on" : "off"));
        return no_answer;
    }
    return success;
}

// The counters are read, cleared and read back; the verdict comes from the
// two reads, by the rule the gateway judges a clear by too.
int clear(const Options& options, Exchange& exchange, const Reports& reports, const SessionLoop& loop)
{
    const Command& command = options.command;
    exchange.send({read_of(command)});
    const std::optional<ParseResult> first = exchange.answer();
    if (loop.signal())
        return success;
    if (!first)
        return unanswered(options, reports, false);
    LatestState before;
    before.fold(*first);

    // The read-back is the other form of counter read than the clear, so
    // that an answer to the clear, where the device gives one, is never
    // taken for it.
    const bool both = command.channel < 0;
    const auto sent = std::chrono::system_clock::now();
    exchange.send(both ? std::vector{Request::all_counters_clear(), Request::counter_read(0), Request::counter_read(1)}
                       : std::vector{Request::counter_clear(command.channel), Request::all_counters_read()});
    LatestState after;
    const bool read_back = exchange.await([&](const ParseResult& result) {
        if (both ? std::holds_alternative<CounterValue>(result) : std::holds_alternative<BothCounterValues>(result))
            after.fold(result);
        return both ? after.counter[0] && after.counter[1] : after.counter[command.channel].has_value();
    });
    if (loop.signal())
        return success;
    if (!read_back)
        return unanswered(options, reports, true);
    print(options, sent, after);
    const auto text = [](const std::optional<std::u16string>& t) {
        return t ? std::optional(utf8(*t)) : std::nullopt;
    };
    std::string unconfirmed;
    for (int i = 0; i < 2; ++i) {
        if (!both && i != command.channel)
            continue;
        const std::optional<std::string> was = text(before.counter[i]), is = text(after.counter[i]);
        if (!clear_confirmed(was, is))
            unconfirmed += (unconfirmed.empty() ? "" : "; ") + unconfirmed_clear(i, was, is);
    }
    if (!unconfirmed.empty()) {
        say_error(address(options) + " shows no clear: " + unconfirmed);
        return no_answer;
    }
    return success;
}

int exchange(const Options& options, Exchange& exchange, const Reports& reports, const SessionLoop& loop)
{
    switch (options.command.action) {
    case Action::set:
        return set(options, exchange, reports, loop);
    case Action::clear:
        return clear(options, exchange, reports, loop);
    default: {
        LatestState values;
        return print_answer(options, exchange, reports, loop, {read_of(options.command)}, values);
    }
    }
}

}  // namespace

int run_one_request(const Options& options, const std::u16string& password, SessionLoop& loop)
{
    Reports reports;
    DeviceSession session(options.host, options.port, reports, SessionClock::now(),
                          {.connect = options.timeout, .stalled = options.timeout});
    while (!reports.connected_now && !reports.connect_failure && !loop.signal())
        loop.wait(&session, TimePoint::max());
    if (reports.connect_failure) {
        say_error("cannot connect to " + address(options) + ": " + *reports.connect_failure);
        return link_failed;
    }
    int status = success;
    try {
        Exchange asking(options, password, loop, reports, session);
        if (!loop.signal())
            status = exchange(options, asking, reports, loop);
    } catch (const Lost& lost) {
        say_error("lost the connection to " + address(options) + ": " + lost.cause);
        status = link_failed;
    }
    loop.close(session);
    return status;
}

}  // namespace tavrix::cli
