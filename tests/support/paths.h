// Where tests find the daemon binary, the source tree and the shared
// reference data, and how they read the files they find.
#ifndef KELMO_TEST_PATHS_H
#define KELMO_TEST_PATHS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

const std::string &daemon_binary();
const std::string &source_dir();
// The shared reference data; KELMO_SHARED overrides the build-time path.
const std::string &shared_dir();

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
