// The public console mouse operations: the backend is chosen once per
// process and every pointer goes back to the backend that opened it. Also
// the one translation of a report's events to the console's record, which
// the node and the simulated console share.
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

// The console's mask of HID buttons 1 .. 30 given as bit n - 1 each. The
// console numbers its buttons left, middle, right; HID numbers them
// primary, secondary, tertiary, and the secondary button is the right one:
// bits 1 and 2 change places.
uint32_t console_buttons(uint32_t hid)
{
    return (hid & ~6u) | ((hid & 2u) << 1) | ((hid & 4u) >> 1);
}

// The console counts a wheel turned forward as negative. A 32-bit field can
// hold the one value whose negation does not fit; it saturates.
int32_t negate(int32_t v)
{
    return v == INT32_MIN ? INT32_MAX : -v;
}

// An absolute axis moved to v: the motion from its last position (none
// before the first), saturated to 32 bits; v becomes the last position.
int32_t follow(int32_t v, bool *have, int32_t *last)
{
    const int64_t d = *have ? static_cast<int64_t>(v) - *last : 0;
    *have = true;
    *last = v;
    return static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}

struct source {
    int32_t value = 0;
    bool seen = false;
    void set(int32_t v)
    {
        value = v;
        seen = true;
    }
};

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

// Later events of the same usage overwrite earlier ones; button bits add
// up. Of the three wheels the console takes Wheel, else usage 0x48, else Z.
void cons_mouse_console_record(cons_mouse_console *c, const cons_mouse_event *ev, int count,
                               cons_mouse_record *out)
{
    uint32_t hid_buttons = 0;
    source x, y, z, wheel, wheel_alt, pan;
    for (int i = 0; i < count; i++) {
        const uint32_t usage = ev[i].usage;
        const int32_t value = ev[i].value;
        const uint32_t n = usage - (CONS_MOUSE_BUTTON_PAGE << 16 | 1);  // Button n + 1
        if (n < 30) {
            hid_buttons |= uint32_t{value != 0} << n;
            continue;
        }
        // Generic Desktop ids in one table, then AC Pan.
        if ((usage >> 16) == (CONS_MOUSE_X >> 16)) {
            switch (usage) {
            case CONS_MOUSE_X: x.set(value); break;
            case CONS_MOUSE_Y: y.set(value); break;
            case CONS_MOUSE_Z: z.set(negate(value)); break;
            case CONS_MOUSE_WHEEL: wheel.set(negate(value)); break;
            case CONS_MOUSE_WHEEL_ALT: wheel_alt.set(negate(value)); break;
            default: break;
            }
        } else if (usage == CONS_MOUSE_AC_PAN) {
            pan.set(negate(value));
        }
    }

    int32_t dx = 0, dy = 0;
    out->has_x = out->has_y = false;
    if (c->absolute) {
        // Nothing to count from before the first position.
        if (x.seen) {
            dx = follow(x.value, &c->have_x, &c->last_x);
            out->has_x = true;
        }
        if (y.seen) {
            dy = follow(y.value, &c->have_y, &c->last_y);
            out->has_y = true;
        }
    } else {
        dx = x.value;
        dy = y.value;
    }
    out->wheel = wheel.value;
    out->tilt = pan.value;
    const uint32_t buttons = console_buttons(hid_buttons);
    out->buttons = buttons;

    uint32_t mask = buttons;
    if (pan.value > 0)
        mask |= CONS_MOUSE_TILT_LEFT;
    else if (pan.value < 0)
        mask |= CONS_MOUSE_TILT_RIGHT;

    out->mi = mouse_info{};
    out->mi.operation = MOUSE_ACTION;
    out->mi.u.data.x = dx;
    out->mi.u.data.y = dy;
    out->mi.u.data.z = wheel.seen ? wheel.value : wheel_alt.seen ? wheel_alt.value : z.value;
    out->mi.u.data.buttons = static_cast<int32_t>(mask);
}
