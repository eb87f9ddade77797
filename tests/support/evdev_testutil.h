// Helpers for the tests of the uinput backends: whether uinput can be used
// here, and the events of an input device, read back from its event node.
#ifndef KELMO_TEST_EVDEV_TESTUTIL_H
#define KELMO_TEST_EVDEV_TESTUTIL_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kt {

// Why /dev/uinput cannot be opened for writing here (the reason to skip a
// test), or empty when it can.
std::string uinput_unavailable();

// One input event, without its time.
struct ev {
    uint16_t type, code;
    int32_t value;
    bool operator==(const ev &o) const { return type == o.type && code == o.code && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const ev &e);

// Reads events from the (non-blocking) event node fd until `frames`
// SYN_REPORTs have come or wait_ms passed without any event.
std::vector<ev> read_frames(int fd, int frames, int wait_ms = 1000);

// Bit n of a capability bitmap as EVIOCGBIT gives it.
bool has_bit(const unsigned char *bits, int n);

// Who the device of an event node says it is, as
// "bus:vendor:product:version name|phys" in hex ("0003:046d:c52b:1201
// USB Receiver Mouse|usb-1-2/input0"); what cannot be read stays empty.
std::string identity_of(int evfd);

}  // namespace kt

#endif
