// The public virtual keyboard operations: the backend is chosen once per
// process and every call goes to it. The set-1 translation of the node and
// the simulated keyboards is here too, since both take the same records.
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

int vkbd_open(const vkbd_collection *col, const input_identity *id)
{
    return backend_ops()->open(col, id);
}

int vkbd_set1_record(const vkbd_collection *col, const vkbd_event &ev, int32_t rec[2])
{
    const int32_t w = col->code(col->ctx, ev.usage);
    if (w == VKBD_NO_CODE)
        return 0;
    const uint32_t uw = static_cast<uint32_t>(w);
    int32_t code;
    if (ev.value != 0)
        code = static_cast<int32_t>(uw & 0x3FFFFFFFu);
    else if (uw & VKBD_CODE_NO_BREAK)
        return 0;
    else
        code = static_cast<int32_t>((uw & 0x3FFFFF7Fu) | 0x80u);
    if (!(uw & VKBD_CODE_EXTENDED)) {
        rec[0] = code;
        return 1;
    }
    rec[0] = VKBD_PREFIX_E0;
    rec[1] = code;
    return 2;
}

int vkbd_send(int handle, const vkbd_collection *col, const vkbd_event *ev, int n)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    if (!col || n < 0 || (n > 0 && !ev)) {
        errno = EINVAL;
        return -1;
    }
    const vkbd_ops *ops = backend_ops();
    if (ops->send)
        return ops->send(handle, col, ev, n);
    // One record per code, each written on its own, as a keyboard sends
    // them; a record that did not get through is lost, the others still go.
    int r = 0;
    for (int i = 0; i < n; i++) {
        int32_t rec[2];
        const int k = vkbd_set1_record(col, ev[i], rec);
        if (k > 0 && ops->write(handle, rec, k) < 0)
            r = -1;
    }
    return r;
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
    const vkbd_ops *ops = backend_ops();
    if (!ops->write) {
        errno = ENOTSUP;
        return -1;
    }
    // The record may sit anywhere in the caller's memory.
    int32_t codes[VKBD_RECORD_MAX / 4];
    std::memcpy(codes, record, len);
    return ops->write(handle, codes, static_cast<int>(len / 4));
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

int vkbd_close(int handle)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    return backend_ops()->close(handle);
}

bool vkbd_has_axes(void)
{
    return backend_ops()->axes;
}

const char *vkbd_backend_name(void)
{
    return backend_ops()->name;
}
