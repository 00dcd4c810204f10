/*
 * Reads a file whole or up to its first line, after checking that it is a regular one. Both public
 * functions open through open_regular(), hand the descriptor to a Descriptor that closes it on
 * each return, and read with read_until(); they differ in when reading stops and what is done with
 * the text.
 */
#include "text/secret_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::text {
namespace {

const char* kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// Owns a descriptor and closes it once, hence no copies. A negative one, from a failed open, is
// held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `path` for reading if it is a regular file; -1 with `error` otherwise.
int open_regular(const std::string& path, struct stat& status, std::string& error)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one, before its kind
    // could be checked. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &status) != 0)
        error = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        error = std::string(kind_of(status.st_mode)) + ", not a regular file";
    else
        return fd;
    ::close(fd);
    return -1;
}

// Reads on until `enough` says so or the file ends; false with `error` on a failure.
template <typename Enough>
bool read_until(int fd, std::string& text, std::string& error, Enough enough)
{
    char buffer[4096];
    // `enough` is asked before each read and sees all the text so far, so the text may run past
    // the point it looks for.
    while (!enough(text)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

SecretFile read_secret_file(const std::string& path)
{
    SecretFile secret;
    struct stat status {};
    const Descriptor fd(open_regular(path, status, secret.error));
    if (fd.get() < 0)
        return secret;
    // Only a warning: the file is still read. Only the bit for others counts, not the group's.
    if (status.st_mode & S_IROTH) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        secret.warning = std::string("readable by others (mode ") + mode + ")";
    }
    std::string text;
    // A first line longer than this is no password.
    if (!read_until(fd.get(), text, secret.error, [](const std::string& t) {
            return t.find('\n') != std::string::npos || t.size() >= 65536;
        }))
        return secret;
    // Drops what was read past the first line. Without a newline find() gives npos, and the
    // minimum keeps the whole text; an empty file gives an empty line, not nothing.
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    secret.line = std::move(text);
    return secret;
}

RegularFile read_regular_file(const std::string& path)
{
    RegularFile file;
    struct stat status {};
    const Descriptor fd(open_regular(path, status, file.error));
    if (fd.get() < 0)
        return file;
    std::string text;
    // After a failed read `content` stays unset, so a part of the file is not taken for the whole.
    if (read_until(fd.get(), text, file.error, [](const std::string&) { return false; }))
        file.content = std::move(text);
    return file;
}

}  // namespace tavrix::text
