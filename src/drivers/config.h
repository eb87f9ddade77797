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
    int32_t line;  // line of the section's header in its file, for messages; 0 = none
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
// default_config) until a restart. A published set is never changed; once
// another has replaced it, it is freed when no reader can still hold it.
struct config_block;
struct config_set {
    device_config_list_t devices;
    device_config defaults;
    config_block *blocks;  // what the parser allocated for the set
};
// Null goes back to the start-up configuration.
void config_publish(const config_set *set);
// The device section for the interface, and the default section, of the
// configuration published last (the start-up one until a reload). What
// they return, and everything reached from a published set (the HID
// action bindings of the collections included), may be used only inside
// a read section.
const device_config *config_live_find_device(int32_t vendor, int32_t product, int32_t iface);
const device_config *config_live_default(void);

// Read sections, on the threads that use the published configuration
// while another may replace it (input and key repeat threads): a store and
// two loads to begin, a store to end; no lock, no allocation after a
// thread's first section. Sections nest.
void config_read_begin(void);
void config_read_end(void);
struct config_read_section {
    config_read_section() { config_read_begin(); }
    ~config_read_section() { config_read_end(); }
    config_read_section(const config_read_section &) = delete;
    config_read_section &operator=(const config_read_section &) = delete;
};
// The one replacing the configuration, after it has published the new one
// (and put new bindings in place): the grace period that what it replaced
// must wait for. Once config_grace_over says so, no read section that
// could have seen the old is still open, and the old can be freed.
uint64_t config_grace_start(void);
bool config_grace_over(uint64_t grace);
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
