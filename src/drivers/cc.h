// Consumer-control driver: Consumer / Consumer Control collections
// (volume, media and application keys) typing on the console through a
// virtual keyboard of their own. The keyboard engine of kbd.h does the
// typing; this driver collects the pressed consumer usages, turns Volume
// steps into presses of Volume Increment and Decrement, and translates
// usages into scan codes through the configured key map, or through a map
// it learns and writes to the file cc_keymap in the run directory. It also
// serves System Control collections, and the consumer and system keys of
// keyboard collections, on a consumer keyboard of their own: the system
// keys of the Generic Desktop page (Power, Sleep, Wake Up, the menu keys,
// Cold and Warm Restart, Microphone Mute, Display Toggle) type fixed
// extended codes, those of PC keyboards where PC keyboards have the key
// (E0 5E, E0 5F, E0 63; the menu arrows E0 4D, E0 4B, E0 48, E0 50).
#ifndef KELMO_CC_H
#define KELMO_CC_H

#include <cstdint>

struct hid_appcol;
struct hid_field;
struct hid_report;

enum {
    CC_FREE_KEYS = 36,
    // Key slots from here on hold the system keys: CC_SYSTEM_SLOT + their
    // Generic Desktop id (0x81 to 0x8F, 0xA9, 0xB5).
    CC_SYSTEM_SLOT = 0xFF00,
};

// The spare scan codes handed out to learned usages, in this order.
extern const uint8_t cc_free_keys[CC_FREE_KEYS];

// When cc_attach is on: 10 for a Consumer Control collection with an input
// field on the Consumer page or one with a system key, and for a
// System Control collection with such a field; else 0.
int cc_match(hid_appcol *ha);
// Main thread: the keyboard engine's attach (a virtual keyboard and a
// repeat task, no LED task) with the translation of a consumer keyboard:
// cc_tr for consumer usages and the fixed codes of the system keys, where
// the virtual keyboard types codes; the virtual keyboard is made for the
// consumer and system keys of the collection's key fields. 0, or -1.
int cc_attach(hid_appcol *ha);
// Main thread, after the keyboard driver took a Generic Desktop / Keyboard
// collection: when cc_attach is on and the collection has an input field on
// the Consumer page or one with a system key, a consumer keyboard
// for those keys, as for a Consumer Control collection. 0, also when there
// is nothing to attach; -1 when the consumer keyboard failed (logged), the
// keyboard itself being served either way.
int cc_attach_keyboard_keys(hid_appcol *ha);
// Input thread: one decoded input report.
void cc_recv(hid_appcol *ha, hid_report *hr);
// Main thread, while no input thread runs: the engine's detach
// (kbd_detach) and the translation's context freed.
void cc_detach(hid_appcol *ha);
// The same for the consumer keyboard of keyboard collection ha, if it has
// one (attached or not), which then no longer exists.
void cc_detach_keyboard_keys(hid_appcol *ha);
// Input thread: the consumer and system keys of one report of a keyboard
// collection, when cc_attach_keyboard_keys gave it a consumer keyboard.
void cc_recv_keyboard_keys(hid_appcol *ha, hid_report *hr);
// Input thread: a Volume slot of field hf of report hr with value v (not
// 0): |v| presses and releases of Volume Increment (v > 0) or Volume
// Decrement (v < 0), at most as many as the field's logical range holds.
void cc_process_volume_usage(hid_appcol *ha, hid_report *hr, const hid_field *hf, int32_t v);
// A consumer usage id to a scan code (1 .. 0xFF) through the key map, or
// -1 for no key; context is the collection's hid_interface. The heart of
// a consumer keyboard's translation: runs with the engine's lock held, on
// the input thread or the repeat task.
int32_t cc_tr(void *context, uint32_t usage);

#endif
