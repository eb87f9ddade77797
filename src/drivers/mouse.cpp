// Mouse driver. Each input report is turned into one complete console
// request built from that report alone, so a release or a stopped pointer
// reaches the console as a request with the buttons cleared or no motion.
// The one thing kept from report to report is an absolute pointer's last
// position, from which its motion is counted.
#include "drivers/mouse.h"

#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/node_advice.h"
#include "hid/hidcore.h"
#include "platform/cons_mouse.h"
#include "hid/trace.h"

namespace {

constexpr uint32_t USAGE_MOUSE = 0x10002;
constexpr uint32_t PAGE_BUTTON = 0x0009;
constexpr uint32_t USAGE_X = 0x10030;
constexpr uint32_t USAGE_Y = 0x10031;
constexpr uint32_t USAGE_Z = 0x10032;
constexpr uint32_t USAGE_WHEEL = 0x10038;
// A second wheel usage some devices report instead of Wheel.
constexpr uint32_t USAGE_WHEEL_ALT = 0x10048;
constexpr uint32_t USAGE_AC_PAN = 0xC0238;

// Console bit of HID button n (1 .. 30). The console numbers its buttons
// left, middle, right; HID numbers them primary, secondary, tertiary, and the
// secondary button is the right one.
uint32_t button_bit(uint32_t n)
{
    switch (n) {
    case 1: return 0x001;
    case 2: return 0x004;
    case 3: return 0x002;
    default: return 1u << (n - 1);
    }
}

// The console counts a wheel turned forward as negative. A 32-bit field can
// hold the one value whose negation does not fit; it saturates.
int32_t negate(int32_t v)
{
    return v == INT32_MIN ? INT32_MAX : -v;
}

// A variable data input field, the only kind the driver reads.
bool is_data_variable(const hid_field *hf)
{
    const uint32_t flags = hid_field_get_flags(hf);
    return !(flags & HID_FLAG_CONSTANT) && (flags & HID_FLAG_VARIABLE);
}

// Calls fn(hf, usage, value) for every slot of the report's variable data
// input fields, in order.
template <typename Fn>
void for_each_slot(const hid_report *hr, Fn fn)
{
    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
        if (!is_data_variable(hf))
            continue;
        const int count = hid_field_get_usage_count(hf);
        for (int i = 0; i < count; i++) {
            uint32_t usage;
            int32_t value;
            hid_field_get_usage_value(hf, i, &usage, &value);
            fn(hf, usage, value);
        }
    }
}

// The axes of a collection whose X and Y are positions: every field that
// holds X or Y is absolute (the main item's Relative bit clear), and there
// is at least one. A collection that mixes both kinds is a relative
// pointer, as every collection was before absolute pointers were told
// apart.
struct pointer_axes {
    bool absolute = false;
    int32_t x_min = 0, x_max = 0, y_min = 0, y_max = 0;
};

pointer_axes find_axes(const hid_appcol *ha)
{
    pointer_axes a;
    bool seen_x = false, seen_y = false, relative = false;
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr;
         hr = hid_appcol_get_next_report(ha, hr)) {
        for_each_slot(hr, [&](const hid_field *hf, uint32_t usage, int32_t) {
            if (usage != USAGE_X && usage != USAGE_Y)
                return;
            if (hid_field_get_flags(hf) & HID_FLAG_RELATIVE)
                relative = true;
            // A range given the wrong way round still bounds the axis.
            const int32_t lo = std::min(hf->hf_logical_min, hf->hf_logical_max);
            const int32_t hi = std::max(hf->hf_logical_min, hf->hf_logical_max);
            if (usage == USAGE_X && !seen_x) {
                seen_x = true;
                a.x_min = lo;
                a.x_max = hi;
            } else if (usage == USAGE_Y && !seen_y) {
                seen_y = true;
                a.y_min = lo;
                a.y_max = hi;
            }
        });
    }
    a.absolute = (seen_x || seen_y) && !relative;
    return a;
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

int mouse_match(hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    if (config_mouse_attach(hi) < 1)
        return 0;
    return static_cast<uint32_t>(hid_appcol_get_usage(ha)) == USAGE_MOUSE ? 10 : 0;
}

