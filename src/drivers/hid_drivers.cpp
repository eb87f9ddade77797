// The driver table, in the order that settles equal bids: keyboard, mouse,
// virtual HID device, consumer control.
#include "drivers/cc.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "drivers/mouse.h"
#include "drivers/vhid_cuse.h"

static const hid_driver kbd_driver = {kbd_match, kbd_attach, kbd_recv, nullptr};
static const hid_driver mouse_driver = {mouse_match, mouse_attach, mouse_recv, nullptr};
static const hid_driver vhid_driver = {vhid_match, vhid_attach, nullptr, vhid_recv_raw};
static const hid_driver cc_driver = {cc_match, cc_attach, cc_recv, nullptr};

const hid_driver *const hid_drivers[] = {&kbd_driver, &mouse_driver, &vhid_driver, &cc_driver};
const int hid_ndrivers = sizeof hid_drivers / sizeof hid_drivers[0];
