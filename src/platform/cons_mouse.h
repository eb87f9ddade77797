// Console mouse layer: the pointer of one Mouse collection. The daemon sees
// only this header.
//
// A pointer is opened with what its collection can report: the usages the
// driver serves, each with its field's logical range and whether it is
// relative. Each input report is then one submit of (usage, value) events,
// in the order of the report's slots; an event names where its value is
// (the slot the HID core decoded it into), so that one list made at attach
// serves every report. Each backend shows them its own way:
//   - the simulated console when KELMO_SCENARIO is set (not empty): every
//     report becomes one line of the capture file named by KELMO_SIM_MOUSE
//     (docs/scenario.md, "Console mouse");
//   - else the native control node /dev/consolectl, when that node exists:
//     one CONS_MOUSECTL request with the console's record per report;
//   - else a uinput pointer on Linux, one per open, whose events follow the
//     kernel's own HID input mapping of the same usages.
// The node and the simulated console share one translation of the events
// to the console's record (cons_mouse_console_record).
//
// Threads: any thread may open, submit and close; a pointer is used by one
// thread at a time (the daemon submits only from the interface's input
// thread).
#ifndef KELMO_PLATFORM_CONS_MOUSE_H
#define KELMO_PLATFORM_CONS_MOUSE_H

#include <cstdint>

#include "platform/input_identity.h"

// The console's mouse-control record. Only MOUSE_ACTION is sent: motion,
// wheel and the full button mask of one report.
struct mouse_info {
    int32_t operation;
    struct {
        struct {
            int32_t x;        // horizontal motion, positive to the right
            int32_t y;        // vertical motion, positive downwards
            int32_t z;        // wheel motion, negative for a wheel turned forward
            int32_t buttons;  // bit 0 left, bit 1 middle, bit 2 right, higher bits further
                              // buttons; 0x100 tilt left, 0x200 tilt right
        } data;
    } u;
};
static_assert(sizeof(mouse_info) == 20, "the console expects five 32-bit integers");

enum { MOUSE_ACTION = 7 };

// Read-write request, parameter length 20, group 'c', number 10.
constexpr unsigned long CONS_MOUSECTL = 0xC014630AUL;

// Button bits of the console mask that are not buttons.
enum {
    CONS_MOUSE_TILT_LEFT = 0x100,
    CONS_MOUSE_TILT_RIGHT = 0x200,
};

// The usages a pointer's events carry (page << 16 | id).
enum : uint32_t {
    CONS_MOUSE_X = 0x10030,
    CONS_MOUSE_Y = 0x10031,
    CONS_MOUSE_Z = 0x10032,
    CONS_MOUSE_WHEEL = 0x10038,
    CONS_MOUSE_WHEEL_ALT = 0x10048,  // a second wheel usage some devices report instead of Wheel
    CONS_MOUSE_AC_PAN = 0xC0238,
    CONS_MOUSE_BUTTON_PAGE = 0x0009,  // Button n: 0x90000 | n
    CONS_MOUSE_TIP_PRESSURE = 0xD0030,
    CONS_MOUSE_IN_RANGE = 0xD0032,
    CONS_MOUSE_X_TILT = 0xD003D,
    CONS_MOUSE_Y_TILT = 0xD003E,
    CONS_MOUSE_TIP_SWITCH = 0xD0042,
    CONS_MOUSE_BARREL_SWITCH = 0xD0044,
    CONS_MOUSE_ERASER = 0xD0045,
};

// Flags of a usage: the bits of its field's main item that matter here.
enum : uint32_t {
    CONS_MOUSE_RELATIVE = 0x4,  // values are changes, not positions
};

// One usage a collection can report.
struct cons_mouse_usage {
    uint32_t usage;
    int32_t min, max;  // the field's logical range, min <= max
    uint32_t flags;    // CONS_MOUSE_*
};

// What a pointer is, for cons_mouse_open. The console takes X and Y as
// positions (an absolute pointer) when neither is relative.
struct cons_mouse_desc {
    const input_identity *id;  // the real device behind it; null: a pointer of kelmo's own
    const cons_mouse_usage *usages;  // each usage once
    int count;
};

// One value of one report: its usage and where the value is, read during
// the submit only.
struct cons_mouse_event {
    uint32_t usage;
    const int32_t *value;
};

// An open pointer; the backend's own.
struct cons_mouse;

// Opens one pointer: the pointer, or null with errno set. Null desc: a
// relative pointer of kelmo's own with X, Y, Wheel, AC Pan and buttons 1-30.
cons_mouse *cons_mouse_open(const cons_mouse_desc *desc = nullptr);
// One report's events: 0, or -1 with errno set. Values pass unscaled and
// unclamped. A usage the open did not declare is ignored.
int cons_mouse_submit(cons_mouse *m, const cons_mouse_event *ev, int count);
// Closes a pointer and frees it: 0, or -1 with errno set. The daemon keeps
// its pointers for the life of the process; tests close theirs.
int cons_mouse_close(cons_mouse *m);
// The descriptor behind a pointer (the node, the capture file, /dev/uinput).
int cons_mouse_fd(const cons_mouse *m);

