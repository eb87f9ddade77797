// The native console control node: one open of /dev/consolectl per
// pointer and one CONS_MOUSECTL request with the console's record per
// report. The request code and the record layout are plain numbers, so
// nothing of the platform's headers is needed to build this anywhere.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/cons_mouse_backend.h"
#include "platform/ctl_node.h"

namespace {

ctl_node node("/dev/consolectl");

struct node_mouse {
    cons_mouse base;  // first: the pointer the layer hands out
    cons_mouse_console console;
};

node_mouse *of(cons_mouse *m)
{
    return reinterpret_cast<node_mouse *>(m);
}

cons_mouse *node_open(const cons_mouse_desc *desc)
{
    node_mouse *nm = new (std::nothrow) node_mouse();
    if (!nm) {
        errno = ENOMEM;
        return nullptr;
    }
    nm->base = {&cons_mouse_node_ops, node.open_node()};
    if (nm->base.fd < 0) {
        const int e = errno;
        delete nm;
        errno = e;
        return nullptr;
    }
    cons_mouse_console_init(&nm->console, desc);
    return &nm->base;
}

// The console knows motion only: an absolute pointer's record carries the
// motion between its positions.
int node_submit(cons_mouse *m, const cons_mouse_event *ev, int count)
{
    node_mouse *nm = of(m);
    cons_mouse_record r;
    cons_mouse_console_record(&nm->console, ev, count, &r);
    // The console reads the record and may write it back (read-write
    // request): it gets one of its own.
    return ioctl(nm->base.fd, CONS_MOUSECTL, &r.mi) == -1 ? -1 : 0;
}

int node_close(cons_mouse *m)
{
    const int rc = close(m->fd);
    delete of(m);
    return rc;
}

}  // namespace

void cons_mouse_node_set_path(const char *path)
{
    node.set_path(path);
}

const cons_mouse_ops cons_mouse_node_ops = {"node", node_open, node_submit, node_close};
