// The console mouse on Linux: one uinput relative pointer per open.
//
// A request is a whole frame of pointer state from one report, so it maps to
// one evdev frame: relative motion and wheels as they come, buttons as key
// events only where the mask changed since the previous request of the same
// pointer, then SYN_REPORT. The two tilt bits are not buttons but one step of
// the horizontal wheel per request that carries them.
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
// are left, middle and right, then the usual side buttons; 8 and 9 are the
// tilt bits; the rest take the unnamed codes of the mouse range, then the
// generic extra-button codes.
constexpr int MASK_BITS = 32;

constexpr uint16_t button_code(int bit)
{
    switch (bit) {
    case 0: return BTN_LEFT;
    case 1: return BTN_MIDDLE;
    case 2: return BTN_RIGHT;
    case 3: return BTN_SIDE;
    case 4: return BTN_EXTRA;
    case 5: return BTN_FORWARD;
    case 6: return BTN_BACK;
    case 7: return BTN_TASK;
    case 8:
    case 9: return 0;
    default:
        if (bit <= 17)
            return static_cast<uint16_t>(BTN_TASK + 1 + (bit - 10));  // 0x118 .. 0x11f
        if (bit <= 29)
            return static_cast<uint16_t>(BTN_TRIGGER_HAPPY1 + (bit - 18));
        return 0;
    }
}

constexpr uint32_t TILT_BITS = CONS_MOUSE_TILT_LEFT | CONS_MOUSE_TILT_RIGHT;

std::mutex units_lock;
std::map<int, uint32_t> units;  // guarded by units_lock: descriptor -> button mask last sent

int setup_device(int fd)
{
    for (int type : {EV_SYN, EV_KEY, EV_REL})
        if (uinput_set_bit(fd, UI_SET_EVBIT, type) < 0)
            return -1;
    for (int rel : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL})
        if (uinput_set_bit(fd, UI_SET_RELBIT, rel) < 0)
            return -1;
    for (int bit = 0; bit < MASK_BITS; bit++)
        if (button_code(bit) && uinput_set_bit(fd, UI_SET_KEYBIT, button_code(bit)) < 0)
            return -1;
    // Tells the desktop this is a pointer, not a touchpad or a tablet.
    if (uinput_set_bit(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) < 0)
        return -1;
    return uinput_create(fd, "kelmo mouse");
}

int uinput_open(void)
{
    int fd = uinput_open_node(O_WRONLY);
    if (fd < 0)
        return -1;
    if (setup_device(fd) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> g(units_lock);
    units[fd] = 0;
    return fd;
}

// evdev counts a wheel turned forward as positive, the console as negative.
int32_t negate(int32_t v)
{
    return v == INT32_MIN ? INT32_MAX : -v;
}

int uinput_submit(int fd, const mouse_info *mi)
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

    input_event ev[4 + MASK_BITS + 1];
    int n = 0;
    const uint32_t buttons = static_cast<uint32_t>(mi->u.data.buttons);
    if (mi->u.data.x)
        uinput_add_event(ev, &n, EV_REL, REL_X, mi->u.data.x);
    if (mi->u.data.y)
        uinput_add_event(ev, &n, EV_REL, REL_Y, mi->u.data.y);
    if (mi->u.data.z)
        uinput_add_event(ev, &n, EV_REL, REL_WHEEL, negate(mi->u.data.z));
    int32_t hwheel = ((buttons & CONS_MOUSE_TILT_RIGHT) ? 1 : 0) - ((buttons & CONS_MOUSE_TILT_LEFT) ? 1 : 0);
    if (hwheel)
        uinput_add_event(ev, &n, EV_REL, REL_HWHEEL, hwheel);

    const uint32_t now = buttons & ~TILT_BITS;
    const uint32_t changed = now ^ it->second;
    for (int bit = 0; bit < MASK_BITS; bit++)
        if (((changed >> bit) & 1) && button_code(bit))
            uinput_add_event(ev, &n, EV_KEY, button_code(bit), (now >> bit) & 1);
    if (n == 0)
        return 0;  // nothing moved or changed: an empty frame means nothing to evdev
    uinput_add_event(ev, &n, EV_SYN, SYN_REPORT, 0);

    if (uinput_write_events(fd, ev, n) < 0)
        return -1;
    it->second = now;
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
