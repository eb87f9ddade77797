// The native console control node: one open of /dev/consolectl per
// console mouse and the CONS_MOUSECTL request with the record as it is.
// The request code and the record layout are plain numbers, so nothing of
// the platform's headers is needed to build this anywhere.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cons_mouse_backend.h"
#include "platform/ctl_node.h"

namespace {

ctl_node node("/dev/consolectl");

int node_open(const cons_mouse_desc *)
{
    return node.open_node();
}

// The console knows motion only: an absolute pointer's record already
// carries the motion between its positions.
int node_submit(int fd, const mouse_info *mi, const mouse_extra *)
{
    // The console reads the record and may write it back (read-write
    // request), so it gets a copy of its own.
    mouse_info copy = *mi;
    return ioctl(fd, CONS_MOUSECTL, &copy) == -1 ? -1 : 0;
}

int node_close(int fd)
{
    return close(fd);
}

}  // namespace

void cons_mouse_node_set_path(const char *path)
{
    node.set_path(path);
}

const cons_mouse_ops cons_mouse_node_ops = {"node", node_open, node_submit, node_close};