int mouse_attach(hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    mouse_dev *dev = static_cast<mouse_dev *>(std::calloc(1, sizeof *dev));
    if (!dev) {
        syslog(LOG_ERR, "calloc failed in mouse_attach: %m");
        return -1;
    }
    hid_appcol_set_private(ha, dev);
    const pointer_axes axes = find_axes(ha);
    input_identity id;
    input_identity_for_application(&id, &hi->ident, static_cast<uint32_t>(hid_appcol_get_usage(ha)));
    const cons_mouse_desc desc = {&id, axes.absolute, axes.x_min, axes.x_max, axes.y_min, axes.y_max};
    dev->absolute = axes.absolute;
    dev->fd = cons_mouse_open(&desc);
    if (dev->fd < 0) {
        driver_log_open_failure(hi, cons_mouse_backend_name(), "/dev/consolectl", nullptr, errno);
        return -1;
    }
    if (verbose >= 1 && axes.absolute)
        trace(hi->name, hi->ndx, "mouse absolute pointer: x(%d..%d) y(%d..%d)\n", axes.x_min, axes.x_max,
              axes.y_min, axes.y_max);
    return 0;
}

void mouse_recv(hid_appcol *ha, hid_report *hr)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    mouse_dev *dev = static_cast<mouse_dev *>(hid_appcol_get_private(ha));
    assert(dev != nullptr);

    int32_t dx = 0, dy = 0;
    uint32_t buttons = 0;
    source x, y, z, wheel, wheel_alt, pan;
    int32_t pan_raw = 0;

    for_each_slot(hr, [&](const hid_field *, uint32_t usage, int32_t value) {
        if ((usage >> 16) == PAGE_BUTTON) {
            const uint32_t id = usage & 0xFFFF;
            if (id >= 1 && id <= 30 && value != 0)
                buttons |= button_bit(id);
            return;
        }
        switch (usage) {
        case USAGE_X: x.set(value); break;
        case USAGE_Y: y.set(value); break;
        case USAGE_Z: z.set(negate(value)); break;
        case USAGE_WHEEL: wheel.set(negate(value)); break;
        case USAGE_WHEEL_ALT: wheel_alt.set(negate(value)); break;
        case USAGE_AC_PAN:
            pan.set(negate(value));
            pan_raw = value;
            break;
        default: break;
        }
    });

    mouse_extra extra = {};
    if (dev->absolute) {
        // Nothing to count from before the first position.
        if (x.seen) {
            dx = follow(x.value, &dev->have_x, &dev->last_x);
            extra.abs |= MOUSE_EXTRA_ABS_X;
            extra.x = x.value;
        }
        if (y.seen) {
            dy = follow(y.value, &dev->have_y, &dev->last_y);
            extra.abs |= MOUSE_EXTRA_ABS_Y;
            extra.y = y.value;
        }
    } else {
        dx = x.value;
        dy = y.value;
    }
    extra.buttons = buttons;
    extra.hwheel = pan_raw;

    if (verbose >= 2) {
        trace(hi->name, hi->ndx, "mouse received data: dx(%d) dy(%d) dw(%d) dt(%d) btn(%#x)\n", dx, dy,
              wheel.value, pan.value, buttons);
        if (extra.abs)
            trace(hi->name, hi->ndx, "mouse position: x(%d) y(%d)\n", dev->last_x, dev->last_y);
    }

    if (pan.seen) {
        if (pan.value > 0)
            buttons |= CONS_MOUSE_TILT_LEFT;
        else if (pan.value < 0)
            buttons |= CONS_MOUSE_TILT_RIGHT;
    }

    int32_t dz = 0;
    if (wheel.seen)
        dz = wheel.value;
    else if (wheel_alt.seen)
        dz = wheel_alt.value;
    else if (z.seen)
        dz = z.value;

    mouse_info mi = {};
    mi.operation = MOUSE_ACTION;
    mi.u.data.x = dx;
    mi.u.data.y = dy;
    mi.u.data.z = dz;
    mi.u.data.buttons = static_cast<int32_t>(buttons);
    if (cons_mouse_submit(dev->fd, &mi, &extra) < 0)
        syslog(LOG_ERR, "%s[%d] could not submit mouse data: ioctl failed: %m", hi->name, hi->ndx);
}
