// Settings: device sections, the command-line record and the default
// section, merged by one lookup rule.
#ifndef KELMO_CONFIG_H
#define KELMO_CONFIG_H

#include <cstdint>

struct hid_interface;
struct hidaction;

enum { CC_KEYMAP_SIZE = 1024 };

// Tri-state switches: 1 = "yes", -1 = "no", 0 = not given.
struct device_config {
    int32_t vendor;
    int32_t product;
    int32_t interface;  // -1 = every interface
    int32_t mouse_attach;
    int32_t kbd_attach;
    int32_t vhid_attach;
    int32_t cc_attach;
    int32_t cc_keymap_set;
    uint8_t cc_keymap[CC_KEYMAP_SIZE];
    int32_t detach_kernel_driver;
    int32_t vhid_strip_id;
    int32_t vhid_cuse;  // the CUSE node rather than a HID device of the system (Linux)
    char *vhid_devname;
    int32_t forced_attach;
    hidaction *actions;
    hidaction **actions_tail;
    device_config *next;
};

// Device sections in file order.
struct device_config_list_t {
    device_config *head;
    device_config **tail;
};

extern device_config_list_t device_config_list;
extern device_config option_config;
extern device_config default_config;

void config_init(void);
// Appends a finished section to device_config_list (the record is taken over).
void config_append_device(device_config *dc);
device_config *config_find_device(int32_t vendor, int32_t product, int32_t iface);

// A configuration read again while the daemon runs (SIGHUP). Only what can
// change without attaching a collection again takes effect from it: the
// consumer key maps and the HID actions. Every other setting keeps the
// value of the configuration read at start-up (device_config_list and
// default_config) until a restart. A published set, like every record,
// is never changed or freed, so a reader needs no lock.
struct config_set {
    device_config_list_t devices;
    device_config defaults;
};
void config_publish(const config_set *set);
// The device section for the interface, and the default section, of the
// configuration published last (the start-up one until a reload).
const device_config *config_live_find_device(int32_t vendor, int32_t product, int32_t iface);
const device_config *config_live_default(void);
// Calls report with the name of every setting whose value for hi would
// differ under set from the value in effect.
void config_changes_needing_restart(const config_set *set, const hid_interface *hi,
                                    void (*report)(const hid_interface *hi, const char *setting));

int32_t config_mouse_attach(const hid_interface *hi);
int32_t config_kbd_attach(const hid_interface *hi);
int32_t config_vhid_attach(const hid_interface *hi);
int32_t config_cc_attach(const hid_interface *hi);
int32_t config_vhid_strip_id(const hid_interface *hi);
int32_t config_vhid_cuse(const hid_interface *hi);
const char *config_vhid_devname(const hid_interface *hi);
int32_t config_detach_kernel_driver(const hid_interface *hi);
int32_t config_forced_attach(const hid_interface *hi);

#endif
