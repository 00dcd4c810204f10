#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

// While the application object is made, what it writes is held back: when
// no platform can be opened, Qt (and the library under its plugin, straight
// to stderr) warns in several lines and then aborts; instead the program
// writes one line with those warnings as the reason, and exits with status 1.
// Otherwise they go out as written on release(), or are dropped when the
// command line is refused. One at a time: it installs Qt's message handler.
class StartUpOutput {
public:
    StartUpOutput(int argc, char** argv);
    StartUpOutput(const StartUpOutput&) = delete;
    StartUpOutput& operator=(const StartUpOutput&) = delete;
    ~StartUpOutput() { release(); }

    void release() { finish(true); }
    void drop() { finish(false); }

private:
    struct Held {
        QtMsgType type;
        const char* file;
        int line;
        const char* function;
        const char* category;
        QString text;
    };

    void finish(bool replay);
    std::string restore_stderr();
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);
    [[noreturn]] void fail(const QString& fatal);

    static inline std::mutex mutex_;
    static inline StartUpOutput* instance_ = nullptr;
    const bool named_;  // whether a display or platform was named at all
    const int stderr_;
    int held_stderr_;
    QtMessageHandler previous_ = nullptr;
    std::vector<Held> held_;
};
