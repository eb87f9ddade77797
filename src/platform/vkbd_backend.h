// The virtual keyboard backends behind vkbd.h. Each is a table of five
// operations with the contract of the public functions of the same name:
//   open  -> handle >= 0, or -1 with errno set; id may be null;
//   write -> len, or -1 with errno set; called with handles of this backend
//            and a len the public function checked (a positive multiple of 4);
//   read  -> bytes copied (> 0), 0 at the end of the status, or -1 with
//            errno set; may block for ever, but never by spinning;
//   name  -> 0, or -1 with errno set;
//   close -> 0, or -1 with errno set; wakes a read blocked on the handle;
//   set_usage -> 0, or -1 with errno set; called with a code the public
//            function checked; absent where the codes go out as they are.
// Every operation may be called from any thread; the backend brings its own
// locking for what its handles share, and never holds a lock of its own
// while a read waits in the kernel.
#ifndef KELMO_PLATFORM_VKBD_BACKEND_H
#define KELMO_PLATFORM_VKBD_BACKEND_H

#include <cstdint>

#include "platform/vkbd.h"

struct vkbd_ops {
    const char *name;
    int (*open)(const input_identity *id);
    ssize_t (*write)(int handle, const int32_t *codes, int ncodes);
    ssize_t (*read)(int handle, void *buf, size_t size);
    int (*name_of)(int handle, char *buf, size_t size);
    int (*close)(int handle);
    int (*set_usage)(int handle, uint8_t code, uint32_t usage);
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

// --- set-1 codes to evdev keys (the uinput backend) -------------------------
//
// The translation is kept apart from the device so that it can be checked
// where no /dev/uinput exists.

// What one keyboard has sent so far: the pending prefix and the keys down.
struct vkbd_xlate {
    uint8_t prefix;       // 0, 0xE0, or 0xE1 while a Pause sequence runs
    uint8_t e1_left;      // codes still expected after 0xE1
    uint8_t e1_first;     // the first of them
    uint64_t down[12];    // evdev key codes 0 .. 767 held down
    uint16_t code_key[256];  // per plain code: the key of the usage it stands for, 0 = its own key,
                             // VKBD_SILENT = none (a usage without a key)
    uint64_t silent[2];   // plain make codes 0 .. 0x7F down while they stood for no key
};

// In code_key: the code stands for a usage that has no key, and gives no
// event at all.
constexpr uint16_t VKBD_SILENT = 0xFFFF;

// One key event: value 1 press, 0 release, 2 repeat.
struct vkbd_key_event {
    uint16_t code;
    int32_t value;
};

// The evdev key of a set-1 make code (0x00 .. 0x7F), plain or after 0xE0;
// 0 when it names no key.
uint16_t vkbd_set1_key(uint8_t make, bool extended);

// Takes the next code a keyboard sends and appends the key events it means
// to out: at most 2 (a press and its release, for the keys that send no
// break code). Returns their number.
int vkbd_xlate_code(vkbd_xlate *st, int32_t code, vkbd_key_event out[2]);

// The evdev key the kernel's HID input gives a usage (page << 16 | id) of
// the Consumer page, or of the Keyboard page among the usages whose code
// the keyboard driver shares with another usage; 0 for a usage it gives no
// key (and for the other Keyboard-page usages, which have codes of their
// own).
uint16_t vkbd_usage_key(uint32_t usage);

// Makes a plain code of the keyboard (1 .. 0xFF) stand for the key of usage,
// as vkbd_set_usage says: usage 0 gives the code its own key back, a usage
// without a key makes the code give no event at all (press, repeat and
// release).
void vkbd_xlate_set_usage(vkbd_xlate *st, uint8_t code, uint32_t usage);

// Every evdev key vkbd_xlate_code can produce, for the device's capabilities;
// *n gets their number.
const uint16_t *vkbd_xlate_keys(int *n);

#endif
