#pragma once

// A broker, simulated modules and the gateway as processes of the test, each
// on a free port of 127.0.0.1, with files in a directory of the test's own.

#include "broker_process.h"
#include "child_process.h"
#include "eventually.h"
#include "http_get.h"
#include "mqtt_probe.h"
#include "simulator_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ModuleEntry {
    std::string name;
    std::uint16_t port;
    std::string extra;  // more TOML lines of its table
    bool fixture_timing = true;  // false: `extra` sets interval_ms and timeout_ms, or leaves them to the defaults
};

class GatewayFixture : public ::testing::Test {
protected:
    static constexpr int interval_ms = 200;
    std::string gateway_name = "site-a";
    static constexpr int timeout_ms = 600;

    GatewayFixture() : directory_(make_directory()), broker_(directory_) {}
    ~GatewayFixture() override { std::filesystem::remove_all(directory_); }

    static std::string make_directory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-gateway-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        return pattern;
    }

    std::string config_path() const { return directory_ + "/gateway.toml"; }

    // `mqtt`: more lines of the [mqtt] table; `mqtt_port`: 0 for the broker's port.
    void write_config(const std::vector<ModuleEntry>& modules, const std::string& top = "",
                      const std::string& mqtt = "", std::uint16_t mqtt_port = 0) const
    {
        std::ofstream file(config_path());
        file << "[gateway]\nname = \"" << gateway_name << "\"\n\n"
             << top << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << (mqtt_port ? mqtt_port : broker_.port()) << "\n"
             << mqtt << "\n[prometheus]\nlisten = \"127.0.0.1:0\"\n";
        for (const ModuleEntry& module : modules)
            file << "\n[[module]]\nname = \"" << module.name << "\"\nhost = \"127.0.0.1\"\nport = " << module.port
                 << "\n"
                 << (module.fixture_timing ? "interval_ms = " + std::to_string(interval_ms) +
                                                 "\ntimeout_ms = " + std::to_string(timeout_ms) + "\n"
                                           : "")
                 << module.extra;
    }

    void start_gateway(const std::vector<std::string>& environment = {})
    {
        gateway_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{TAVRIX_GATEWAY_PATH, "-c", config_path()}, directory_ + "/gateway.log",
            environment);
        const std::string at = "metrics at http://127.0.0.1:";
        ASSERT_TRUE(eventually([&] {
            const std::string log = gateway_->log();
            const std::size_t found = log.find(at);
            if (found == std::string::npos || log.find("/metrics", found) == std::string::npos)
                return false;
            metrics_port_ = static_cast<std::uint16_t>(std::stoi(log.substr(found + at.size())));
            return true;
        })) << gateway_->log();
    }

    // What tavrix-cli reads from a simulator's outputs.
    static std::string device_outputs(std::uint16_t port)
    {
        const std::string command =
            "TAVRIX_PASSWORD= " + std::string(TAVRIX_CLI_PATH) + " -p " + std::to_string(port) + " 127.0.0.1 read outputs";
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe))
                text += buffer;
            ::pclose(pipe);
        }
        return text.substr(text.find(' ') + 1);  // after the record's time
    }

    std::string metrics() const { return http_get(metrics_port_, "/metrics").body; }
    // The value of one series, as `name{labels}` names it; -1 when the page has none.
    double metric(const std::string& series) const
    {
        const std::string page = metrics();
        const std::size_t found = page.find("\n" + series + " ");
        return found == std::string::npos ? -1 : std::stod(page.substr(found + series.size() + 2));
    }
    // Waits until a series has at least `value`, asking every 20 ms so that
    // a long wait does not load the gateway it watches.
    bool metric_reaches(const std::string& series, double value, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (metric(series) < value) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool metrics_have(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        return eventually([&] { return metrics().find(line + "\n") != std::string::npos; }, timeout);
    }

    std::string directory_;
    BrokerProcess broker_;
    std::unique_ptr<ChildProcess> gateway_;
    std::uint16_t metrics_port_ = 0;
};

}  // namespace testing_support
