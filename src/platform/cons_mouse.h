// Console mouse layer: pointer events for the system console, one request
// per input report. The daemon sees only this header.
//
// The request is the console's mouse-control record, five 32-bit signed
// integers (20 bytes), passed with the request code CONS_MOUSECTL. It is
// complete on its own: the console knows only motion, wheel and one button
// mask in which the tilt bits are also buttons 9 and 10. What else the
// report said comes beside it in a mouse_extra, for the backends that can
// show more (uinput, the simulated console): the buttons apart from the
// tilt, and the position of an absolute pointer.
//
// Three backends provide the operations, chosen once per process at the
// first cons_mouse_open:
//   - the simulated console when KELMO_SCENARIO is set (not empty): every
//     request becomes one line of the capture file named by KELMO_SIM_MOUSE
//     (docs/scenario.md, "Console mouse");
//   - else the native control node /dev/consolectl, when that node exists:
//     the record alone;
//   - else a uinput pointer on Linux, one per open: relative, or absolute
//     with the axes the open gives.
//
// Threads: any thread may open, submit and close; a handle is used by one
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

// What a pointer is, for cons_mouse_open.
struct cons_mouse_desc {
    const input_identity *id;  // the real device behind it; null: a pointer of kelmo's own
    bool absolute;             // X and Y are positions within the ranges below
    int32_t x_min, x_max;
    int32_t y_min, y_max;
};

// Which positions a mouse_extra carries.
enum {
    MOUSE_EXTRA_ABS_X = 0x1,
    MOUSE_EXTRA_ABS_Y = 0x2,
};

// What one report said beyond the console's record.
struct mouse_extra {
    uint32_t buttons;  // the buttons alone, bits as in mouse_info: 0x100 and 0x200 are buttons 9 and 10
    int32_t hwheel;    // horizontal wheel from the tilt: positive to the right, 0 none
    uint32_t abs;      // MOUSE_EXTRA_ABS_*: the positions the report gave
    int32_t x, y;      // those positions, within the ranges of the open
};

// Opens one console mouse: a handle (>= 0), or -1 with errno set. Null
// desc: a relative pointer of kelmo's own.
int cons_mouse_open(const cons_mouse_desc *desc = nullptr);
// Submits one request: 0, or -1 with errno set. The request is passed on
// unchanged; no value is scaled or clamped. Without extra the two tilt bits
// of the mask are the tilt, and an absolute pointer does not move.
int cons_mouse_submit(int handle, const mouse_info *mi, const mouse_extra *extra = nullptr);
// Closes a handle: 0, or -1 with errno set. The daemon keeps its handles
// for the life of the process; tests close theirs.
int cons_mouse_close(int handle);

// The name of the backend in use ("sim", "node" or "uinput"), choosing it
// if no open has done so yet.
const char *cons_mouse_backend_name(void);

#endif
