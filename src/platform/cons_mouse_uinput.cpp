// The pointer on Linux: one uinput device per open, whose events are those
// the kernel's HID input gives the same usages of a Mouse collection
// (hid-input's usage mapping):
//   - Generic Desktop X, Y, Z: REL_X, REL_Y, REL_Z, or ABS_X, ABS_Y, ABS_Z
//     with the field's logical range when the usage is absolute;
//   - Wheel: REL_WHEEL with REL_WHEEL_HI_RES (120 a step, the kernel's
//     scale of a wheel without a resolution multiplier), or ABS_WHEEL;
//     AC Pan: REL_HWHEEL with REL_HWHEEL_HI_RES;
//   - Button n: BTN_MOUSE + n - 1 up to button 16, then BTN_TRIGGER_HAPPY1 on;
//   - the pen's usages: Tip Switch BTN_TOUCH, Tip Pressure ABS_PRESSURE
//     with the field's range, In Range BTN_TOOL_PEN, Barrel Switch
//     BTN_STYLUS, Eraser BTN_TOUCH (with BTN_TOOL_RUBBER while it is set),
//     X and Y Tilt ABS_TILT_X and ABS_TILT_Y. A collection with Tip
//     Pressure and no Tip Switch touches when the pressure passes an
//     eighth of its range. The tool state goes as the kernel's does: the
//     pen's state usages first (Eraser, Tip Switch, Tip Pressure, In
//     Range), a tool leaving the range releases BTN_TOUCH and the tool in a
//     frame of their own. A collection with pen usages is a direct input
//     device (INPUT_PROP_DIRECT).
// The device declares exactly the events its usages can produce. Generic
// Desktop 0x48, which the console takes as a wheel, has no event here, as
// it has none in the kernel's mapping of a pointer.
//
// A report is one evdev frame: its events in the order of its slots, then
// SYN_REPORT. Keys and absolute axes are sent only when they change and
// relative axes only when they move, as evdev would filter them; a report
// that changes nothing writes nothing. A key that changes for its own usage
// comes after an EV_MSC MSC_SCAN with that usage (page << 16 | id), as
// hid-input reports it; the keys the pen's tool state makes (BTN_TOOL_PEN,
// BTN_TOOL_RUBBER, the BTN_TOUCH of pressure or of a tool leaving) come
// without one, as the kernel synthesizes them.
#include "platform/platform_caps.h"
#if KELMO_HAVE_UINPUT  // uinput exists only on Linux

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/cons_mouse_backend.h"
#include "platform/uinput.h"

