/*
 * Checks what read_secret_file returns for files, other kinds of path and a missing one. Each row
 * creates its own path in a fresh temporary directory, which is removed at the end. The read runs
 * on a second thread, so that a reader that blocks shows up as a failed test and not as a hanging
 * one.
 */
#include "text/secret_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavrix::text::read_secret_file;
using tavrix::text::SecretFile;

struct SecretCase {
    const char* name;
    // A function, because the directory exists only once the test runs.
    std::function<std::string(const std::string& directory)> make;  // the path to read
    std::optional<std::string> line;
    // The warning expected if `line` has a value, otherwise the error.
    std::string error_or_warning;
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string(const std::string&)> file(std::string text, mode_t mode)
{
    // Captures copies, as the function runs long after file() has returned.
    return [text, mode](const std::string& directory) {
        const std::string path = directory + "/password";
        // The temporary stream closes at the end of this statement, so the text is written before
        // the mode changes. chmod() then sets the exact mode, whatever the umask.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    };
}

class SecretFileTest : public ::testing::TestWithParam<SecretCase> {};

// Whatever the path names, the reader answers at once.
TEST_P(SecretFileTest, GivesTheFirstLineOfARegularFileAndRefusesAnythingElseAtOnce)
{
    // mkdtemp() writes the final name over the Xs, so this must be a modifiable string.
    std::string directory = (std::filesystem::temp_directory_path() / "tavrix-secret-XXXXXX").string();
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    const std::string path = GetParam().make(directory);
    auto reading = std::async(std::launch::async, [&] { return read_secret_file(path); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open of a FIFO return
        // The task refers to `path` and must end before this scope does.
        reading.wait();
        std::filesystem::remove_all(directory);
        FAIL() << "the reader waited on " << path;
    }
    const SecretFile secret = reading.get();
    EXPECT_EQ(secret.line, GetParam().line);
    EXPECT_EQ(secret.line ? secret.warning : secret.error, GetParam().error_or_warning);
    std::filesystem::remove_all(directory);
}

// A file without content gives an empty line, which differs from no line at all. Group read access
// (0640) draws no warning; access for others (0644) does, yet the line is still given.
INSTANTIATE_TEST_SUITE_P(
    Rows, SecretFileTest,
    ::testing::Values(
        SecretCase{"first_line", file("pw\nsecond\n", 0600), "pw", ""},
        SecretCase{"crlf", file("pw\r\n", 0600), "pw", ""},
        SecretCase{"no_line_end", file("pw", 0640), "pw", ""},
        SecretCase{"empty", file("", 0600), "", ""},
        SecretCase{"readable_by_others", file("pw\n", 0644), "pw", "readable by others (mode 0644)"},
        SecretCase{"fifo",
                   [](const std::string& directory) {
                       // Nobody writes to this FIFO, so a plain blocking open for reading would
                       // wait for ever.
                       const std::string path = directory + "/fifo";
                       ::mkfifo(path.c_str(), 0600);
                       return path;
                   },
                   std::nullopt, "a FIFO, not a regular file"},
        SecretCase{"directory", [](const std::string& directory) { return directory; }, std::nullopt,
                   "a directory, not a regular file"},
        SecretCase{"device", [](const std::string&) { return std::string("/dev/null"); }, std::nullopt,
                   "a character device, not a regular file"},
        SecretCase{"missing", [](const std::string& directory) { return directory + "/none"; }, std::nullopt,
                   "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
