#pragma once

// What this process holds and has used, for tests and benchmarks alike.

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace testing_support {

inline int entries_in(const char* directory)
{
    int count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

inline int open_descriptors() { return entries_in("/proc/self/fd") - 1; }  // less the one readdir uses
// The names of this process's threads.
inline std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The threads of this process, less those of Qt's global pool: Qt lends them
// to its own work (painting, image conversion) as the load has it and keeps
// an idle one for 30 s, so their number says nothing about the program.
inline int thread_count()
{
    const std::vector<std::string> names = thread_names();
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [](const std::string& name) { return name != "Thread (pooled)"; }));
}

// The threads of this process as a baseline to come back to: the least of a
// few looks 10 ms apart, since a thread that has just been joined may still
// be listed for a moment, more so on a loaded machine.
inline int settled_thread_count()
{
    int least = thread_count();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        least = std::min(least, thread_count());
    }
    return least;
}

// Whether resident memory tells what a program holds: not under a
// sanitizer, whose shadow memory and quarantine of freed blocks hold much on
// purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizer = true;
#else
inline constexpr bool under_sanitizer = false;
#endif
inline constexpr bool memory_is_measurable = !under_sanitizer;

// Resident memory in KiB, of this process or of another one.
inline long resident_kib(const std::string& process = "self")
{
    std::ifstream status("/proc/" + process + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// CPU time of this process so far (user and system), in seconds.
inline double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace testing_support
