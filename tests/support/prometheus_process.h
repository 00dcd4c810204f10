/*
 * Writes a configuration with the one target, starts the program as a child and holds the
 * constructor until its readiness page answers 200, so a query may follow at once. Queries go over
 * HTTP to the same port, and the child is killed and reaped with this object.
 */
#pragma once

// Debian's Prometheus on a free port of 127.0.0.1, scraping one target
// often, with its data in the test's own directory.

#include "child_process.h"
#include "eventually.h"
#include "free_port.h"
#include "http_get.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

class PrometheusProcess {
public:
    PrometheusProcess(const std::string& directory, std::uint16_t target_port) : port_(free_port())
    {
        const std::string config = directory + "/prometheus.yml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the child reads it.
        std::ofstream(config) << "global:\n  scrape_interval: 200ms\n  scrape_timeout: 200ms\n"
                                 "scrape_configs:\n  - job_name: tavrix\n    static_configs:\n"
                                 "      - targets: ['127.0.0.1:"
                              << target_port << "']\n";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{TAVRIX_PROMETHEUS_PATH, "--config.file=" + config,
                                     "--storage.tsdb.path=" + directory + "/prometheus-data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
            directory + "/prometheus.log");
        // While nothing listens yet http_get gives status 0, so the wait simply looks again.
        if (!eventually([&] { return http_get(port_, "/-/ready").status == 200; }, std::chrono::seconds(30)))
            throw std::runtime_error("Prometheus did not start: " + process_->log());
    }

    // The body of an instant query's answer (JSON).
    std::string query(const std::string& expression) const
    {
        std::string encoded;
        for (char c : expression) {
            // Everything but letters, digits and underscores is percent-encoded byte by byte:
            // `up{` becomes `up%7B`. The unsigned cast keeps bytes above 127 in the range that
            // isalnum accepts and to two hex digits.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                encoded += c;
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                encoded += hex;
            }
        }
        // The status is not looked at: no answer gives an empty string.
        return http_get(port_, "/api/v1/query?query=" + encoded).body;
    }

private:
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
