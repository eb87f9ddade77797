// Mouse driver: Generic Desktop / Mouse collections as pointers, one
// submit of (usage, value) events per input report. The pointer is opened
// with the usages the collection can report; a collection whose X and Y
// are absolute (tablets, touch screens, KVM switches, pens) is an absolute
// pointer.
#ifndef KELMO_MOUSE_H
#define KELMO_MOUSE_H

#include <cstdint>

#include "platform/cons_mouse.h"

struct hid_appcol;
struct hid_report;

// The served slots of one input report of the collection, found at attach.
struct mouse_plan {
    const hid_report *report;
    int first_event, nevents;  // in mouse_dev.events
};

// Per attached collection, kept as its private data for the life of the
// process; the arrays are of one allocation with the record.
struct mouse_dev {
    cons_mouse *cm;              // the pointer (cons_mouse_open)
    mouse_plan *plans;           // one per input report of the collection
    int nplans;
    cons_mouse_event *events;    // an event for each served slot of every report, report by
                                 // report: its usage and the slot the HID core decodes into
    cons_mouse_console trace;    // the console's view, for the trace of verbose >= 2
};

// 10 for a Generic Desktop / Mouse collection when mouse_attach is on, else 0.
int mouse_match(hid_appcol *ha);
// 0 once the pointer is open, -1 (logged) otherwise.
int mouse_attach(hid_appcol *ha);
// One decoded input report: one submit. Input thread only.
void mouse_recv(hid_appcol *ha, hid_report *hr);

#endif
