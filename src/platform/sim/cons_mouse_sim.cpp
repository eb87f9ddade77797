// The simulated console: every request becomes one line of a capture file,
// so that tests and replays can read what the console would have received.
//
// Each open takes the file named by KELMO_SIM_MOUSE at that moment, opened
// for appending (several handles, processes and runs add up), or the null
// device when the variable is not set. A line is formatted whole and
// written with one write on an appending descriptor, so lines of several
// threads or processes never mix.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/cons_mouse_backend.h"

namespace {

std::mutex sim_lock;
std::set<int> sim_handles;  // guarded by sim_lock; the open capture descriptors

bool is_sim_handle(int h)
{
    return sim_handles.count(h) != 0;
}

int sim_open(void)
{
    const char *path = std::getenv("KELMO_SIM_MOUSE");
    int fd;
    if (path && *path)
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    else
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(sim_lock);
    sim_handles.insert(fd);
    return fd;
}

int sim_submit(int h, const mouse_info *mi)
{
    char line[96];
    int n = snprintf(line, sizeof line, "mouse %d %d %d %d 0x%03x\n", static_cast<int>(mi->operation),
                     static_cast<int>(mi->u.data.x), static_cast<int>(mi->u.data.y),
                     static_cast<int>(mi->u.data.z), static_cast<unsigned>(mi->u.data.buttons));
    std::lock_guard<std::mutex> g(sim_lock);
    if (!is_sim_handle(h)) {
        errno = EBADF;
        return -1;
    }
    ssize_t w;
    do
        w = write(h, line, static_cast<size_t>(n));
    while (w < 0 && errno == EINTR);
    if (w < 0)
        return -1;
    if (w != n) {
        // Part of a line is in the file; the request did not get through.
        errno = EIO;
        return -1;
    }
    return 0;
}

int sim_close(int h)
{
    std::lock_guard<std::mutex> g(sim_lock);
    if (!is_sim_handle(h)) {
        errno = EBADF;
        return -1;
    }
    sim_handles.erase(h);
    return close(h);
}

}  // namespace

const cons_mouse_ops cons_mouse_sim_ops = {"sim", sim_open, sim_submit, sim_close};
