// Virtual keyboard layer: keyboards of the system that type the keys of a
// HID collection and tell the daemon their LED state. The daemon sees only
// this header.
//
// Every open creates one virtual keyboard for one collection, described at
// open: the usages it can report (page << 16 | id, with the field's logical
// range and flags) and two translations the driver brings (vkbd_collection).
// Per input report the driver sends the key changes it found as (usage,
// value) events (vkbd_send): value 1 a press, 0 a release, and 2 the
// daemon's own repeat of a key held down. A keyboard with axes
// (vkbd_has_axes) also takes the usages the system makes an axis, Consumer
// Volume, with their values: the control's value for a variable field, 1
// while an array holds the usage and 0 once it no longer does.
//
// How a backend types them:
//   - the FreeBSD node and the simulated keyboards take AT scan codes of set
//     1 (vkbd_set1_record in vkbd.cpp, the one translation both use): the collection's code
//     translation gives the code word of a usage; a press or repeat is its
//     make code, a release its break code (none for a code word marked no
//     break). Each code goes as one record: 32-bit integers in host byte
//     order, 4 bytes holding a code, or 8 bytes holding the prefix 0xE0 and
//     the code of an extended key. Repeats are the daemon's: no such backend
//     repeats keys on its own. vkbd_write writes a record of codes as it is;
//     a backend takes any whole number of integers in one write.
//   - the uinput keyboard sends the Linux key the kernel's HID input gives
//     each usage, an MSC_SCAN with the usage before each key that changes,
//     and one SYN_REPORT per send; the daemon's repeats it drops, as evdev
//     repeats held keys itself. Volume is its axis ABS_VOLUME, with the
//     logical range of the field that reports it.
//
// The keyboard's side comes back as status records, one per blocking read:
// the LED mask is the 32-bit integer at byte offset 4 (VKBD_LED_*). A
// record is at most VKBD_STATUS_MAX bytes; what lies outside the mask is
// backend-specific.
//
// Three backends provide the operations, chosen once per process at the
// first operation:
//   - the simulated keyboards when KELMO_SCENARIO is set (not empty): every
//     record written becomes one line of the capture file named by
//     KELMO_SIM_VKBD, and status records come from the source named by
//     KELMO_SIM_VKBD_LEDS (docs/scenario.md, "Virtual keyboards");
//   - else the native control node /dev/vkbdctl, when that node exists:
//     plain open, write and read;
//   - else a uinput keyboard on Linux, one per open.
//
// Threads: any thread may call any operation. One handle may be written on
// one thread while another thread waits in vkbd_read on it (the keyboard
// driver writes on the input and repeat threads and reads on its LED
// thread); the daemon serialises the sends of one handle itself, and the
// translations run inside vkbd_send, on the sending thread.
#ifndef KELMO_PLATFORM_VKBD_H
#define KELMO_PLATFORM_VKBD_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/input_identity.h"

enum {
    VKBD_PREFIX_E0 = 0xE0,    // the prefix of an extended key
    VKBD_PREFIX_E1 = 0xE1,    // the prefix of Pause as PC keyboards send it
    VKBD_STATUS_MAX = 32,     // bytes of the largest status record
    VKBD_STATUS_LEDS = 4,     // byte offset of the LED mask in a status record
    VKBD_RECORD_MAX = 256,    // bytes of the largest record written (64 codes)
};

// Bits of the LED mask.
enum {
    VKBD_LED_CAPS = 0x01,
    VKBD_LED_NUM = 0x02,
    VKBD_LED_SCROLL = 0x04,
};

// The status record of the simulated and uinput keyboards. The native node
// hands out records of its own layout, which agree on the mask's place.
struct vkbd_status {
    int32_t vs_reserved;  // 0
    int32_t vs_leds;      // VKBD_LED_* bits
};
static_assert(sizeof(vkbd_status) == 8 && VKBD_STATUS_LEDS == 4, "the mask is the second integer");

