#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::gateway {

// What the metrics page shows of one module, taken from it at the scrape.
struct ModuleFigures {
    std::string name;
    bool up = false;
    std::array<std::optional<bool>, 2> outputs, inputs;
    std::array<std::optional<std::string>, 2> counters;  // as the device sent them
    std::optional<double> last_answer;                    // seconds since the epoch
    std::uint64_t polls = 0, missed_polls = 0, skipped_polls = 0, connections_lost = 0;
    std::uint64_t commands_ok = 0, commands_failed = 0, commands_malformed = 0;
};

// From a frame's arrival to the hand-over to the MQTT client of the new value
// it brought; a value sent again (a reconnect, Home Assistant's restart) is
// not one. Up to 30 s, the longest a broker that stalls may hold a value.
struct PublishDelays {
    static constexpr std::array<double, 14> bounds{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                                   0.1,    0.5,   1,     2.5,   5,    10,   30};
    std::array<std::uint64_t, bounds.size() + 1> counts{};  // in each bucket alone; the last is above every bound
    double sum = 0;
    void record(double seconds);
};

struct GatewayFigures {
    std::vector<ModuleFigures> modules;
    bool mqtt_connected = false;
    PublishDelays delays;
    std::uint64_t mqtt_waiting = 0, mqtt_in_flight = 0, mqtt_events_dropped = 0;
    double loop_longest_turn = 0;  // seconds
};

// The page in Prometheus' text format (0.0.4).
std::string metrics_page(const GatewayFigures& figures);

}  // namespace tavrix::gateway
