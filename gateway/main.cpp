// tavrix-gateway: every module of the configuration polled on one loop,
// published to an MQTT broker and served to Prometheus.

#include "gateway/config.h"
#include "gateway/event_loop.h"
#include "gateway/gateway.h"
#include "gateway/log.h"
#include "net/net_error.h"
#include "net/write_whole.h"

#include <mosquitto.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using namespace tavrix::gateway;

constexpr const char* usage = R"(Usage: tavrix-gateway [OPTIONS]

Polls every Tavrix I/O module of its configuration, publishes their outputs,
inputs, counters and availability to an MQTT broker, takes commands from it,
and serves the same to Prometheus at /metrics. At the default polling (every
second, a 2 s timeout, offline after 2 missed polls) a module that stops
answering is published offline about 7 s after its last complete answer,
within 10 s.

Options:
  -c, --config FILE   the configuration (default /etc/tavrix/gateway.toml)
  --check             check the configuration and exit (0: usable, 2: not)
  -h, --help          show this text
  --version           show the version

Signals: SIGHUP reads the configuration again; SIGTERM and SIGINT publish
every module and the gateway offline and exit. See tavrix-gateway(8) and
tavrix-gateway.toml(5).
)";

// Signals arrive as records on a descriptor of the loop.
class Signals final : public EventLoop::Watcher {
public:
    // Build this before anything that starts a thread: a thread with these signals unblocked could
    // be given one, which would then end the process instead of reaching the descriptor.
    explicit Signals(EventLoop& loop) : loop_(loop)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGHUP, SIGTERM, SIGINT})
            sigaddset(&set, signal);
        // Blocked before any thread starts, so that every thread inherits it.
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Non-blocking, because ready() reads until nothing is left and would otherwise hang the
        // loop on its last read.
        fd_ = tavrix::net::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        loop_.watch(fd_.get(), EPOLLIN, *this);
    }
    // The body runs before the members are destroyed, so the loop lets go of the descriptor while
    // it is still open.
    ~Signals() override { loop_.unwatch(fd_.get()); }

    void ready(std::uint32_t, Time) override
    {
        signalfd_siginfo info{};
        // Takes every waiting record in one turn; several signals collapse into the two flags,
        // which main() looks at after the turn.
        while (::read(fd_.get(), &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGHUP)
                reload = true;
            else
                stop = true;
        }
    }

    // Cleared by main() before it reloads, whereas stop is never cleared.
    bool reload = false;
    bool stop = false;

private:
    EventLoop& loop_;
    tavrix::net::UniqueFd fd_;
};

// The help or the version on standard output; the status to exit with.
int say_whole(std::string_view text)
{
    if (tavrix::net::write_whole(STDOUT_FILENO, text))
        return 0;
    std::cerr << "tavrix-gateway: cannot write the output: " << tavrix::net::system_error_text(errno) << '\n';
    return 1;
}

// Each module holds a descriptor, the broker, the metrics page and its
// clients a few more. A limit below that is said at once, not found out
// module by module.
void raise_descriptor_limit(const Log& log, std::size_t modules)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit to the hard one without privileges. The limit is read
        // back afterwards, so the check below uses what is really in force even when raising
        // failed.
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            log.warning(std::string("cannot raise the descriptor limit: ") + std::strerror(errno));
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // With 1000 modules 1100 descriptors are needed, so a limit of 1024 is warned about; start-up
    // goes on all the same.
    const std::size_t needed = modules + 100;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        log.warning("the descriptor limit is " + std::to_string(limit.rlim_cur) + ", below the " +
                    std::to_string(needed) + " that " + std::to_string(modules) +
                    " modules need; raise it (LimitNOFILE= in the unit)");
}

}  // namespace

