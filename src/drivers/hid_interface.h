// One HID interface of the served USB device.
#ifndef KELMO_HID_INTERFACE_H
#define KELMO_HID_INTERFACE_H

#include <pthread.h>

#include <cstdint>

#include "hid/hidcore.h"
#include "hid/trace.h"
#include "platform/input_identity.h"
#include "platform/usb.h"

enum { CC_LEARNED_MAX = 1024 };

// Built by the first discovery pass, completed by the second, never freed.
// Every field but thread and the consumer-control pair is read-only once
// the input threads run.
struct hid_interface {
    const char *name;   // base name of the device operand, such as ugen0.2
    usb_device *pdev;   // own open handle from the second pass on
    int32_t vendor;
    int32_t product;
    hid_parser *hp;     // null when the parser could not be built
    int32_t ndx;        // position in the configuration: the interface number everywhere
    uint8_t rdesc[HID_RDESC_MAX];
    int32_t rsz;
    uint8_t ep;         // IN interrupt endpoint address
    int32_t pkt_sz;     // its wMaxPacketSize, unmasked
    log_limit output_log;  // failed output reports: lines a client can cause with every write
    uint8_t cc_learned_map[CC_LEARNED_MAX];
    int32_t cc_learned_count;
    pthread_t thread;
    hid_interface *next;
    usb_backend *be;    // the backend that owns pdev from the second pass on
    const char *run_prefix;  // where the daemon keeps its run directory, kelmo.<name>
    // The interface as the kernel's USB HID driver would show it
    // (input_identity.h): bus, ids, bcdHID, the HID device's name, phys
    // "usb-<host controller>-<ports>/input<bInterfaceNumber>", the serial
    // number and the count of application collections. The drivers name
    // their devices after it.
    input_identity ident;
    // Set once kelmo detached the kernel driver from the interface: every
    // way out gives it back.
    bool kernel_driver_detached;
};

#endif
