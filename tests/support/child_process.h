#pragma once

// A program run by a test as a child process, its standard output and error
// in a file of the test's own; killed and reaped when it goes.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& log_path,
                 const std::vector<std::string>& environment = {})
        : log_path_(log_path)
    {
        std::vector<std::string> words = arguments;
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            // A group of its own: a test may stop it (SIGSTOP), and the kernel
            // ends a stop in a process group it finds orphaned (as a test
            // run's group is once whoever started the run has gone) with
            // SIGHUP and SIGCONT, which would end or wake it early.
            ::setpgid(0, 0);
            for (const std::string& variable : environment)
                ::putenv(const_cast<char*>(variable.c_str()));
            const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ChildProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status (as waitpid gives it) once it has ended, within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // All it has written so far.
    std::string log() const
    {
        std::ifstream file(log_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string log_path_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