namespace {

constexpr int HI_RES_STEP = 120;

// What one usage becomes.
struct mapping {
    uint32_t usage;
    uint16_t type;  // EV_KEY, EV_REL, EV_ABS; 0: nothing
    uint16_t code;
    int32_t min, max;  // an absolute axis's range; Tip Pressure's for the touch
};

// The kernel's event for a usage of a Mouse collection; type 0: none.
mapping map_usage(const cons_mouse_usage &u)
{
    const bool rel = u.flags & CONS_MOUSE_RELATIVE;
    mapping m = {u.usage, 0, 0, u.min, u.max};
    auto set = [&m](uint16_t type, uint16_t code) {
        m.type = type;
        m.code = code;
    };
    if ((u.usage >> 16) == CONS_MOUSE_BUTTON_PAGE) {
        const uint32_t n = u.usage & 0xFFFF;
        if (n >= 1 && n <= 16)
            set(EV_KEY, static_cast<uint16_t>(BTN_MOUSE + n - 1));
        else if (n >= 17 && n <= 16 + 40)
            set(EV_KEY, static_cast<uint16_t>(BTN_TRIGGER_HAPPY1 + n - 17));
        return m;
    }
    switch (u.usage) {
    case CONS_MOUSE_X: set(rel ? EV_REL : EV_ABS, rel ? REL_X : ABS_X); break;
    case CONS_MOUSE_Y: set(rel ? EV_REL : EV_ABS, rel ? REL_Y : ABS_Y); break;
    case CONS_MOUSE_Z: set(rel ? EV_REL : EV_ABS, rel ? REL_Z : ABS_Z); break;
    case CONS_MOUSE_WHEEL: set(rel ? EV_REL : EV_ABS, rel ? REL_WHEEL : ABS_WHEEL); break;
    case CONS_MOUSE_AC_PAN: set(EV_REL, REL_HWHEEL); break;
    case CONS_MOUSE_TIP_PRESSURE: set(EV_ABS, ABS_PRESSURE); break;
    case CONS_MOUSE_X_TILT: set(EV_ABS, ABS_TILT_X); break;
    case CONS_MOUSE_Y_TILT: set(EV_ABS, ABS_TILT_Y); break;
    case CONS_MOUSE_IN_RANGE: set(EV_KEY, BTN_TOOL_PEN); break;
    case CONS_MOUSE_TIP_SWITCH: set(EV_KEY, BTN_TOUCH); break;
    case CONS_MOUSE_BARREL_SWITCH: set(EV_KEY, BTN_STYLUS); break;
    case CONS_MOUSE_ERASER: set(EV_KEY, BTN_TOUCH); break;
    default: break;
    }
    return m;
}

// Where the mapping of a usage is kept: buttons 1-63, Generic Desktop and
// Digitizer ids 0x30-0x4F, AC Pan; -1 for a usage that has no event.
constexpr int INDEX_SIZE = 128;

int index_of(uint32_t usage)
{
    const uint32_t page = usage >> 16, id = usage & 0xFFFF;
    if (page == CONS_MOUSE_BUTTON_PAGE)
        return id >= 1 && id < 64 ? static_cast<int>(id) : -1;
    if (page == (CONS_MOUSE_X >> 16) || page == (CONS_MOUSE_TIP_SWITCH >> 16))
        return id >= 0x30 && id < 0x50 ? static_cast<int>(id - 0x30) + (page == (CONS_MOUSE_X >> 16) ? 64 : 96) : -1;
    return usage == CONS_MOUSE_AC_PAN ? 0 : -1;
}

// What the device last told evdev.
struct device_state {
    uint16_t tool = 0;          // the tool in range (BTN_TOOL_PEN, BTN_TOOL_RUBBER), 0 none
    bool tool_active = false;   // a state usage said so since the last In Range
    std::bitset<KEY_CNT> keys;  // the keys down
    std::bitset<ABS_CNT> have_abs;
    int32_t abs[ABS_CNT] = {};  // the positions
};

struct uinput_mouse {
    cons_mouse base;  // first: the pointer the layer hands out
    mapping map[INDEX_SIZE];    // the open's usages by index_of; type 0: none
    bool pen = false;           // the collection has pen usages
    bool notouch = false;       // Tip Pressure stands in for the missing Tip Switch
    bool noinvert = false;      // Eraser is the only way to the rubber tool
    device_state st;
    std::vector<input_event> out;  // one report's events
};

uinput_mouse *of(cons_mouse *m)
{
    return reinterpret_cast<uinput_mouse *>(m);
}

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

bool is_pen_usage(uint32_t usage)
{
    return (usage >> 16) == 0x000D;
}

int setup_device(uinput_mouse *um, const cons_mouse_desc *desc)
{
    const int fd = um->base.fd;
    std::bitset<EV_CNT> types;
    bool touch = false, scan = false;
    types.set(EV_SYN);
    for (int i = 0; i < desc->count; i++) {
        const cons_mouse_usage &u = desc->usages[i];
        const mapping m = map_usage(u);
        const int at = index_of(u.usage);
        if (!m.type || at < 0)
            continue;
        um->map[at] = m;
        // In Range's key is the tool, which the kernel sets without a scan code.
        scan |= m.type == EV_KEY && u.usage != CONS_MOUSE_IN_RANGE;
        types.set(m.type);
        int rc = 0;
        if (m.type == EV_KEY)
            rc = uinput_set_bit(fd, UI_SET_KEYBIT, m.code);
        else if (m.type == EV_REL)
            rc = uinput_set_bit(fd, UI_SET_RELBIT, m.code);
        else {
            // evdev starts the axis at its minimum and drops a position it has already.
            rc = set_abs_axis(fd, m.code, m.min, m.max);
            um->st.have_abs.set(m.code);
            um->st.abs[m.code] = m.min;
        }
        if (rc < 0)
            return -1;
        if (m.code == REL_WHEEL && m.type == EV_REL)
            rc = uinput_set_bit(fd, UI_SET_RELBIT, REL_WHEEL_HI_RES);
        else if (m.code == REL_HWHEEL && m.type == EV_REL)
            rc = uinput_set_bit(fd, UI_SET_RELBIT, REL_HWHEEL_HI_RES);
        if (rc < 0)
            return -1;
        if (is_pen_usage(u.usage))
            um->pen = true;
        // As the kernel sets its quirks, usage by usage: pressure touches
        // unless a usage that touches came before it or a Tip Switch comes at all.
        if (u.usage == CONS_MOUSE_TIP_PRESSURE && !touch) {
            um->notouch = true;
            if (uinput_set_bit(fd, UI_SET_KEYBIT, BTN_TOUCH) < 0)
                return -1;
            types.set(EV_KEY);
        }
        if (u.usage == CONS_MOUSE_TIP_SWITCH)
            um->notouch = false;
        if (u.usage == CONS_MOUSE_ERASER) {
            um->noinvert = true;
            if (uinput_set_bit(fd, UI_SET_KEYBIT, BTN_TOOL_RUBBER) < 0)
                return -1;
        }
        if (m.code == BTN_TOUCH && m.type == EV_KEY)
            touch = true;
    }
    if (scan) {
        types.set(EV_MSC);
        if (uinput_set_bit(fd, UI_SET_MSCBIT, MSC_SCAN) < 0)
            return -1;
    }
    for (int t = 0; t < EV_CNT; t++)
        if (types.test(t) && uinput_set_bit(fd, UI_SET_EVBIT, t) < 0)
            return -1;
    // The kernel takes the application of a collection with pen usages for
    // a pen by its usage's low byte, whatever its page: a Mouse collection
    // (Generic Desktop 0x02) is a direct input device then. A mouse without
    // them has no property, as the kernel makes it.
    if (um->pen && uinput_set_bit(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) < 0)
        return -1;
    um->out.reserve(static_cast<size_t>(desc->count) * 2 + 16);
    return uinput_create(fd, desc->id, "kelmo mouse");
}

cons_mouse *uinput_open(const cons_mouse_desc *desc)
{
    uinput_mouse *um = new (std::nothrow) uinput_mouse();
    if (!um) {
        errno = ENOMEM;
        return nullptr;
    }
    um->base = {&cons_mouse_uinput_ops, uinput_open_node(O_WRONLY)};
    if (um->base.fd < 0 || setup_device(um, desc) < 0) {
        const int e = errno;
        if (um->base.fd >= 0)
            close(um->base.fd);
        delete um;
        errno = e;
        return nullptr;
    }
    return &um->base;
}

void add(uinput_mouse *um, uint16_t type, uint16_t code, int32_t value)
{
    input_event e = {};
    e.type = type;
    e.code = code;
    e.value = value;
    um->out.push_back(e);
}

// A key, when it changes; after the scan code of its usage, if it has one.
void key(uinput_mouse *um, uint16_t code, bool down, uint32_t usage = 0)
{
    if (um->st.keys.test(code) == down)
        return;
    um->st.keys.set(code, down);
    if (usage)
        add(um, EV_MSC, MSC_SCAN, static_cast<int32_t>(usage));
    add(um, EV_KEY, code, down);
}

// The tool leaves: BTN_TOUCH and the tool released in a frame of their own.
void release_tool(uinput_mouse *um, uint16_t tool)
{
    if (!tool || !um->st.keys.test(tool))
        return;
    key(um, BTN_TOUCH, false);
    key(um, tool, false);
    add(um, EV_SYN, SYN_REPORT, 0);
    um->st.tool = 0;
}

void set_tool(uinput_mouse *um, uint16_t tool)
{
    if (um->st.tool != tool)
        release_tool(um, um->st.tool);
    key(um, tool, true);
    um->st.tool = tool;
}

// One event as the kernel's hid-input handles it.
void handle(uinput_mouse *um, const mapping &m, int32_t value)
{
    switch (m.usage) {
    case CONS_MOUSE_ERASER:
        um->st.tool_active |= value != 0;
        if (value)
            set_tool(um, BTN_TOOL_RUBBER);
        else if (um->st.tool != BTN_TOOL_RUBBER)
            return;
        else if (um->noinvert && !um->st.keys.test(BTN_TOUCH)) {
            release_tool(um, BTN_TOOL_RUBBER);
            return;
        }
        break;
    case CONS_MOUSE_IN_RANGE:
        um->st.tool_active |= value != 0;
        if (um->st.tool_active)
            set_tool(um, um->st.tool ? um->st.tool : m.code);
        else
            release_tool(um, m.code);
        um->st.tool_active = false;
        return;
    case CONS_MOUSE_TIP_SWITCH:
        um->st.tool_active |= value != 0;
        if (um->st.tool == BTN_TOOL_RUBBER)
            return;
        break;
    case CONS_MOUSE_TIP_PRESSURE:
        if (um->notouch && value > m.min + ((m.max - m.min) >> 3)) {
            key(um, BTN_TOUCH, true);
            um->st.tool_active = true;
        }
        break;
    default:
        break;
    }
    switch (m.type) {
    case EV_KEY:
        key(um, m.code, value != 0, m.usage);
        break;
    case EV_REL:
        if (value == 0)
            break;
        add(um, EV_REL, m.code, value);
        if (m.code == REL_WHEEL || m.code == REL_HWHEEL) {
            const int64_t hi = static_cast<int64_t>(value) * HI_RES_STEP;
            add(um, EV_REL, m.code == REL_WHEEL ? REL_WHEEL_HI_RES : REL_HWHEEL_HI_RES,
                static_cast<int32_t>(hi > INT32_MAX ? INT32_MAX : hi < INT32_MIN ? INT32_MIN : hi));
        }
        break;
    case EV_ABS:
        if (um->st.have_abs.test(m.code) && um->st.abs[m.code] == value)
            break;
        um->st.have_abs.set(m.code);
        um->st.abs[m.code] = value;
        add(um, EV_ABS, m.code, value);
        break;
    default:
        break;
    }
}

const mapping *find(const uinput_mouse *um, uint32_t usage)
{
    const int i = index_of(usage);
    return i >= 0 && um->map[i].type ? &um->map[i] : nullptr;
}

// The pen's state usages come first, in the kernel's order, then the rest
// as the report has them.
constexpr uint32_t FIRST[] = {CONS_MOUSE_ERASER, CONS_MOUSE_TIP_SWITCH, CONS_MOUSE_TIP_PRESSURE, CONS_MOUSE_IN_RANGE};

bool is_first(uint32_t usage)
{
    for (uint32_t f : FIRST)
        if (usage == f)
            return true;
    return false;
}

int uinput_submit(cons_mouse *m, const cons_mouse_event *ev, int count)
{
    uinput_mouse *um = of(m);
    const device_state before = um->st;  // the new state holds once the frame is written
    um->out.clear();
    if (um->pen)
        for (uint32_t f : FIRST)
            for (int i = 0; i < count; i++)
                if (ev[i].usage == f)
                    if (const mapping *mp = find(um, f))
                        handle(um, *mp, *ev[i].value);
    for (int i = 0; i < count; i++) {
        if (um->pen && is_first(ev[i].usage))
            continue;
        if (const mapping *mp = find(um, ev[i].usage))
            handle(um, *mp, *ev[i].value);
    }
    if (!um->out.empty() && um->out.back().type != EV_SYN)
        add(um, EV_SYN, SYN_REPORT, 0);
    if (um->out.empty())
        return 0;  // nothing moved or changed: an empty frame means nothing to evdev
    if (uinput_write_events(um->base.fd, um->out.data(), static_cast<int>(um->out.size())) < 0) {
        um->st = before;
        return -1;
    }
    return 0;
}

int uinput_close(cons_mouse *m)
{
    ioctl(m->fd, UI_DEV_DESTROY);
    const int rc = close(m->fd);
    delete of(m);
    return rc;
}

}  // namespace

const cons_mouse_ops cons_mouse_uinput_ops = {"uinput", uinput_open, uinput_submit, uinput_close};

#endif  // KELMO_HAVE_UINPUT
