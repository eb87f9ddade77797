// Preloaded into the daemon by its tests (LD_PRELOAD): when the process
// calls _exit, the number of its driver threads still running (named
// "kbd ..." or "vhid ...") goes to the file KELMO_TEST_EXIT_THREADS names,
// one line. Programs the daemon runs do not get it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char out_path[4096];

__attribute__((constructor)) void take_path()
{
    const char *p = std::getenv("KELMO_TEST_EXIT_THREADS");
    if (p)
        snprintf(out_path, sizeof out_path, "%s", p);
    unsetenv("LD_PRELOAD");
}

int driver_threads()
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[64], name[32] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (read(fd, name, sizeof name - 1) < 0)
            name[0] = '\0';
        close(fd);
        if (std::strncmp(name, "kbd ", 4) == 0 || std::strncmp(name, "vhid ", 5) == 0)
            n++;
    }
    closedir(d);
    return n;
}

}  // namespace

extern "C" void _exit(int status)
{
    if (out_path[0]) {
        char line[32];
        const int len = snprintf(line, sizeof line, "%d\n", driver_threads());
        int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, line, static_cast<size_t>(len)) < 0) {
                // The test finds no count and fails.
            }
            close(fd);
        }
    }
    for (;;)
        syscall(SYS_exit_group, status);
}
