// Who a virtual input device says it is: the bus, the ids and version, a
// name, a physical path and a unique id, as the system's input layer shows
// them for a device it drives itself. Device databases and desktop quirks
// (udev hwdb, libinput) match on these, and the udev rules shipped with
// kelmo find the USB device behind a device by its phys, so a device that
// carries the real device's identity gets what the system knows about that
// device. The uinput backends give it to their devices; the native nodes
// and the simulated platform have no use for it.
#ifndef KELMO_PLATFORM_INPUT_IDENTITY_H
#define KELMO_PLATFORM_INPUT_IDENTITY_H

#include <cstdint>

// Bus numbers of the input layer.
enum { INPUT_BUS_USB = 0x03 };

enum {
    INPUT_IDENTITY_NAME_MAX = 128,      // bytes with the terminating NUL, as a HID device's name
    INPUT_IDENTITY_PHYS_MAX = 64,
    INPUT_IDENTITY_UNIQ_MAX = 64,
    INPUT_IDENTITY_INPUT_NAME_MAX = 80,  // an input device's name, as uinput takes it
};

// Filled for a USB HID interface the way the kernel's USB HID driver fills
// its HID device, which is what a HID device of kelmo's own (UHID) takes
// as it stands:
//   name     "<manufacturer> <product>", either string alone when the other
//            is missing, "HID vvvv:pppp" when both are;
//   version  the HID descriptor's bcdHID;
//   phys     "usb-<host controller>-<port path>/input<bInterfaceNumber>";
//   uniq     the device's serial number string.
// applications counts the application collections of the interface's
// report descriptor: with more than one, the kernel names each input
// device after its collection (input_identity_for_application).
struct input_identity {
    uint16_t bustype;  // INPUT_BUS_*; 0 = none given
    uint16_t vendor;
    uint16_t product;
    uint16_t version;
    char name[INPUT_IDENTITY_NAME_MAX];  // empty: no name of its own
    char phys[INPUT_IDENTITY_PHYS_MAX];  // empty: none
    char uniq[INPUT_IDENTITY_UNIQ_MAX];  // empty: none
    int applications;
};

// "<manufacturer> <product>" as the kernel joins them into out (size
// bytes, cut on a character boundary); "HID vvvv:pppp" when both are empty.
void input_identity_hid_name(char *out, unsigned size, const char *manufacturer, const char *product,
                             uint16_t vendor, uint16_t product_id);

// The identity of the input device made for one application collection
// (usage: page << 16 | id) of dev's interface: dev's bus, ids, version,
// phys and uniq, and dev's name, with the kernel's suffix for the
// collection's usage (" Keyboard", " Mouse", " Consumer Control",
// " System Control", ...) when the interface has several application
// collections, unless the name ends in that suffix already. A name without
// a suffix of its own stays dev's (a usage the kernel has no suffix for, or
// a device of one collection). The name is cut to what an input device
// takes (INPUT_IDENTITY_INPUT_NAME_MAX), on a character boundary.
void input_identity_for_application(input_identity *out, const input_identity *dev, uint32_t usage);

#endif
