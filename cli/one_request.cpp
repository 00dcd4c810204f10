#include "cli/one_request.h"

#include "cli/answers.h"
#include "cli/log.h"
#include "cli/reports.h"
#include "net/net_error.h"

#include <iostream>
#include <optional>

namespace tavrix::cli {

namespace {

// The request the window sends for a single command.
Request request_of(const Command& c)
{
    switch (c.action) {
    case Action::set:
        return Request::output_switch(c.channel, c.on);
    case Action::clear:
        return c.channel < 0 ? Request::all_counters_clear() : Request::counter_clear(c.channel);
    default:
        if (c.groups.outputs)
            return Request::output_read();
        if (c.groups.inputs)
            return Request::input_read();
        return c.channel < 0 ? Request::all_counters_read() : Request::counter_read(c.channel);
    }
}

// The counters a clear left at the value text they had before it, other
// than "0": those the device did not clear.
std::optional<int> kept_counter(const Command& command, const LatestState& before, const LatestState& after)
{
    for (int i = 0; i < 2; ++i) {
        if ((command.channel < 0 || command.channel == i) && before.counter[i] && after.counter[i] &&
            *before.counter[i] != u"0" && *before.counter[i] == *after.counter[i])
            return i;
    }
    return std::nullopt;
}

// The connection ended while an answer was awaited: the cause.
struct Lost {
    std::string cause;
};

// Asks and awaits, over one open session.
class Exchange {
public:
    Exchange(const Options& options, const std::u16string& password, SessionLoop& loop, Reports& reports,
             DeviceSession& session)
        : options_(options), password_(password), loop_(loop), reports_(reports), session_(session)
    {
    }

    // The answer to `request`; nothing when none came in time or a signal
    // came first. Throws Lost.
    std::optional<ParseResult> ask(const Request& request)
    {
        const Command& c = options_.command;
        reports_.frames.clear();  // anything before the request does not answer it
        try {
            session_.send(request, password_, SessionClock::now());
        } catch (const net::NetError& error) {
            throw Lost{reports_.end_cause.value_or(error.what())};
        }
        const TimePoint deadline = SessionClock::now() + options_.timeout;
        while (!loop_.signal()) {
            for (const Arrival& arrival : reports_.frames) {
                if (answers(arrival.result, c.groups, c.channel))
                    return arrival.result;
            }
            reports_.frames.clear();
            if (reports_.end_cause)
                throw Lost{*reports_.end_cause};
            if (SessionClock::now() >= deadline)
                break;
            loop_.wait(&session_, deadline);
        }
        return std::nullopt;
    }

private:
    const Options& options_;
    const std::u16string& password_;
    SessionLoop& loop_;
    Reports& reports_;
    DeviceSession& session_;
};

int exchange(const Options& options, Exchange& exchange, Reports& reports, const SessionLoop& loop)
{
    const Command& command = options.command;
    Command read = command;
    read.action = Action::read;
    // A clear is checked as a set is: the counters are read before and after.
    std::optional<ParseResult> before;
    if (command.action == Action::clear)
        before = exchange.ask(request_of(read));
    auto sent = std::chrono::system_clock::now();
    std::optional<ParseResult> answer = before || command.action != Action::clear ? exchange.ask(request_of(command))
                                                                                  : std::nullopt;
    if (answer && command.action == Action::clear) {
        sent = std::chrono::system_clock::now();
        answer = exchange.ask(request_of(read));
    }
    if (loop.signal())
        return success;
    if (!answer) {
        if (reports.too_long)
            say_error("no readable answer from " + address(options) + ": " + too_long_text());
        else
            say_error("no answer from " + address(options) + " within " + std::to_string(options.timeout.count()) +
                      " ms; a wrong password is the usual cause, as the device ignores such requests");
        return no_answer;
    }
    if (const auto* failure = std::get_if<ConversionFailure>(&*answer)) {
        say_error("cannot read the answer from " + address(options) + ": " + quoted(*failure));
        return no_answer;
    }
    Record record;
    record.time = sent;
    record.values.fold(*answer);
    Printer(options.format, Fields::of(command), options.header, std::cout).print(record);
    if (command.action == Action::set) {
        const auto& outputs = std::get<OutputStates>(*answer);
        if ((command.channel == 0 ? outputs.output0 : outputs.output1) != command.on) {
            say_error(address(options) + " reports output " + std::to_string(command.channel) + ' ' +
                      (command.on ? "off" : "on") + " after it was asked to switch it " + (command.on ? "on" : "off"));
            return no_answer;
        }
    }
    if (command.action == Action::clear) {
        LatestState earlier;
        earlier.fold(*before);
        if (const std::optional<int> i = kept_counter(command, earlier, record.values)) {
            say_error(address(options) + " reports counter " + std::to_string(*i) + " at " +
                      escape_controls(utf8(*earlier.counter[*i])) + " after it was asked to clear it, as before");
            return no_answer;
        }
    }
    return success;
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
