#pragma once

#include <optional>
#include <string>

namespace tavrix::text {

// The first line of a secret file (a password), without its line end ("\n"
// or "\r\n"). The file must be a regular file: it is opened without
// blocking and checked on the open descriptor, so that a FIFO, a device or a
// directory is refused at once instead of holding up the reader.
struct SecretFile {
    std::optional<std::string> line;  // nothing: the file cannot be used, and `error` says why
    std::string error;
    std::string warning;  // the file can be used, but others may read it: "readable by others (mode 0644)"
};

SecretFile read_secret_file(const std::string& path);

// The whole of a regular file, by the same rule: a FIFO, a device or a
// directory is refused at once. Nothing, with `error`, when it cannot be used.
struct RegularFile {
    std::optional<std::string> content;
    std::string error;
};

RegularFile read_regular_file(const std::string& path);

}  // namespace tavrix::text
