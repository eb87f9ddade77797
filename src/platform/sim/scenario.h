// Scenario files: the devices of a simulated USB bus and what they do
// (docs/scenario.md), and the import of hid-recorder recordings. The
// simulated backend (usb_sim.cpp) plays a scenario; tests read them too.
#ifndef KELMO_PLATFORM_SCENARIO_H
#define KELMO_PLATFORM_SCENARIO_H

#include <cstdint>
#include <string>
#include <vector>

enum {
    SCN_COUNT_ALWAYS = -1,
    SCN_ANY = -1,  // a request field that matches every value
};

// How an operation turns out: as usual, failing with an error, or (control
// requests only) moving fewer bytes or never being answered. A rule applies
// count times, then the next rule of its list is consulted; with none left
// the operation works.
enum scn_rule_kind { SCN_OK, SCN_FAIL, SCN_SHORT, SCN_HANG };

struct scn_rule {
    scn_rule_kind kind = SCN_OK;
    int count = SCN_COUNT_ALWAYS;
    int error = 0;        // SCN_FAIL: a USB_ERROR_* code
    uint16_t length = 0;  // SCN_SHORT: at most this many bytes
    std::vector<uint8_t> data;  // SCN_OK of a control request: what the device answers
    int line = 0;
};

// A rule for the control requests whose setup matches; each field is a
// value or SCN_ANY.
struct scn_request_rule {
    int bmRequestType = SCN_ANY;
    int bRequest = SCN_ANY;
    int wValue = SCN_ANY;
    int wIndex = SCN_ANY;
    scn_rule rule;
};

// One step of an interrupt-IN script: delivered to one transfer, delay_ms
// after the transfer was started.
enum scn_event_kind {
    SCN_EV_REPORT,   // completed with data (possibly none)
    SCN_EV_TIMEOUT,  // USB_TR_TIMED_OUT
    SCN_EV_ERROR,    // USB_TR_ERROR
    SCN_EV_STALL,    // USB_TR_STALLED
    SCN_EV_GONE,     // the device is unplugged
    SCN_EV_HOLD,     // never completes; always the last step
    SCN_EV_HALT,     // USB_TR_STALLED, and the endpoint stays halted until cleared
};

struct scn_event {
    scn_event_kind kind = SCN_EV_REPORT;
    uint32_t delay_ms = 0;
    std::vector<uint8_t> data;
    int line = 0;
};

struct scn_endpoint {
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 3;  // interrupt
    uint16_t wMaxPacketSize = 64;
    uint8_t bInterval = 10;
};

struct scn_interface {
    uint8_t bInterfaceNumber = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    std::vector<uint8_t> extra;  // the class descriptors, HID descriptor included
    std::vector<uint8_t> rdesc;  // the report descriptor; empty = none
    std::vector<scn_endpoint> endpoints;
    bool kernel_driver = false;  // bound when the scenario starts
    bool detach_fails = false;
    bool driver_exclusive = false;  // opening a transfer fails while bound
    std::vector<scn_rule> clear_halt_rules;  // how clearing a halt of its endpoints turns out
    std::vector<scn_event> script;  // ends as if with gone unless it ends with hold or gone
    std::string name;               // from a recording's N: line
    int line = 0;
};

// The string descriptors a device has, by their index.
enum { SCN_MANUFACTURER_STRING = 1, SCN_PRODUCT_STRING = 2, SCN_SERIAL_STRING = 3, SCN_STRINGS = 4 };

struct scn_device {
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t bConfigurationValue = 1;
    // The strings, at their indexes; empty = none (index 0 in the device
    // descriptor).
    std::string strings[SCN_STRINGS];
    std::vector<uint8_t> ports;  // the port path from the root hub; empty = not known
    std::string controller;      // the host controller's name; empty = not known
    std::vector<scn_rule> enumerate_rules;  // fail = not listed by that backend
    std::vector<scn_rule> open_rules;
    std::vector<scn_rule> config_rules;
    std::vector<scn_request_rule> request_rules;
    std::vector<scn_interface> interfaces;
    int line = 0;
};

struct scenario {
    std::string path;
    std::vector<scn_rule> backend_rules;  // fail = usb_be_alloc_default returns null
    std::vector<scn_device> devices;
};

// Reads and checks a scenario file. False with "FILE:LINE: message" in
// *err when it has a fault.
bool scenario_load(const std::string &path, scenario *out, std::string *err);
// The same for text already read; path names it in messages, and relative
// paths inside it are taken from path's directory.
bool scenario_parse(const std::string &text, const std::string &path, scenario *out, std::string *err);
// One hid-recorder recording as a HID interface: its report descriptor, a
// HID descriptor, one IN interrupt endpoint of the given address and its
// E: lines as the interrupt script (with the recorded gaps when timed).
bool scenario_import_recording(const std::string &path, uint8_t ep_address, bool timed,
                               scn_interface *out, uint16_t *vendor, uint16_t *product,
                               std::string *err);
// The same for a recording already read; path names it in messages.
bool scenario_parse_recording(const std::string &text, const std::string &path, uint8_t ep_address, bool timed,
                              scn_interface *out, uint16_t *vendor, uint16_t *product, std::string *err);
// The standard HID descriptor announcing one report descriptor of length
// bytes: 09 21 11 01 00 01 22 LL LL.
std::vector<uint8_t> scenario_hid_descriptor(uint16_t length);
// "io", "pipe", ... for a USB_ERROR_* code, and back (0 when unknown).
const char *scenario_error_name(int error);
int scenario_error_code(const std::string &name);

#endif
