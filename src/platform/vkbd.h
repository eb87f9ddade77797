// Virtual keyboard layer: keyboards of the system that type what the
// daemon writes to them and tell it their LED state. The daemon sees only
// this header.
//
// Every open creates one virtual keyboard. The daemon writes AT scan codes
// of set 1 to it, one record per write: 32-bit integers in host byte order,
// 4 bytes holding a code, or 8 bytes holding the prefix 0xE0 and the code
// of an extended key. A backend takes any whole number of integers in one
// write and treats them as codes sent in that order, so a prefix and its
// code may also come in two writes. A make code repeated without a break in
// between is the keyboard's own repeat (the daemon repeats held keys
// itself); no backend repeats keys on its own.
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
// thread); the daemon serialises the writes of one handle itself.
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

// Opens one virtual keyboard: a handle (>= 0), or -1 with errno set
// (ENOENT when the system has no virtual keyboards to give). A backend that
// publishes an input device of its own gives it id (the real device behind
// the keyboard; null: a keyboard of kelmo's own).
int vkbd_open(const input_identity *id = nullptr);

// Writes one record of len bytes, a positive multiple of 4 and at most
// VKBD_RECORD_MAX: len, or -1 with errno set (EINVAL for another length). Codes that name no key are taken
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

// Says which HID usage (page << 16 | id) the key of one code of this
// keyboard stands for, from now on: code 0x01 .. 0xFF (a make code, or for
// the codes that have no break of their own, 0x80 .. 0xFF, the code
// itself), never a prefix byte. A backend that hands the codes to a
// console as they are (the native node, the simulated keyboards) has no
// use for it and changes nothing; the uinput keyboard sends the key that
// the system's HID input gives that usage in place of the code's own key,
// and, for a usage the system's HID input gives no key, nothing at all
// (no press, repeat or release). Usage 0 gives the code its own key again.
// 0, or -1 with errno set (EINVAL for a code out of range).
int vkbd_set_usage(int handle, int code, uint32_t usage);

// Closes a handle: 0, or -1 with errno set. A read waiting on it ends with
// an error. The daemon keeps its handles for the life of the process; tests
// close theirs.
int vkbd_close(int handle);

// The name of the backend in use ("sim", "node" or "uinput"), choosing it
// if no operation has done so yet.
const char *vkbd_backend_name(void);

#endif