// The name of the backend in use ("sim", "node" or "uinput"), choosing it
// if no open has done so yet.
const char *cons_mouse_backend_name(void);

// --- the console's record of a pointer's reports ---------------------------

// What the console keeps of one pointer between reports.
struct cons_mouse_console {
    bool absolute;               // X and Y are positions
    int32_t x_min, x_max, y_min, y_max;  // their ranges (absolute pointers)
    bool have_x, have_y;         // a position came already
    int32_t last_x, last_y;      // the last one
};

// One report as the console takes it.
struct cons_mouse_record {
    mouse_info mi;           // the request: motion (from position to position for an absolute
                             // pointer), the chosen wheel, buttons and tilt
    int32_t wheel;           // the Wheel usage's motion in the console's sense, 0 without one
    int32_t tilt;            // AC Pan in the console's sense (negated), 0 without one
    uint32_t buttons;        // the button mask without the tilt bits
    bool has_x, has_y;       // an absolute pointer's report gave these positions
};

// The console's view of a pointer opened with desc (null: relative).
void cons_mouse_console_init(cons_mouse_console *c, const cons_mouse_desc *desc);

namespace cons_mouse_console_detail {

// The console's mask of HID buttons 1 .. 30 given as bit n - 1 each. The
// console numbers its buttons left, middle, right; HID numbers them
// primary, secondary, tertiary, and the secondary button is the right one:
// bits 1 and 2 change places.
inline uint32_t console_buttons(uint32_t hid)
{
    return (hid & ~6u) | ((hid & 2u) << 1) | ((hid & 4u) >> 1);
}

// The console counts a wheel turned forward as negative. A 32-bit field can
// hold the one value whose negation does not fit; it saturates.
inline int32_t negate(int32_t v)
{
    return v == INT32_MIN ? INT32_MAX : -v;
}

// An absolute axis moved to v: the motion from its last position (none
// before the first), saturated to 32 bits; v becomes the last position.
inline int32_t follow(int32_t v, bool *have, int32_t *last)
{
    const int64_t d = *have ? static_cast<int64_t>(v) - *last : 0;
    *have = true;
    *last = v;
    return static_cast<int32_t>(d < INT32_MIN ? INT32_MIN : d > INT32_MAX ? INT32_MAX : d);
}

}  // namespace cons_mouse_console_detail

// Turns one report's events into the console's record; an absolute
// pointer's positions become c's last ones. Later events of the same usage
// overwrite earlier ones; button bits add up. Of the three wheels the
// console takes Wheel, else usage 0x48, else Z. Inline: the backends that
// make the record (the node, the simulated console) do so per report.
inline void cons_mouse_console_record(cons_mouse_console *c, const cons_mouse_event *ev, int count,
                                      cons_mouse_record *out)
{
    using namespace cons_mouse_console_detail;
    uint32_t hid_buttons = 0;
    int32_t x = 0, y = 0, z = 0, wheel = 0, wheel_alt = 0, pan = 0;
    bool seen_x = false, seen_y = false, seen_wheel = false, seen_wheel_alt = false;
    for (int i = 0; i < count; i++) {
        const uint32_t usage = ev[i].usage;
        const int32_t value = *ev[i].value;
        const uint32_t n = usage - (CONS_MOUSE_BUTTON_PAGE << 16 | 1);  // Button n + 1
        if (n < 30) {
            hid_buttons |= uint32_t{value != 0} << n;
            continue;
        }
        switch (usage) {
        case CONS_MOUSE_X:
            x = value;
            seen_x = true;
            break;
        case CONS_MOUSE_Y:
            y = value;
            seen_y = true;
            break;
        case CONS_MOUSE_Z: z = value; break;
        case CONS_MOUSE_WHEEL:
            wheel = value;
            seen_wheel = true;
            break;
        case CONS_MOUSE_WHEEL_ALT:
            wheel_alt = value;
            seen_wheel_alt = true;
            break;
        case CONS_MOUSE_AC_PAN: pan = value; break;
        default: break;
        }
    }

    int32_t dx = x, dy = y;
    if (c->absolute) {
        // Nothing to count from before the first position.
        dx = seen_x ? follow(x, &c->have_x, &c->last_x) : 0;
        dy = seen_y ? follow(y, &c->have_y, &c->last_y) : 0;
    }
    out->has_x = c->absolute && seen_x;
    out->has_y = c->absolute && seen_y;
    const int32_t tilt = negate(pan);
    const uint32_t buttons = console_buttons(hid_buttons);
    out->wheel = negate(wheel);
    out->tilt = tilt;
    out->buttons = buttons;
    out->mi.operation = MOUSE_ACTION;
    out->mi.u.data.x = dx;
    out->mi.u.data.y = dy;
    out->mi.u.data.z = negate(seen_wheel ? wheel : seen_wheel_alt ? wheel_alt : z);
    out->mi.u.data.buttons = static_cast<int32_t>(buttons | (tilt > 0   ? CONS_MOUSE_TILT_LEFT
                                                             : tilt < 0 ? CONS_MOUSE_TILT_RIGHT
                                                                        : 0));
}

#endif
