/*
 * Holds back what reaches stderr and Qt's message handler during start-up, stderr in a memory file
 * and messages in a list. Finishing puts both outlets back and either replays what was held or
 * drops it. A fatal message instead becomes one line on the real stderr and ends the process with
 * status 1. The mutex covers both paths, and a null instance_ means the holding is over.
 */
#include "app/start_up_output.h"

#include "net/write_whole.h"
#include "protocol/escape.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A variable that is present but empty counts as not set.
bool set(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && *value;
}

// Whether Qt has been told where to open the window, by the environment or
// by one of its own options (-platform, -display, or with two dashes).
bool display_named(int argc, char** argv)
{
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        // Dropping one dash lets "--platform" match as "-platform".
        if (option.starts_with("--"))
            option.remove_prefix(1);
        if (option == "-platform" || option == "-display")
            return true;
    }
    return false;
}

}  // namespace

StartUpOutput::StartUpOutput(int argc, char** argv)
    : named_(display_named(argc, argv)),
      stderr_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)),
      held_stderr_(stderr_ < 0 ? -1 : ::memfd_create("tavrix-ascii-client start-up", MFD_CLOEXEC))
{
    // Without a memory file stderr stays as it was, and the spare copy is closed. If stderr could
    // not be copied at all, there is nothing to close.
    if (held_stderr_ >= 0)
        ::dup2(held_stderr_, STDERR_FILENO);
    else if (stderr_ >= 0)
        ::close(stderr_);
    instance_ = this;
    previous_ = qInstallMessageHandler(&StartUpOutput::handle);
}

void StartUpOutput::finish(bool replay)
{
    const std::lock_guard lock(mutex_);
    if (!instance_)
        return;
    // Both outlets are restored before the replay, or the replayed text would be caught again.
    // Text from stderr comes first, then the messages, so their order relative to each other is
    // not kept.
    qInstallMessageHandler(previous_);
    instance_ = nullptr;
    const std::string written = restore_stderr();
    if (replay) {
        tavrix::net::write_whole(STDERR_FILENO, written);
        for (const Held& held : held_) {
            const QMessageLogContext context(held.file, held.line, held.function, held.category);
            previous_(held.type, context, held.text);
        }
    }
    held_.clear();
}

std::string StartUpOutput::restore_stderr()
{
    std::string written;
    if (held_stderr_ < 0)
        return written;
    ::dup2(stderr_, STDERR_FILENO);
    char buffer[4096];
    // The memory file's offset is shared with the redirected stderr and stands after the last
    // write, so pread reads from explicit positions, starting at 0.
    for (ssize_t n; (n = ::pread(held_stderr_, buffer, sizeof buffer, static_cast<off_t>(written.size()))) > 0;)
        written.append(buffer, static_cast<std::size_t>(n));
    ::close(held_stderr_);
    ::close(stderr_);
    // Marks the descriptors as released: a second call returns an empty string and closes nothing
    // twice.
    held_stderr_ = -1;
    return written;
}

void StartUpOutput::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const std::lock_guard lock(mutex_);
    if (!instance_)
        return;
    // Does not return: fail ends the process, with the mutex still held.
    if (type == QtFatalMsg)
        instance_->fail(text);
    instance_->held_.push_back({type, context.file, context.line, context.function, context.category, text});
}

void StartUpOutput::fail(const QString& fatal)
{
    const std::string written = restore_stderr();
    std::string line;
    if (!named_) {
        line = "tavrix-ascii-client: no display to open the window on: run it on a desktop, or set DISPLAY "
               "(for example DISPLAY=:0) or WAYLAND_DISPLAY, or pass -display or -platform\n";
    } else {
        std::string reason;
        const auto add = [&reason](std::string_view part) {
            // The cast matters: isspace is undefined for negative char values.
            while (!part.empty() && (std::isspace(static_cast<unsigned char>(part.back())) || part.back() == '.'))
                part.remove_suffix(1);
            if (!part.empty())
                reason += (reason.empty() ? "" : "; ") + tavrix::escape_controls(part);
        };
        // Splits at newlines; the last line may lack one. "a.\nb" gives "a." and "b", which add
        // joins as "a; b".
        for (std::size_t at = 0, end; at < written.size(); at = end + 1) {
            end = std::min(written.find('\n', at), written.size());
            add(std::string_view(written).substr(at, end - at));
        }
        for (const Held& held : held_) {
            if (held.type != QtDebugMsg)
                add(held.text.toStdString());
        }
        if (reason.empty()) {
            // Without the advice to reinstall that follows.
            const QString first = fatal.section(u'\n', 0, 0);
            // Without ". " indexOf gives -1, and left(-1) keeps the whole line.
            add(first.left(first.indexOf(QStringLiteral(". "))).toStdString());
        }
        line = "tavrix-ascii-client: cannot open the window: " + reason + '\n';
    }
    tavrix::net::write_whole(STDERR_FILENO, line);
    // Qt is half made: no destructor may run, nor Qt's abort.
    ::_exit(1);
}
