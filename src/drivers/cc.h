// Consumer-control driver: Consumer / Consumer Control collections
// (volume, media and application keys) typing on the console through a
// virtual keyboard of their own. The keyboard engine of kbd.h does the
// typing; this driver collects the pressed consumer usages, turns Volume
// steps into presses of Volume Increment and Decrement, and translates
// usages into scan codes through the configured key map, or through a map
// it learns and writes to the file cc_keymap in the run directory.
#ifndef KELMO_CC_H
#define KELMO_CC_H

#include <cstdint>

struct hid_appcol;
struct hid_report;

enum { CC_FREE_KEYS = 37 };

// The spare scan codes handed out to learned usages, in this order.
extern const uint8_t cc_free_keys[CC_FREE_KEYS];

// 10 for a Consumer Control collection with an input field on the Consumer
// page when cc_attach is on, else 0.
int cc_match(hid_appcol *ha);
// Main thread: the keyboard engine's attach (a virtual keyboard and a
// repeat task, no LED task) with cc_tr as translation: 0, or -1.
int cc_attach(hid_appcol *ha);
// Input thread: one decoded input report.
void cc_recv(hid_appcol *ha, hid_report *hr);
// Input thread: a Volume slot of hr with value v (not 0): |v| presses and
// releases of Volume Increment (v > 0) or Volume Decrement (v < 0).
void cc_process_volume_usage(hid_appcol *ha, hid_report *hr, int32_t v);
// The engine's translation: a consumer usage id to a scan code (1 .. 0xFF)
// or -1 for no key. context is the collection's hid_interface. Runs with
// the engine's lock held, on the input thread or the repeat task.
int32_t cc_tr(void *context, uint32_t usage);

#endif
