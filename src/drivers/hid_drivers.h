// The driver table seen from the daemon's messages: which driver a
// collection would get, the driver's name, and the node it was given.
#ifndef KELMO_HID_DRIVERS_H
#define KELMO_HID_DRIVERS_H

#include <cstddef>

struct hid_appcol;
struct hid_driver;

// The driver of hid_drivers that bids highest for the collection, the first
// of equal bids, as the dispatch chooses it; null when none bids. Only asks
// (match), attaches nothing.
const hid_driver *hid_driver_choose(hid_appcol *ha);
// "keyboard", "mouse", "virtual HID" or "consumer control"; "unknown" for a
// driver not in the table.
const char *hid_driver_name(const hid_driver *d);
// The system device an attached collection writes to or is published as
// (the virtual keyboard's event node, /dev/uinput or the console node of
// the pointer, /dev/NAME of the virtual HID device), into buf: 0, or -1
// when it cannot be told.
int hid_driver_node(hid_appcol *ha, char *buf, size_t size);

#endif
