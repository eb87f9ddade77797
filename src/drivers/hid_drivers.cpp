// The driver table, in the order that settles equal bids: keyboard, mouse,
// virtual HID device, consumer control.
#include "drivers/cc.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "drivers/mouse.h"
#include "drivers/vhid_cuse.h"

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

static const hid_driver kbd_driver = {kbd_match, kbd_attach_with_consumer_keys, kbd_recv_with_consumer_keys,
                                      nullptr, kbd_detach_with_consumer_keys};
static const hid_driver mouse_driver = {mouse_match, mouse_attach, mouse_recv, nullptr, nullptr};
static const hid_driver vhid_driver = {vhid_match, vhid_attach, nullptr, vhid_recv_raw, vhid_detach};
static const hid_driver cc_driver = {cc_match, cc_attach, cc_recv, nullptr, cc_detach};

const hid_driver *const hid_drivers[] = {&kbd_driver, &mouse_driver, &vhid_driver, &cc_driver};
const int hid_ndrivers = sizeof hid_drivers / sizeof hid_drivers[0];
