// The driver table, in the order that settles equal bids: keyboard, mouse,
// virtual HID device, consumer control.
#include "drivers/hid_drivers.h"

#include <cstdio>

#include "drivers/cc.h"
#include "drivers/hid_interface.h"
#include "drivers/node_advice.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "drivers/mouse.h"
#include "drivers/vhid_cuse.h"
#include "platform/cons_mouse.h"
#include "platform/vkbd.h"

// Many keyboards report their media and power keys in the keyboard
// collection itself: the keyboard driver types the keyboard's keys, and the
// consumer-control driver (when cc_attach is on) the media and power keys,
// on a consumer keyboard of its own.
static int kbd_attach_with_consumer_keys(hid_appcol *ha)
{
    if (kbd_attach(ha) != 0)
        return -1;
    (void)cc_attach_keyboard_keys(ha);  // a failure is logged; the keyboard types either way
    return 0;
}

static void kbd_recv_with_consumer_keys(hid_appcol *ha, hid_report *hr)
{
    kbd_recv(ha, hr);
    cc_recv_keyboard_keys(ha, hr);
}

static void kbd_detach_with_consumer_keys(hid_appcol *ha)
{
    cc_detach_keyboard_keys(ha);
    kbd_detach(ha);
}

// On a HID stack of the system (Linux's UHID) the Mouse and Keypad
// collections of an interface that also has a Digitizer collection (pen,
// touch screen, touch pad) go with it to the system, in the same device,
// whose digitizer drivers decide for them as for the real device: the
// multitouch driver serves neither unless the device's class exports all
// its inputs, and a pen tablet's mouse-mode pointer keeps its pressure.
// Served by kelmo's drivers as well, every touch would move a second
// pointer. (The multitouch driver always serves keyboards, consumer and
// system controls: those stay kelmo's.)
static bool left_to_system_digitizer(hid_appcol *ha)
{
    const uint32_t usage = static_cast<uint32_t>(hid_appcol_get_usage(ha));
    if (usage != 0x10002 && usage != 0x10007)
        return false;
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    if (!hi || !vhid_uses_system_hid(hi) || vhid_match(ha) <= 0)
        return false;
    for (const hid_appcol *c = ha->ha_hp ? ha->ha_hp->hp_appcols : nullptr; c; c = c->ha_next)
        if ((static_cast<uint32_t>(c->ha_usage) >> 16) == 0x0D)
            return true;
    return false;
}

static int kbd_match_unless_digitizer(hid_appcol *ha)
{
    const int r = kbd_match(ha);
    return r > 0 && left_to_system_digitizer(ha) ? 0 : r;
}

static int mouse_match_unless_digitizer(hid_appcol *ha)
{
    const int r = mouse_match(ha);
    return r > 0 && left_to_system_digitizer(ha) ? 0 : r;
}

static const hid_driver kbd_driver = {kbd_match_unless_digitizer, kbd_attach_with_consumer_keys,
                                      kbd_recv_with_consumer_keys, nullptr, kbd_detach_with_consumer_keys};
static const hid_driver mouse_driver = {mouse_match_unless_digitizer, mouse_attach, mouse_recv, nullptr, nullptr};
static const hid_driver vhid_driver = {vhid_match, vhid_attach, nullptr, vhid_recv_raw, vhid_detach};
static const hid_driver cc_driver = {cc_match, cc_attach, cc_recv, nullptr, cc_detach};

const hid_driver *const hid_drivers[] = {&kbd_driver, &mouse_driver, &vhid_driver, &cc_driver};
const int hid_ndrivers = sizeof hid_drivers / sizeof hid_drivers[0];

const hid_driver *hid_driver_choose(hid_appcol *ha)
{
    const hid_driver *best = nullptr;
    int best_prio = 0;
    for (const hid_driver *d : hid_drivers) {
        int r = d->match(ha);
        if (r > best_prio) {
            best = d;
            best_prio = r;
        }
    }
    return best;
}

const char *hid_driver_name(const hid_driver *d)
{
    if (d == &kbd_driver)
        return "keyboard";
    if (d == &mouse_driver)
        return "mouse";
    if (d == &vhid_driver)
        return "virtual HID";
    if (d == &cc_driver)
        return "consumer control";
    return "unknown";
}

int hid_driver_node(hid_appcol *ha, char *buf, size_t size)
{
    const hid_driver *d = ha->ha_driver;
    void *priv = hid_appcol_get_private(ha);
    if (!priv || size == 0)
        return -1;
    if (d == &kbd_driver || d == &cc_driver)
        return vkbd_name(static_cast<const kbd_dev *>(priv)->fd, buf, size);
    if (d == &vhid_driver) {
        snprintf(buf, size, "/dev/%s", static_cast<const vhid_dev *>(priv)->name);
        return 0;
    }
    if (d == &mouse_driver) {
        snprintf(buf, size, "%s", driver_node_of(cons_mouse_backend_name(), "/dev/consolectl"));
        return 0;
    }
    return -1;
}
