#pragma once

// Debian's MQTT broker (mosquitto) on a free port of 127.0.0.1, with a
// configuration of the test's own and nothing kept across a restart.

#include "child_process.h"
#include "eventually.h"
#include "free_port.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

class BrokerProcess {
public:
    explicit BrokerProcess(const std::string& directory) : directory_(directory), port_(free_port()) { start(); }

    std::uint16_t port() const { return port_; }
    // All it has logged so far.
    std::string log() const { return process_->log(); }

    // Runs it again on the same port with other lines for its listener (TLS)
    // and for who may connect and do what, in place of anyone doing anything.
    void restart(const std::string& settings)
    {
        stop();
        settings_ = settings;
        start();
    }

    void start()
    {
        const std::string config = directory_ + "/mosquitto.conf";
        std::ofstream(config) << "listener " << port_ << " 127.0.0.1\n" << settings_ << "persistence false\n";
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{TAVRIX_MOSQUITTO_PATH, "-c", config},
                                                  directory_ + "/mosquitto.log");
        if (!eventually([&] { return accepts(port_); }, std::chrono::seconds(10)))
            throw std::runtime_error("the broker did not start: " + process_->log());
    }

    void stop()
    {
        process_->signal(SIGTERM);
        process_->wait(std::chrono::seconds(5));
        process_.reset();
    }

private:
    std::string directory_;
    std::uint16_t port_;
    std::string settings_ = "allow_anonymous true\n";
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
