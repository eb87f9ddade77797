// The public virtual keyboard operations: the backend is chosen once per
// process and every call goes to it.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/vkbd.h"
#include "platform/backend_choice.h"
#include "platform/vkbd_backend.h"
#include "platform/platform_caps.h"

namespace {

backend_choice<vkbd_ops> choice;

// A scenario in the environment means the simulated keyboards, exactly as
// for the USB layer; otherwise the native node where the system has one,
// and uinput where it has none. Without uinput the native node it is, and
// a missing node shows at the first open.
const vkbd_ops *backend_ops()
{
    return choice.get([]() -> const vkbd_ops * {
        const char *scn = std::getenv("KELMO_SCENARIO");
        if (scn && *scn)
            return &vkbd_sim_ops;
#if KELMO_HAVE_UINPUT
        if (access("/dev/vkbdctl", F_OK) != 0)
            return &vkbd_uinput_ops;
#endif
        return &vkbd_node_ops;
    });
}

}  // namespace

void vkbd_set_backend(const vkbd_ops *ops)
{
    choice.set(ops);
}

int vkbd_open(const input_identity *id)
{
    return backend_ops()->open(id);
}

ssize_t vkbd_write(int handle, const void *record, size_t len)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    if (!record || len == 0 || len % 4 != 0 || len > VKBD_RECORD_MAX) {
        errno = EINVAL;
        return -1;
    }
    // The record may sit anywhere in the caller's memory.
    int32_t codes[VKBD_RECORD_MAX / 4];
    std::memcpy(codes, record, len);
    return backend_ops()->write(handle, codes, static_cast<int>(len / 4));
}

ssize_t vkbd_read(int handle, void *buf, size_t size)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    if (!buf && size) {
        errno = EFAULT;
        return -1;
    }
    return backend_ops()->read(handle, buf, size);
}

int vkbd_name(int handle, char *buf, size_t size)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    return backend_ops()->name_of(handle, buf, size);
}

int vkbd_set_usage(int handle, int code, uint32_t usage)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    if (code < 0x01 || code > 0xFF || code == VKBD_PREFIX_E0 || code == VKBD_PREFIX_E1) {
        errno = EINVAL;
        return -1;
    }
    const vkbd_ops *ops = backend_ops();
    return ops->set_usage ? ops->set_usage(handle, static_cast<uint8_t>(code), usage) : 0;
}

int vkbd_close(int handle)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    return backend_ops()->close(handle);
}

const char *vkbd_backend_name(void)
{
    return backend_ops()->name;
}
