// Mouse driver: Generic Desktop / Mouse collections as pointer events for
// the system console, one console request per input report.
#ifndef KELMO_MOUSE_H
#define KELMO_MOUSE_H

#include <cstdint>

struct hid_appcol;
struct hid_report;

// Per attached collection, kept as its private data for the life of the
// process.
struct mouse_dev {
    int32_t fd;  // the console mouse handle (cons_mouse_open)
};

// 10 for a Generic Desktop / Mouse collection when mouse_attach is on, else 0.
int mouse_match(hid_appcol *ha);
// 0 once the console mouse is open, -1 (logged) otherwise.
int mouse_attach(hid_appcol *ha);
// One decoded input report: one console request. Input thread only.
void mouse_recv(hid_appcol *ha, hid_report *hr);

#endif
