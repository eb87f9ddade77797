// The simulated console: every request becomes one line of a capture file,
// so that tests and replays can read what the console would have received.
//
// Each open takes the file named by KELMO_SIM_MOUSE at that moment, opened
// for appending (several handles, processes and runs add up), or the null
// device when the variable is not set. A line is formatted whole and
// written with one write on an appending descriptor, so lines of several
// threads or processes never mix.
//
// An absolute pointer says so when it is opened, with a line of its axes,
// and each of its lines ends with the positions the report gave; a
// relative pointer's lines are the record alone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <map>

#include "platform/cons_mouse_backend.h"

namespace {

std::mutex sim_lock;
std::map<int, bool> sim_handles;  // guarded by sim_lock; open capture descriptor -> absolute

bool is_sim_handle(int h)
{
    return sim_handles.count(h) != 0;
}

// One whole line with one write: 0, or -1 with errno set.
int write_line(int fd, const char *line, int n)
{
    ssize_t w;
    do
        w = write(fd, line, static_cast<size_t>(n));
    while (w < 0 && errno == EINTR);
    if (w < 0)
        return -1;
    if (w != n) {
        // Part of a line is in the file; what it said did not get through.
        errno = EIO;
        return -1;
    }
    return 0;
}

int sim_open(const cons_mouse_desc *desc)
{
    const char *path = std::getenv("KELMO_SIM_MOUSE");
    int fd;
    if (path && *path)
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    else
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const bool absolute = desc && desc->absolute;
    if (absolute) {
        char line[96];
        int n = snprintf(line, sizeof line, "mouse-abs %d %d %d %d\n", static_cast<int>(desc->x_min),
                         static_cast<int>(desc->x_max), static_cast<int>(desc->y_min),
                         static_cast<int>(desc->y_max));
        if (write_line(fd, line, n) < 0) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    std::lock_guard<std::mutex> g(sim_lock);
    sim_handles[fd] = absolute;
    return fd;
}

// " abs X Y" with "-" for an axis the report did not give.
int format_position(char *buf, size_t size, const mouse_extra *extra)
{
    char x[16] = "-", y[16] = "-";
    if (extra && (extra->abs & MOUSE_EXTRA_ABS_X))
        snprintf(x, sizeof x, "%d", static_cast<int>(extra->x));
    if (extra && (extra->abs & MOUSE_EXTRA_ABS_Y))
        snprintf(y, sizeof y, "%d", static_cast<int>(extra->y));
    return snprintf(buf, size, " abs %s %s", x, y);
}

int sim_submit(int h, const mouse_info *mi, const mouse_extra *extra)
{
    char line[128];
    int n = snprintf(line, sizeof line, "mouse %d %d %d %d 0x%03x", static_cast<int>(mi->operation),
                     static_cast<int>(mi->u.data.x), static_cast<int>(mi->u.data.y),
                     static_cast<int>(mi->u.data.z), static_cast<unsigned>(mi->u.data.buttons));
    std::lock_guard<std::mutex> g(sim_lock);
    auto it = sim_handles.find(h);
    if (it == sim_handles.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second)
        n += format_position(line + n, sizeof line - static_cast<size_t>(n), extra);
    line[n++] = '\n';
    return write_line(h, line, n);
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
