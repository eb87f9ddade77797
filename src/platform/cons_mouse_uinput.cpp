// The console mouse on Linux: one uinput pointer per open.
//
// A request is a whole frame of pointer state from one report, so it maps to
// one evdev frame: motion and wheels as they come, buttons as key events
// only where the mask changed since the previous request of the same
// pointer, then SYN_REPORT.
//
// The console's mask shares two bits between buttons 9 and 10 and the tilt
// wheel. With the report's extra record the buttons come from its own mask
// and the tilt from its horizontal wheel, so both stay what they are; a
// request without it is read as the console reads it, the two bits being
// one step of the horizontal wheel per request that carries them.
//
// An absolute pointer (a tablet, a touch screen, a KVM switch) has ABS_X
// and ABS_Y with the ranges of the open instead of REL_X and REL_Y, and
// sends a position only when it changed: the record's motion is for the
// console and plays no part here.
#include "platform/platform_caps.h"
#if KELMO_HAVE_UINPUT  // uinput exists only on Linux

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/cons_mouse_backend.h"
#include "platform/uinput.h"

namespace {

// evdev code for each bit of the console mask; 0 = not a button. Bits 0-2
// are left, middle and right; bit n above them is HID button n + 1, which
// takes the code the kernel's HID input gives a mouse's button: the mouse
// range for buttons up to 16, then the generic extra-button codes.
constexpr int MASK_BITS = 32;

constexpr uint16_t button_code(int bit)
{
    switch (bit) {
    case 0: return BTN_LEFT;
    case 1: return BTN_MIDDLE;
    case 2: return BTN_RIGHT;
    default:
        if (bit <= 15)
            return static_cast<uint16_t>(BTN_MOUSE + bit);  // BTN_SIDE (button 4) .. 0x11f (button 16)
        if (bit <= 29)
            return static_cast<uint16_t>(BTN_TRIGGER_HAPPY1 + (bit - 16));
        return 0;
    }
}

constexpr uint32_t TILT_BITS = CONS_MOUSE_TILT_LEFT | CONS_MOUSE_TILT_RIGHT;

struct unit {
    bool absolute = false;
    uint32_t buttons = 0;  // the mask last sent
    bool have_x = false, have_y = false;
    int32_t x = 0, y = 0;  // the position last sent
};

std::mutex units_lock;
std::map<int, unit> units;  // guarded by units_lock: by descriptor

int set_abs_axis(int fd, uint16_t code, int32_t min, int32_t max)
{
    if (uinput_set_bit(fd, UI_SET_ABSBIT, code) < 0)
        return -1;
    uinput_abs_setup as = {};
    as.code = code;
    as.absinfo.minimum = min;
    as.absinfo.maximum = max;
    as.absinfo.value = min;
    return ioctl(fd, UI_ABS_SETUP, &as) < 0 ? -1 : 0;
}

int setup_device(int fd, const cons_mouse_desc *desc)
{
    const bool absolute = desc && desc->absolute;
    for (int type : {EV_SYN, EV_KEY, EV_REL})
        if (uinput_set_bit(fd, UI_SET_EVBIT, type) < 0)
            return -1;
    if (absolute) {
        if (uinput_set_bit(fd, UI_SET_EVBIT, EV_ABS) < 0 ||
            set_abs_axis(fd, ABS_X, desc->x_min, desc->x_max) < 0 ||
            set_abs_axis(fd, ABS_Y, desc->y_min, desc->y_max) < 0)
            return -1;
    } else {
        for (int rel : {REL_X, REL_Y})
            if (uinput_set_bit(fd, UI_SET_RELBIT, rel) < 0)
                return -1;
        // Tells the desktop this is a pointer, not a touchpad or a tablet.
        if (uinput_set_bit(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) < 0)
            return -1;
    }
    for (int rel : {REL_WHEEL, REL_HWHEEL})
        if (uinput_set_bit(fd, UI_SET_RELBIT, rel) < 0)
            return -1;
    for (int bit = 0; bit < MASK_BITS; bit++)
        if (button_code(bit) && uinput_set_bit(fd, UI_SET_KEYBIT, button_code(bit)) < 0)
            return -1;
    return uinput_create(fd, desc ? desc->id : nullptr, "kelmo mouse");
}

int uinput_open(const cons_mouse_desc *desc)
{
    int fd = uinput_open_node(O_WRONLY);
    if (fd < 0)
        return -1;
    if (setup_device(fd, desc) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> g(units_lock);
    units[fd] = unit();
    units[fd].absolute = desc && desc->absolute;
    return fd;
}

// evdev counts a wheel turned forward as positive, the console as negative.
int32_t negate(int32_t v)
{
    return v == INT32_MIN ? INT32_MAX : -v;
}

// An absolute axis: the position when it differs from the one last sent.
void add_position(input_event *ev, int *n, uint16_t code, int32_t v, bool *have, int32_t *last)
{
    if (*have && *last == v)
        return;
    uinput_add_event(ev, n, EV_ABS, code, v);
    *have = true;
    *last = v;
}

int uinput_submit(int fd, const mouse_info *mi, const mouse_extra *extra)
{
    if (mi->operation != MOUSE_ACTION) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(units_lock);
    auto it = units.find(fd);
    if (it == units.end()) {
        errno = EBADF;
        return -1;
    }
    unit u = it->second;  // kept only once the frame is written

    input_event ev[5 + MASK_BITS + 1];
    int n = 0;
    const uint32_t mask = static_cast<uint32_t>(mi->u.data.buttons);
    uint32_t now;
    int32_t hwheel;
    if (extra) {
        now = extra->buttons;
        hwheel = extra->hwheel;
    } else {
        now = mask & ~TILT_BITS;
        hwheel = ((mask & CONS_MOUSE_TILT_RIGHT) ? 1 : 0) - ((mask & CONS_MOUSE_TILT_LEFT) ? 1 : 0);
    }
    if (u.absolute) {
        if (extra && (extra->abs & MOUSE_EXTRA_ABS_X))
            add_position(ev, &n, ABS_X, extra->x, &u.have_x, &u.x);
        if (extra && (extra->abs & MOUSE_EXTRA_ABS_Y))
            add_position(ev, &n, ABS_Y, extra->y, &u.have_y, &u.y);
    } else {
        if (mi->u.data.x)
            uinput_add_event(ev, &n, EV_REL, REL_X, mi->u.data.x);
        if (mi->u.data.y)
            uinput_add_event(ev, &n, EV_REL, REL_Y, mi->u.data.y);
    }
    if (mi->u.data.z)
        uinput_add_event(ev, &n, EV_REL, REL_WHEEL, negate(mi->u.data.z));
    if (hwheel)
        uinput_add_event(ev, &n, EV_REL, REL_HWHEEL, hwheel);

    const uint32_t changed = now ^ u.buttons;
    for (int bit = 0; bit < MASK_BITS; bit++)
        if (((changed >> bit) & 1) && button_code(bit))
            uinput_add_event(ev, &n, EV_KEY, button_code(bit), (now >> bit) & 1);
    if (n == 0)
        return 0;  // nothing moved or changed: an empty frame means nothing to evdev
    uinput_add_event(ev, &n, EV_SYN, SYN_REPORT, 0);

    if (uinput_write_events(fd, ev, n) < 0)
        return -1;
    u.buttons = now;
    it->second = u;
    return 0;
}

int uinput_close(int fd)
{
    {
        std::lock_guard<std::mutex> g(units_lock);
        if (!units.erase(fd)) {
            errno = EBADF;
            return -1;
        }
    }
    ioctl(fd, UI_DEV_DESTROY);
    return close(fd);
}

}  // namespace

const cons_mouse_ops cons_mouse_uinput_ops = {"uinput", uinput_open, uinput_submit, uinput_close};

#endif  // KELMO_HAVE_UINPUT
