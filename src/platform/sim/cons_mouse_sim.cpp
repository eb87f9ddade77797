// The simulated console: every report becomes one line of a capture file,
// the console's record as the node would send it, so that tests and
// replays can read what the console would have received.
//
// Each open takes the file named by KELMO_SIM_MOUSE at that moment, opened
// for appending (several pointers, processes and runs add up), or the null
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
#include <new>

#include "platform/cons_mouse_backend.h"
#include "platform/sim/capture.h"
#include "platform/write_whole.h"

namespace {

struct sim_mouse {
    cons_mouse base;  // first: the pointer the layer hands out
    cons_mouse_console console;
};

sim_mouse *of(cons_mouse *m)
{
    return reinterpret_cast<sim_mouse *>(m);
}

// One whole line with one write: 0, or -1 with errno set.
int write_line(int fd, const char *line, int n)
{
    return write_whole(fd, line, static_cast<size_t>(n));
}

cons_mouse *sim_open(const cons_mouse_desc *desc)
{
    sim_mouse *sm = new (std::nothrow) sim_mouse();
    if (!sm) {
        errno = ENOMEM;
        return nullptr;
    }
    cons_mouse_console_init(&sm->console, desc);
    const int fd = sim_capture_open("KELMO_SIM_MOUSE");
    int rc = fd;
    const cons_mouse_console &c = sm->console;
    if (fd >= 0 && c.absolute) {
        char line[96];
        int n = snprintf(line, sizeof line, "mouse-abs %d %d %d %d\n", static_cast<int>(c.x_min),
                         static_cast<int>(c.x_max), static_cast<int>(c.y_min), static_cast<int>(c.y_max));
        rc = write_line(fd, line, n);
    }
    if (rc < 0) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        delete sm;
        errno = e;
        return nullptr;
    }
    sm->base = {&cons_mouse_sim_ops, fd};
    return &sm->base;
}

// " abs X Y" with "-" for an axis the report did not give.
int format_position(char *buf, size_t size, const cons_mouse_console &c, const cons_mouse_record &r)
{
    char x[16] = "-", y[16] = "-";
    if (r.has_x)
        snprintf(x, sizeof x, "%d", static_cast<int>(c.last_x));
    if (r.has_y)
        snprintf(y, sizeof y, "%d", static_cast<int>(c.last_y));
    return snprintf(buf, size, " abs %s %s", x, y);
}

int sim_submit(cons_mouse *m, const cons_mouse_event *ev, int count)
{
    sim_mouse *sm = of(m);
    cons_mouse_record r;
    cons_mouse_console_record(&sm->console, ev, count, &r);
    const mouse_info &mi = r.mi;
    char line[128];
    int n = snprintf(line, sizeof line, "mouse %d %d %d %d 0x%03x", static_cast<int>(mi.operation),
                     static_cast<int>(mi.u.data.x), static_cast<int>(mi.u.data.y),
                     static_cast<int>(mi.u.data.z), static_cast<unsigned>(mi.u.data.buttons));
    if (sm->console.absolute)
        n += format_position(line + n, sizeof line - static_cast<size_t>(n), sm->console, r);
    line[n++] = '\n';
    return write_line(sm->base.fd, line, n);
}

int sim_close(cons_mouse *m)
{
    const int rc = close(m->fd);
    delete of(m);
    return rc;
}

}  // namespace

const cons_mouse_ops cons_mouse_sim_ops = {"sim", sim_open, sim_submit, sim_close};
