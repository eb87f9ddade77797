// The public console mouse operations: the backend is chosen once per
// process and every call goes to it.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/cons_mouse.h"
#include "platform/backend_choice.h"
#include "platform/cons_mouse_backend.h"
#include "platform/platform_caps.h"

namespace {

backend_choice<cons_mouse_ops> choice;

// A scenario in the environment means the simulated console, exactly as for
// the USB layer; otherwise the native node wins where the system has one,
// and uinput serves everywhere else.
const cons_mouse_ops *backend_ops()
{
    return choice.get([]() -> const cons_mouse_ops * {
        const char *scn = std::getenv("KELMO_SCENARIO");
        if (scn && *scn)
            return &cons_mouse_sim_ops;
#if KELMO_HAVE_UINPUT
        if (access("/dev/consolectl", F_OK) != 0)
            return &cons_mouse_uinput_ops;
#endif
        return &cons_mouse_node_ops;
    });
}

}  // namespace

void cons_mouse_set_backend(const cons_mouse_ops *ops)
{
    choice.set(ops);
}

int cons_mouse_open(const cons_mouse_desc *desc)
{
    if (desc && desc->absolute && (desc->x_min > desc->x_max || desc->y_min > desc->y_max)) {
        errno = EINVAL;
        return -1;
    }
    return backend_ops()->open(desc);
}

int cons_mouse_submit(int handle, const mouse_info *mi, const mouse_extra *extra)
{
    if (handle < 0 || !mi) {
        errno = handle < 0 ? EBADF : EFAULT;
        return -1;
    }
    return backend_ops()->submit(handle, mi, extra);
}

int cons_mouse_close(int handle)
{
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    return backend_ops()->close(handle);
}

const char *cons_mouse_backend_name(void)
{
    return backend_ops()->name;
}
