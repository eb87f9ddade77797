// Mouse driver: Generic Desktop / Mouse collections as pointer events for
// the system console, one console request per input report. A collection
// whose X and Y are absolute (tablets, touch screens, KVM switches) is an
// absolute pointer: the console gets the motion from one position to the
// next, and a backend that can show positions gets them as they are.
#ifndef KELMO_MOUSE_H
#define KELMO_MOUSE_H

#include <cstdint>

struct hid_appcol;
struct hid_report;

// Per attached collection, kept as its private data for the life of the
// process.
struct mouse_dev {
    int32_t fd;     // the console mouse handle (cons_mouse_open)
    bool absolute;  // X and Y are positions
    bool have_x, have_y;      // a position came already (absolute pointers)
    int32_t last_x, last_y;   // the last one
};

// 10 for a Generic Desktop / Mouse collection when mouse_attach is on, else 0.
int mouse_match(hid_appcol *ha);
// 0 once the console mouse is open, -1 (logged) otherwise.
int mouse_attach(hid_appcol *ha);
// One decoded input report: one console request. Input thread only.
void mouse_recv(hid_appcol *ha, hid_report *hr);

#endif
