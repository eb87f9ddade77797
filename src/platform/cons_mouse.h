// Console mouse layer: pointer events for the system console, one request
// per input report. The daemon sees only this header.
//
// The request is the console's mouse-control record, five 32-bit signed
// integers (20 bytes), passed with the request code CONS_MOUSECTL. Three
// backends provide the operations, chosen once per process at the first
// cons_mouse_open:
//   - the simulated console when KELMO_SCENARIO is set (not empty): every
//     request becomes one line of the capture file named by KELMO_SIM_MOUSE
//     (docs/scenario.md, "Console mouse");
//   - else the native control node /dev/consolectl, when that node exists;
//   - else a uinput relative pointer on Linux, one per open.
//
// Threads: any thread may open, submit and close; a handle is used by one
// thread at a time (the daemon submits only from the interface's input
// thread).
#ifndef KELMO_PLATFORM_CONS_MOUSE_H
#define KELMO_PLATFORM_CONS_MOUSE_H

#include <cstdint>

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

// Opens one console mouse: a handle (>= 0), or -1 with errno set.
int cons_mouse_open(void);
// Submits one request: 0, or -1 with errno set. The request is passed on
// unchanged; no value is scaled or clamped.
int cons_mouse_submit(int handle, const mouse_info *mi);
// Closes a handle: 0, or -1 with errno set. The daemon keeps its handles
// for the life of the process; tests close theirs.
int cons_mouse_close(int handle);

// The name of the backend in use ("sim", "node" or "uinput"), choosing it
// if no open has done so yet.
const char *cons_mouse_backend_name(void);

#endif