// Reads the options and the configuration, then runs the loop until a signal asks it to stop. The
// exit status is 2 for a bad command line or configuration and 1 when the output, the MQTT library
// or the first apply() fails.
int main(int argc, char** argv)
{
    std::string path = "/etc/tavrix/gateway.toml";
    bool check = false;
    // Starts above the range of a character, so that long-only options can't be mistaken for a
    // short option's letter.
    enum Long { version = 256, check_only };
    const option options[] = {
        {"config", required_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version},  {"check", no_argument, nullptr, check_only},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, since the default case below prints one in the program's
    // style.
    opterr = 0;
    for (int option; (option = ::getopt_long(argc, argv, "c:h", options, nullptr)) != -1;) {
        switch (option) {
        case 'c': path = optarg; break;
        case 'h': return say_whole(usage);
        case version: return say_whole("tavrix-gateway " TAVRIX_VERSION "\n");
        case check_only: check = true; break;
        default:
            // optopt holds the letter of an unknown short option, or of one lacking its value: a
            // bare --config is reported as -c. For an unknown long option it is 0, and the
            // argument just read is shown instead.
            std::cerr << "tavrix-gateway: " << (optopt ? "-" + std::string(1, static_cast<char>(optopt)) : argv[optind - 1])
                      << ": unknown option or missing value; see --help\n";
            return 2;
        }
    }
    // getopt_long moves arguments that are not options to the end, so optind now points at the
    // first of them, wherever it was typed.
    if (optind < argc) {
        std::cerr << "tavrix-gateway: " << argv[optind] << ": unexpected argument; see --help\n";
        return 2;
    }

    const Log log;
    Config config;
    try {
        config = load_config(path);
    } catch (const ConfigError& error) {
        log.error(error.what());
        return 2;
    }
    // Logged before the --check exit, so a check shows them too; they don't change its status of
    // 0.
    for (const std::string& warning : config.warnings)
        log.warning(warning);
    if (check)
        return 0;

    ::signal(SIGPIPE, SIG_IGN);
    // Done before the gateway exists, so the raised limit already holds when apply() runs.
    raise_descriptor_limit(log, config.modules.size());
    if (const int code = mosquitto_lib_init(); code != MOSQ_ERR_SUCCESS) {
        log.error(std::string("cannot start the MQTT library: ") + mosquitto_strerror(code));
        return 1;
    }
    // The inner block destroys the gateway, then the signal watcher, then the loop, each before
    // what it refers to, and all of them before the library's clean-up below.
    int status = 0;
    {
        EventLoop loop;
        Signals signals(loop);
        Gateway gateway(loop, log);
        try {
            gateway.apply(config, Clock::now());
        } catch (const std::exception& error) {
            log.error(error.what());
            gateway.end_shutdown();
            mosquitto_lib_cleanup();
            return 1;
        }
        log.info("started with " + std::to_string(config.modules.size()) + " modules from " + path);
        while (!signals.stop) {
            loop.run_once();
            // When SIGHUP and SIGTERM arrive in the same turn the stop wins, and no reload is
            // begun.
            if (signals.reload && !signals.stop) {
                // Cleared first, so that a file that fails to load is tried again only on the next
                // SIGHUP, not on every turn.
                signals.reload = false;
                try {
                    // Loaded into an object of its own: if this throws, apply() is never reached.
                    Config next = load_config(path);
                    for (const std::string& warning : next.warnings)
                        log.warning(warning);
                    gateway.apply(next, Clock::now());
                    log.info("configuration read again: " + std::to_string(next.modules.size()) + " modules");
                } catch (const ConfigError& error) {
                    log.error(std::string(error.what()) + "; the running configuration stays");
                } catch (const std::exception& error) {
                    log.error(std::string(error.what()) + "; the metrics page is off until the next reload");
                }
            }
        }
        // Within the second systemd and users expect: the offline messages
        // acknowledged and the sessions closed, or as far as that got.
        const Time start = Clock::now();
        // Only begins the end; the loop has to keep turning for it to make progress. The same
        // deadline goes to run_once() and the condition, so a shutdown begun at 10.0 s is given up
        // at about 10.6 s.
        gateway.begin_shutdown(start);
        while (!gateway.done() && Clock::now() < start + std::chrono::milliseconds(600))
            loop.run_once(start + std::chrono::milliseconds(600));
        // Called whether the gateway got done or the time ran out.
        gateway.end_shutdown();
        log.info("stopped");
    }
    mosquitto_lib_cleanup();
    return status;
}
