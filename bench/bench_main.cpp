// tavrix-bench: every benchmark of the client in one run, then a table of
// each figure, its reference from the same run, their ratio and the goal.
//   tavrix-bench [--quick] [--throughput-only] [Google Benchmark flags]

#include "measures.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void print_table(const std::vector<bench::Row>& rows)
{
    std::printf("\n%-34s %14s  %-26s %14s %8s  %-28s %s\n", "figure", "value", "reference", "value", "ratio",
                "goal", "");
    std::printf("%s\n", std::string(140, '-').c_str());
    for (const bench::Row& r : rows) {
        // A reference of 0 prints a ratio of 0 instead of dividing by it; 900 MB/s against 1200
        // prints 0.750.
        const double ratio = r.reference != 0 ? r.value / r.reference : 0;
        // Two zeros are tested before met, because a benchmark that did not run would otherwise
        // pass: 0 >= 0.5 x 0 holds.
        std::printf("%-34s %9.4g %-4s  %-26s %9.4g %-4s %8.3f  %-28s %s\n", r.name.c_str(), r.value, r.unit.c_str(),
                    r.reference_name.c_str(), r.reference, r.unit.c_str(), ratio, r.goal.c_str(),
                    r.value == 0 && r.reference == 0 ? "not run" : r.met ? "met" : "MISSED");
    }
}

}  // namespace

// The order of the measurements differs from that of the table, which is printed in one go at the
// end. Progress notes go to stderr, apart from the table.
int main(int argc, char** argv)
{
    bool quick = false;
    bool throughput_only = false;
    // What is not recognised here, the program name included, goes on in its order to the
    // benchmark run.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--throughput-only") == 0)
            throughput_only = true;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());

    // QApplication reads the platform when it is constructed, so this must come first. A platform
    // already chosen in the environment is kept; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    // Memory first, while the process holds nothing but a fresh client.
    std::vector<bench::Row> flood_rows;
    if (!throughput_only) {
        std::fprintf(stderr, "measuring memory and timer lateness under a flood...\n");
        // Kept aside so that the throughput rows still come first in the table.
        flood_rows = bench::measure_flood_memory_and_lateness(quick ? 2 : 10);
    }

    const bench::Throughput t = bench::run_throughput_benchmarks(count, args.data());
    // The goal text is only printed; the verdict comes from the comparison beside it, so both must
    // change together. The final state has a fixed reference of 1, so unequal states print MISSED,
    // never "not run".
    std::vector<bench::Row> rows{
        {"session throughput", t.core_mb_s, "MB/s", "plain 32 KiB recv loop", t.plain_mb_s, ">= 0.5 x reference",
         t.core_mb_s >= 0.5 * t.plain_mb_s},
        {"session frames", t.core_frames_s, "/s", "plain 32 KiB recv loop", t.plain_frames_s,
         ">= 0.5 x reference", t.core_frames_s >= 0.5 * t.plain_frames_s},
        {"window, flood until shown", t.window_frames_s, "/s", "QTcpSocket reader on UI", t.qt_reference_frames_s,
         ">= 1.5 x reference", t.window_frames_s >= 1.5 * t.qt_reference_frames_s},
        {"window, final state", t.final_states_equal ? 1.0 : 0.0, "", "QTcpSocket reader on UI", 1.0,
         "equal (1)", t.final_states_equal},
    };

    if (throughput_only) {
        print_table(rows);
        return 0;
    }
    rows.insert(rows.end(), flood_rows.begin(), flood_rows.end());
    std::fprintf(stderr, "measuring a click's way to the wire...\n");
    for (auto& r : bench::measure_click_to_wire(quick ? 200 : 2000))
        rows.push_back(r);
    for (auto& r : bench::measure_click_during_flood(quick ? 100 : 1000))
        rows.push_back(r);
    std::fprintf(stderr, "measuring CPU time idle and polling...\n");
    for (auto& r : bench::measure_cpu(quick ? 3 : 30))
        rows.push_back(r);
    std::fprintf(stderr, "measuring the simulator's memory...\n");
    for (auto& r : bench::measure_simulator_memory(quick ? 100000 : 1000000))
        rows.push_back(r);
    std::fprintf(stderr, "measuring start-up...\n");
    for (auto& r : bench::measure_startup(quick ? 3 : 15))
        rows.push_back(r);

    print_table(rows);
    // A missed goal shows in the table alone; the exit status stays 0.
    return 0;
}
