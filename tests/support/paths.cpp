#include "paths.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kt {

const std::string &daemon_binary()
{
    static const std::string path = KELMO_BINARY;
    return path;
}

const std::string &exit_threads_lib()
{
#ifdef KELMO_EXIT_THREADS_LIB
    static const std::string path = KELMO_EXIT_THREADS_LIB;
#else
    static const std::string path;
#endif
    return path;
}

const std::string &source_dir()
{
    static const std::string path = KELMO_SOURCE_DIR;
    return path;
}

const std::string &shared_dir()
{
    static const std::string path = [] {
        // An empty KELMO_SHARED counts as unset and falls back to the build-time path.
        const char *env = std::getenv("KELMO_SHARED");
        return std::string(env && *env ? env : KELMO_SHARED_DIR);
    }();
    return path;
}

std::string shared_missing(const std::string &path)
{
    return "skipped: needs the shared reference data, " + path +
           " is missing (put the shared directory beside the checkout as ../shared, "
           "or point KELMO_SHARED at it)";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

std::vector<std::string> file_lines(const std::string &path)
{
    return split_lines(read_file(path));
}

std::vector<uint8_t> parse_hex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    // stoul throws on a token that does not start as a hex number; the cast keeps the low 8 bits.
    while (in >> tok)
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

std::vector<std::string> list_files(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The size test must come first: for a name shorter than the suffix the subtraction
            // would wrap.
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kt
