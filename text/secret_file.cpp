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

}  // namespace

SecretFile read_secret_file(const std::string& path)
{
    SecretFile secret;
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        secret.error = std::strerror(errno);
        return secret;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        secret.error = std::strerror(errno);
        return secret;
    }
    if (!S_ISREG(status.st_mode)) {
        secret.error = std::string(kind_of(status.st_mode)) + ", not a regular file";
        return secret;
    }
    if (status.st_mode & S_IROTH) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        secret.warning = std::string("readable by others (mode ") + mode + ")";
    }
    std::string text;
    char buffer[4096];
    // A first line longer than this is no password.
    while (text.find('\n') == std::string::npos && text.size() < 65536) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            secret.error = std::strerror(errno);
            return secret;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    secret.line = std::move(text);
    return secret;
}

}  // namespace tavrix::text
