// The native console control node: one open of /dev/consolectl per
// console mouse and the CONS_MOUSECTL request with the record as it is.
// The request code and the record layout are plain numbers, so nothing of
// the platform's headers is needed to build this anywhere.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/cons_mouse_backend.h"

namespace {

std::mutex path_lock;
std::string node_path = "/dev/consolectl";  // guarded by path_lock

int node_open(void)
{
    std::string path;
    {
        std::lock_guard<std::mutex> g(path_lock);
        path = node_path;
    }
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

int node_submit(int fd, const mouse_info *mi)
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
    std::lock_guard<std::mutex> g(path_lock);
    node_path = path ? path : "/dev/consolectl";
}

const cons_mouse_ops cons_mouse_node_ops = {"node", node_open, node_submit, node_close};
