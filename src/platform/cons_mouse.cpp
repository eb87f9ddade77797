// The public console mouse operations: the backend is chosen once per
// process and every pointer goes back to the backend that opened it. Also
// the console's view of a pointer at its open; the translation of each
// report to the console's record is inline in cons_mouse.h.
#include <unistd.h>

#include <algorithm>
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

// A relative pointer of kelmo's own.
constexpr cons_mouse_usage own_usages[] = {
    {CONS_MOUSE_X, -127, 127, CONS_MOUSE_RELATIVE},     {CONS_MOUSE_Y, -127, 127, CONS_MOUSE_RELATIVE},
    {CONS_MOUSE_WHEEL, -127, 127, CONS_MOUSE_RELATIVE}, {CONS_MOUSE_AC_PAN, -127, 127, CONS_MOUSE_RELATIVE},
    {0x90001, 0, 1, 0}, {0x90002, 0, 1, 0}, {0x90003, 0, 1, 0}, {0x90004, 0, 1, 0}, {0x90005, 0, 1, 0},
    {0x90006, 0, 1, 0}, {0x90007, 0, 1, 0}, {0x90008, 0, 1, 0}, {0x90009, 0, 1, 0}, {0x9000a, 0, 1, 0},
    {0x9000b, 0, 1, 0}, {0x9000c, 0, 1, 0}, {0x9000d, 0, 1, 0}, {0x9000e, 0, 1, 0}, {0x9000f, 0, 1, 0},
    {0x90010, 0, 1, 0}, {0x90011, 0, 1, 0}, {0x90012, 0, 1, 0}, {0x90013, 0, 1, 0}, {0x90014, 0, 1, 0},
    {0x90015, 0, 1, 0}, {0x90016, 0, 1, 0}, {0x90017, 0, 1, 0}, {0x90018, 0, 1, 0}, {0x90019, 0, 1, 0},
    {0x9001a, 0, 1, 0}, {0x9001b, 0, 1, 0}, {0x9001c, 0, 1, 0}, {0x9001d, 0, 1, 0}, {0x9001e, 0, 1, 0},
};
constexpr cons_mouse_desc own_desc = {nullptr, own_usages, static_cast<int>(std::size(own_usages))};

}  // namespace

void cons_mouse_set_backend(const cons_mouse_ops *ops)
{
    choice.set(ops);
}

cons_mouse *cons_mouse_open(const cons_mouse_desc *desc)
{
    if (!desc)
        desc = &own_desc;
    if (desc->count < 0 || (desc->count > 0 && !desc->usages)) {
        errno = EINVAL;
        return nullptr;
    }
    for (int i = 0; i < desc->count; i++)
        if (desc->usages[i].min > desc->usages[i].max) {
            errno = EINVAL;
            return nullptr;
        }
    return backend_ops()->open(desc);
}

int cons_mouse_submit(cons_mouse *m, const cons_mouse_event *ev, int count)
{
    if (!m || count < 0 || (count > 0 && !ev)) {
        errno = !m ? EBADF : EFAULT;
        return -1;
    }
    return m->ops->submit(m, ev, count);
}

int cons_mouse_close(cons_mouse *m)
{
    if (!m) {
        errno = EBADF;
        return -1;
    }
    return m->ops->close(m);
}

int cons_mouse_fd(const cons_mouse *m)
{
    return m ? m->fd : -1;
}

const char *cons_mouse_backend_name(void)
{
    return backend_ops()->name;
}

void cons_mouse_console_init(cons_mouse_console *c, const cons_mouse_desc *desc)
{
    *c = cons_mouse_console{};
    if (!desc)
        return;
    bool seen_x = false, seen_y = false, relative = false;
    for (int i = 0; i < desc->count; i++) {
        const cons_mouse_usage &u = desc->usages[i];
        if (u.usage != CONS_MOUSE_X && u.usage != CONS_MOUSE_Y)
            continue;
        if (u.flags & CONS_MOUSE_RELATIVE)
            relative = true;
        if (u.usage == CONS_MOUSE_X) {
            seen_x = true;
            c->x_min = u.min;
            c->x_max = u.max;
        } else {
            seen_y = true;
            c->y_min = u.min;
            c->y_max = u.max;
        }
    }
    c->absolute = (seen_x || seen_y) && !relative;
}
