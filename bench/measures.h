#pragma once

#include <string>
#include <vector>

namespace bench {

// One line of the final table: a figure, what it is compared with in the same
// run, and the goal.
struct Row {
    std::string name;
    double value = 0;
    std::string unit;
    std::string reference_name;
    double reference = 0;
    std::string goal;
    bool met = false;
};

// Medians of the throughput benchmarks (Google Benchmark, repeated).
struct Throughput {
    double core_mb_s = 0, core_frames_s = 0;
    double plain_mb_s = 0, plain_frames_s = 0;
    double window_frames_s = 0;
    double qt_reference_frames_s = 0;
    bool final_states_equal = false;  // the window and the reference show the same in the end
};
Throughput run_throughput_benchmarks(int argc, char** argv);

// Whole-program measures, each against its reference.
std::vector<Row> measure_flood_memory_and_lateness(double flood_seconds);
std::vector<Row> measure_cpu(double seconds);
std::vector<Row> measure_startup(int runs);
std::vector<Row> measure_simulator_memory(std::size_t requests);
std::vector<Row> measure_click_to_wire(int clicks);
std::vector<Row> measure_click_during_flood(int clicks);

}  // namespace bench
