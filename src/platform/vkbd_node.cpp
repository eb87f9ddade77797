// The native virtual keyboard control node: one open of /dev/vkbdctl per
// keyboard, records written as they are, status records read as the node
// hands them out. The records are plain integers, so nothing of the
// platform's headers is needed to build this anywhere.
//
// A close must wake a read waiting on the handle, which closing the
// descriptor does not: each handle has a wake pipe, made at open, and a
// read waits in poll on the node and the pipe. The descriptors go with the
// last reference, so that a read still running when the handle is closed
// never touches a descriptor number that may already name something else.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ctl_node.h"
#include "platform/platform_caps.h"
#include "platform/vkbd_backend.h"

#if KELMO_HAVE_SYSFS
#include <sys/sysmacros.h>  // major, minor
#endif

namespace {

ctl_node node("/dev/vkbdctl");

struct handle_rec {
    int fd = -1;
    int wake[2] = {-1, -1};  // written once at close
    bool closed = false;     // guarded by handles_lock
    ~handle_rec()
    {
        for (int d : {wake[0], wake[1], fd})
            if (d >= 0)
                close(d);
    }
};

// Made once and never destroyed, so that a read still waiting at exit finds
// the table where it was.
std::mutex &handles_lock = *new std::mutex;
std::map<int, std::shared_ptr<handle_rec>> &handles = *new std::map<int, std::shared_ptr<handle_rec>>;

std::shared_ptr<handle_rec> find_handle(int fd)
{
    std::lock_guard<std::mutex> g(handles_lock);
    auto it = handles.find(fd);
    if (it == handles.end() || it->second->closed)
        return nullptr;
    return it->second;
}

int node_open(const vkbd_collection *, const input_identity *)
{
    auto h = std::make_shared<handle_rec>();
    if (pipe(h->wake) < 0)
        return -1;
    for (int d : h->wake)
        if (fcntl(d, F_SETFD, FD_CLOEXEC) < 0 || fcntl(d, F_SETFL, O_NONBLOCK) < 0)
            return -1;
    h->fd = node.open_node();
    if (h->fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(handles_lock);
    // A record left under this number was closed behind the backend's back:
    // the number is the new descriptor's now.
    std::shared_ptr<handle_rec> &slot = handles[h->fd];
    if (slot)
        slot->fd = -1;
    slot = h;
    return h->fd;
}

ssize_t node_write(int fd, const int32_t *codes, int n)
{
    return write(fd, codes, static_cast<size_t>(n) * sizeof codes[0]);
}

ssize_t node_read(int fd, void *buf, size_t size)
{
    std::shared_ptr<handle_rec> h = find_handle(fd);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    // Without the lock: the wait can be long.
    pollfd p[2] = {{h->wake[0], POLLIN, 0}, {h->fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0)
        return -1;  // EINTR included: the caller asks again
    if (p[0].revents) {
        errno = EBADF;
        return -1;
    }
    return read(h->fd, buf, size);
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
    std::shared_ptr<handle_rec> h;
    {
        std::lock_guard<std::mutex> g(handles_lock);
        auto it = handles.find(fd);
        if (it == handles.end() || it->second->closed) {
            errno = EBADF;
            return -1;
        }
        h = it->second;
        h->closed = true;
        handles.erase(it);
    }
    const char one = 1;
    if (write(h->wake[1], &one, 1) < 0) {
        // A full pipe wakes the reader just as well.
    }
    return 0;
}

}  // namespace

void vkbd_node_set_path(const char *path)
{
    node.set_path(path);
}

const vkbd_ops vkbd_node_ops = {"node", node_open, node_write, node_read, node_name, node_close, nullptr, false};
