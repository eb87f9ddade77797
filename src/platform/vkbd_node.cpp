// The native virtual keyboard control node: one open of /dev/vkbdctl per
// keyboard, records written as they are, status records read as the node
// hands them out. The records are plain integers, so nothing of the
// platform's headers is needed to build this anywhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ctl_node.h"
#include "platform/platform_caps.h"
#include "platform/vkbd_backend.h"

#if KELMO_HAVE_SYSFS
#include <sys/sysmacros.h>  // major, minor
#endif

namespace {

ctl_node node("/dev/vkbdctl");

int node_open(const vkbd_collection *, const input_identity *)
{
    return node.open_node();
}

ssize_t node_write(int fd, const int32_t *codes, int n)
{
    return write(fd, codes, static_cast<size_t>(n) * sizeof codes[0]);
}

ssize_t node_read(int fd, void *buf, size_t size)
{
    return read(fd, buf, size);
}

// The node's name as the system's device list has it: devname where the
// system keeps no sysfs; else the name the kernel gave the character
// device (its sysfs entry), or "#C:MAJOR:MINOR" when it has none (a
// stand-in that is no device at all).
int node_name(int fd, char *buf, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -1;
#if !KELMO_HAVE_SYSFS
    snprintf(buf, size, "%s", devname(st.st_rdev, S_IFCHR));
#else
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/sys/dev/char/%u:%u", maj, min);
    ssize_t n = S_ISCHR(st.st_mode) ? readlink(link, target, sizeof target - 1) : -1;
    if (n > 0) {
        target[n] = '\0';
        const char *base = std::strrchr(target, '/');
        snprintf(buf, size, "%s", base ? base + 1 : target);
    } else {
        snprintf(buf, size, "#C:%u:%u", maj, min);
    }
#endif
    return 0;
}

int node_close(int fd)
{
    return close(fd);
}

}  // namespace

void vkbd_node_set_path(const char *path)
{
    node.set_path(path);
}

const vkbd_ops vkbd_node_ops = {"node", node_open, node_write, node_read, node_name, node_close, nullptr, false};
