// Preloaded into the daemon by its tests (LD_PRELOAD): when the process
// calls _exit, the number of its device threads still running (named
// "kbd ...", "vhid ..." or "input ...") goes to the file KELMO_TEST_EXIT_THREADS names,
// one line. Programs the daemon runs do not get it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../support/driver_threads.h"

namespace {

char out_path[4096];

__attribute__((constructor)) void take_path()
{
    const char *p = std::getenv("KELMO_TEST_EXIT_THREADS");
    if (p)
        snprintf(out_path, sizeof out_path, "%s", p);
    unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" void _exit(int status)
{
    if (out_path[0]) {
        char line[32];
        const int len = snprintf(line, sizeof line, "%d\n", kt::driver_threads_in("/proc/self/task"));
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
