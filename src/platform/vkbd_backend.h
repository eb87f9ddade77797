// The virtual keyboard backends behind vkbd.h. Each is a table of
// operations with the contract of the public functions of the same name:
//   open  -> handle >= 0, or -1 with errno set; col and id may be null;
//   write -> len, or -1 with errno set; called with handles of this backend
//            and a len the public function checked (a positive multiple of 4);
//            present in the backends that take set-1 codes, where vkbd_send
//            writes each event's record (vkbd_set1_record) through it;
//   send  -> 0, or -1 with errno set; the backends that take events (uinput)
//            have it in place of write;
//   read  -> bytes copied (> 0), 0 at the end of the status, or -1 with
//            errno set; may block for ever, but never by spinning;
//   name  -> 0, or -1 with errno set;
//   close -> 0, or -1 with errno set; wakes a read blocked on the handle;
//   axes  -> true for the backends that take the values of axis usages.
// Every operation may be called from any thread; the backend brings its own
// locking for what its handles share, and never holds a lock of its own
// while a read waits in the kernel.
#ifndef KELMO_PLATFORM_VKBD_BACKEND_H
#define KELMO_PLATFORM_VKBD_BACKEND_H

#include <cstdint>

#include "platform/vkbd.h"

struct vkbd_ops {
    const char *name;
    int (*open)(const vkbd_collection *col, const input_identity *id);
    ssize_t (*write)(int handle, const int32_t *codes, int ncodes);
    ssize_t (*read)(int handle, void *buf, size_t size);
    int (*name_of)(int handle, char *buf, size_t size);
    int (*close)(int handle);
    int (*send)(int handle, const vkbd_collection *col, const vkbd_event *ev, int n);
    bool axes;
};

// Simulated keyboards: records as lines of the file named by KELMO_SIM_VKBD,
// status records from the source named by KELMO_SIM_VKBD_LEDS.
extern const vkbd_ops vkbd_sim_ops;
// /dev/vkbdctl with plain open, write and read; the handle is the node's
// descriptor.
extern const vkbd_ops vkbd_node_ops;
// One uinput keyboard per open; the handle is the /dev/uinput descriptor, so
// a test can ask it for the device's sysfs name.
extern const vkbd_ops vkbd_uinput_ops;

// Makes every later operation use ops; null forgets the choice, so that the
// next operation chooses again from the environment. For tests: handles
// opened before the switch belong to the previous backend.
void vkbd_set_backend(const vkbd_ops *ops);

// Where the node backend finds the control node; null restores
// /dev/vkbdctl. For tests, before any open.
void vkbd_node_set_path(const char *path);

// The number of a simulated keyboard (its place in the order of opens in
// this process, from 0), or -1 when handle is no open simulated keyboard.
int vkbd_sim_number(int handle);

// --- set-1 records (the node and the simulated keyboards) -------------------

// The record of one event: the code word col->code gives its usage, as its
// make code (a press or repeat) or break code (a release): {code} or {0xE0,
// code}. Returns the number of integers (1 or 2), or 0 when the event sends
// nothing (no code, or the release of a key without a break).
int vkbd_set1_record(const vkbd_collection *col, const vkbd_event &ev, int32_t rec[2]);

// --- HID usages to Linux keys (the uinput backend) ---------------------------
//
// Kept apart from the device so that it can be checked where no /dev/uinput
// exists.

// The Linux key the kernel's HID input gives a usage (page << 16 | id) of
// the Keyboard page, the Consumer page or the system keys of the Generic
// Desktop page (KEY_UNKNOWN where it gives that); 0 for a usage it gives
// no key.
uint16_t vkbd_usage_key(uint32_t usage);

#endif
