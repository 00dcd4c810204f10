#pragma once

// Debian's MQTT broker (mosquitto) on a free port of 127.0.0.1, with a
// configuration of the test's own and nothing kept across a restart.

#include "child_process.h"
#include "eventually.h"
#include "free_port.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

class BrokerProcess {
public:
    explicit BrokerProcess(const std::string& directory) : directory_(directory), port_(free_port()) { start(); }

    std::uint16_t port() const { return port_; }
    // Runs it again on the same port with other lines for its listener (TLS)
    // and for who may connect and do what, in place of anyone doing anything.
    void restart(const std::string& settings)
    {
        stop();
        settings_ = settings;
        start();
    }

    // `extra_lines`: more of the broker's configuration, e.g. a packet limit
    // or a second listener.
    void start(const std::string& extra_lines = "")
    {
        const std::string config = directory_ + "/mosquitto.conf";
        std::ofstream(config) << "listener " << port_ << " 127.0.0.1\n" << settings_ << "persistence false\n"
                              << extra_lines;
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{TAVRIX_MOSQUITTO_PATH, "-c", config},
                                                  directory_ + "/mosquitto.log");
        if (!eventually([&] { return accepts(port_); }, std::chrono::seconds(10)))
            throw std::runtime_error("the broker did not start: " + process_->log());
    }

    void stop()
    {
        // A SIGTERM that comes while it is still starting up may be lost: sent
        // again until it has ended.
        for (int i = 0; i < 50; ++i) {
            process_->signal(SIGTERM);
            if (process_->wait(std::chrono::milliseconds(100)))
                break;
        }
        process_.reset();
    }

    // Gone at once, with no chance to tell its clients.
    void kill()
    {
        process_->signal(SIGKILL);
        process_->wait(std::chrono::seconds(5));
        process_.reset();
    }

    // SIGSTOP and SIGCONT: a broker that stalls with its connections open.
    void signal(int number) const { process_->signal(number); }

    // What it has logged (connections among them), across its restarts.
    std::string log() const
    {
        std::ifstream file(directory_ + "/mosquitto.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    std::string directory_;
    std::uint16_t port_;
    std::string settings_ = "allow_anonymous true\n";
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
