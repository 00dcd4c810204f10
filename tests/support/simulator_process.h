#pragma once

// The simulator program as a child process, listening on a free port of
// 127.0.0.1, its standard output readable from the test.

#include "process_stats.h"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

class SimulatorProcess {
public:
    // `in_child` runs in the child before the program starts (to set limits,
    // or a password in TAVRIX_PASSWORD); without, the device has none.
    explicit SimulatorProcess(const std::vector<std::string>& arguments = {},
                              const std::function<void()>& in_child = nullptr)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> words{TAVRIX_DEVICE_SIM_PATH, "--port", "0"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // as a ChildProcess, so that a stop of the test's lasts
            ::unsetenv("TAVRIX_PASSWORD");  // no password
            if (in_child)
                in_child();
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::close(null);
            ::execv(TAVRIX_DEVICE_SIM_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
        // Its first line says where it listens.
        std::string first;
        char c = 0;
        while (::read(output_, &c, 1) == 1 && c != '\n')
            first += c;
        const std::size_t colon = first.find("127.0.0.1:");
        if (colon == std::string::npos)
            throw std::runtime_error("the simulator said: " + first);
        port_ = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 10)));
        ::fcntl(output_, F_SETFL, O_NONBLOCK);
    }

    ~SimulatorProcess()
    {
        ::kill(pid_, SIGCONT);  // in case a test stopped it
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }

    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    pid_t pid() const { return pid_; }
    long resident_kib() const { return testing_support::resident_kib(std::to_string(pid_)); }
    std::uint16_t port() const { return port_; }

    // What it has written to standard output since the last call.
    std::string output() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace testing_support
