// Who a virtual input device says it is: the bus, the ids and version, a
// name and a physical path, as the system's input layer shows them for a
// device it drives itself. Device databases and desktop quirks (udev hwdb,
// libinput) match on these, so a device that carries the real device's
// identity gets what the system knows about that device. The uinput
// backends give it to their devices; the native nodes and the simulated
// platform have no use for it.
#ifndef KELMO_PLATFORM_INPUT_IDENTITY_H
#define KELMO_PLATFORM_INPUT_IDENTITY_H

#include <cstdint>

// Bus numbers of the input layer.
enum { INPUT_BUS_USB = 0x03 };

enum {
    INPUT_IDENTITY_NAME_MAX = 80,  // bytes with the terminating NUL, as uinput takes them
    INPUT_IDENTITY_PHYS_MAX = 64,
    INPUT_IDENTITY_UNIQ_MAX = 64,
};

struct input_identity {
    uint16_t bustype;  // INPUT_BUS_*; 0 = none given
    uint16_t vendor;
    uint16_t product;
    uint16_t version;
    char name[INPUT_IDENTITY_NAME_MAX];  // empty: no name of its own
    char phys[INPUT_IDENTITY_PHYS_MAX];  // empty: none
    char uniq[INPUT_IDENTITY_UNIQ_MAX];  // empty: none
};

// The identity of one part of a device (role "Keyboard", "Mouse",
// "Consumer Control"): dev's bus, ids, version and phys, named
// "<dev's name> <role>". A name that ends in the role already takes it only
// once ("QEMU USB Keyboard" as a keyboard stays "QEMU USB Keyboard"); a
// device without a name is called "HID vvvv:pppp" after its ids. The name
// is cut to fit.
void input_identity_for_role(input_identity *out, const input_identity *dev, const char *role);

#endif
