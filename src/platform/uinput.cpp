#include "platform/platform_caps.h"
#if KELMO_HAVE_UINPUT  // uinput exists only on Linux

#include "platform/uinput.h"
#include "platform/write_whole.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int uinput_open_node(int access)
{
    return open("/dev/uinput", access | O_NONBLOCK | O_CLOEXEC);
}

int uinput_set_bit(int fd, unsigned long req, int bit)
{
    // The kernel reads the argument as a full word.
    return ioctl(fd, req, static_cast<unsigned long>(bit));
}

int uinput_set_abs(int fd, uint16_t code, int32_t min, int32_t max, int32_t value)
{
    if (uinput_set_bit(fd, UI_SET_ABSBIT, code) < 0)
        return -1;
    uinput_abs_setup as;
    std::memset(&as, 0, sizeof as);
    as.code = code;
    as.absinfo.minimum = min;
    as.absinfo.maximum = max;
    as.absinfo.value = value;
    return ioctl(fd, UI_ABS_SETUP, &as) < 0 ? -1 : 0;
}

int uinput_create(int fd, const input_identity *id, const char *default_name)
{
    uinput_setup us;
    std::memset(&us, 0, sizeof us);
    const char *name = default_name;
    if (id) {
        us.id.bustype = id->bustype;
        us.id.vendor = id->vendor;
        us.id.product = id->product;
        us.id.version = id->version;
        if (id->name[0])
            name = id->name;
    } else {
        us.id.bustype = BUS_VIRTUAL;
        us.id.version = 1;
    }
    // Already cut to what uinput takes (input_identity_for_application).
    std::memcpy(us.name, name, strnlen(name, sizeof us.name - 1));
    // The kernel keeps its own copy of the path, taken before the device is made.
    if (id && id->phys[0] && ioctl(fd, UI_SET_PHYS, id->phys) < 0)
        return -1;
    if (ioctl(fd, UI_DEV_SETUP, &us) < 0) {
        if (errno != EINVAL && errno != ENOTTY)
            return -1;
        // Kernels before 4.5 take the description as a write.
        uinput_user_dev ud;
        std::memset(&ud, 0, sizeof ud);
        ud.id = us.id;
        std::memcpy(ud.name, us.name, sizeof ud.name);
        if (write(fd, &ud, sizeof ud) != static_cast<ssize_t>(sizeof ud))
            return -1;
    }
    return ioctl(fd, UI_DEV_CREATE) < 0 ? -1 : 0;
}

void uinput_add_event(input_event *ev, int *n, uint16_t type, uint16_t code, int32_t value)
{
    // There is no bounds check: the caller starts *n at 0 and provides room for every event.
    input_event &e = ev[(*n)++];
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.code = code;
    e.value = value;
}

int uinput_write_events(int fd, const input_event *ev, int n)
{
    return write_whole(fd, ev, static_cast<size_t>(n) * sizeof ev[0]);
}

int uinput_device_name(int fd, char *buf, size_t size)
{
    // The request asks for 63 bytes at most, so the last zero byte always ends the string.
    char sys[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sys - 1), sys) < 0)
        return -1;
    char dir[128];
    snprintf(dir, sizeof dir, "/sys/class/input/%s", sys);
    // For example, if sys is "input7" and its directory holds "event5", the result is
    // "/dev/input/event5".
    if (DIR *d = opendir(dir)) {
        while (dirent *de = readdir(d)) {
            if (std::strncmp(de->d_name, "event", 5) == 0) {
                snprintf(buf, size, "/dev/input/%s", de->d_name);
                closedir(d);
                return 0;
            }
        }
        closedir(d);
    }
    snprintf(buf, size, "%s", sys);
    return 0;
}

#endif  // KELMO_HAVE_UINPUT