// Code words, what a collection's code translation gives a usage for the
// keyboards that type set-1 codes: VKBD_NO_CODE, or a make code 0x00 ..
// 0xFF with these flags. The break code is the make code with bit 7 set.
constexpr int32_t VKBD_NO_CODE = -1;
constexpr uint32_t VKBD_CODE_EXTENDED = 0x80000000u;  // every code of the key follows 0xE0
constexpr uint32_t VKBD_CODE_NO_BREAK = 0x40000000u;  // nothing is sent when the key is released

// Flags of a usage: those of the field that reports it.
enum {
    VKBD_USAGE_VARIABLE = 0x01,  // a variable field (else an array)
    VKBD_USAGE_RELATIVE = 0x02,  // a relative field: each value not 0 is one press and release
};

// One usage the collection can report.
struct vkbd_usage {
    uint32_t usage;  // page << 16 | id
    int32_t logical_min;
    int32_t logical_max;
    uint32_t flags;  // VKBD_USAGE_*
};

// A translation of the driver, called with the collection's ctx.
typedef int32_t (*vkbd_code_fn)(void *ctx, uint32_t usage);
typedef uint32_t (*vkbd_remap_fn)(void *ctx, uint32_t usage);

// What a collection is, given at open, and the driver's translations; the
// same record is handed to every send of the handle (the driver keeps it).
// usages are read at open only.
struct vkbd_collection {
    const vkbd_usage *usages;
    int nusages;
    // The code word of a usage (set-1 backends; required there).
    vkbd_code_fn code;
    // The usage whose key the uinput keyboard sends for a usage: the usage
    // itself, another one (an administrator's key map), or 0 for no key.
    // Null: every usage is its own. Asked at open for every usage of the
    // collection, and at every send.
    vkbd_remap_fn remap;
    void *ctx;
};

// One key change: value 1 press, 0 release, 2 the daemon's repeat.
struct vkbd_event {
    uint32_t usage;  // page << 16 | id
    int32_t value;
};

// Opens one virtual keyboard for the collection col: a handle (>= 0), or
// -1 with errno set (ENOENT when the system has no virtual keyboards to
// give). A backend that publishes an input device of its own gives it id
// (the real device behind the keyboard; null: a keyboard of kelmo's own) and
// the keys of col's usages; col null is a collection without usages.
int vkbd_open(const vkbd_collection *col = nullptr, const input_identity *id = nullptr);

// Sends the n events of one report (n >= 0) as the backend types them (see
// the top of this file), translating with col (the record given at open):
// 0, or -1 with errno set. Events that name no key are taken and dropped.
int vkbd_send(int handle, const vkbd_collection *col, const vkbd_event *ev, int n);

// Writes one record of set-1 codes of len bytes, a positive multiple of 4 and at most
// VKBD_RECORD_MAX: len, or -1 with errno set (EINVAL for another length;
// ENOTSUP for a keyboard that takes no codes, uinput). Codes that name no key are taken
// and dropped, as a keyboard controller drops what it does not know.
ssize_t vkbd_write(int handle, const void *record, size_t len);

// Waits for the next status record and copies at most size bytes of it to
// buf: the number of bytes copied, or -1 with errno set. EINTR means that
// the wait was interrupted and may simply be repeated; any other error means
// that no status will come any more (the handle was closed meanwhile: EBADF
// or ENODEV). 0 means the same as an error: the end of the status.
ssize_t vkbd_read(int handle, void *buf, size_t size);

// The name of the keyboard behind handle, for messages, into buf (cut to
// size bytes): 0, or -1 with errno set when the handle cannot be looked at.
int vkbd_name(int handle, char *buf, size_t size);

// Closes a handle: 0, or -1 with errno set. A read waiting on it ends with
// an error. The daemon keeps its handles for the life of the process; tests
// close theirs.
int vkbd_close(int handle);

// Whether the keyboards of the backend in use take the values of axis
// usages (the uinput keyboard); the keyboards that type set-1 codes have no
// axes, and a driver makes such a control's movements key presses.
// Chooses the backend if no operation has done so yet.
bool vkbd_has_axes(void);

// The name of the backend in use ("sim", "node" or "uinput"), choosing it
// if no operation has done so yet.
const char *vkbd_backend_name(void);

#endif
