// Where tests find the daemon binary, the source tree and the shared
// reference data, and how they read the files they find.
#ifndef KELMO_TEST_PATHS_H
#define KELMO_TEST_PATHS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

const std::string &daemon_binary();
// The library a test preloads into the daemon to count its device threads
// at _exit (tests/preload/exit_threads.cpp); empty where none is built.
const std::string &exit_threads_lib();
const std::string &source_dir();
// The shared reference data; KELMO_SHARED overrides the build-time path.
const std::string &shared_dir();
// The skip line of a test that needs the shared file or directory at path
// when it is not there: what is missing and how to get it.
std::string shared_missing(const std::string &path);

// Skips the running test with that line when path (a file or directory of
// the shared reference data) does not exist.
#define KT_NEED_SHARED(path)                                     \
    do {                                                         \
        const std::string kt_need_ = (path);                     \
        if (access(kt_need_.c_str(), F_OK) != 0)                 \
            GTEST_SKIP() << kt::shared_missing(kt_need_);        \
    } while (0)

std::string read_file(const std::string &path);
// The lines of a text, without their newlines.
std::vector<std::string> split_lines(const std::string &text);
// The lines of a file (none when it does not exist).
std::vector<std::string> file_lines(const std::string &path);
// Hex bytes separated by white space, as the reference descriptors are written.
std::vector<uint8_t> parse_hex(const std::string &text);
// Files of a directory whose names end in suffix, sorted.
std::vector<std::string> list_files(const std::string &dir, const std::string &suffix);

}  // namespace kt

#endif
