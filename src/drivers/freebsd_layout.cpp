// The records and request numbers that the native console mouse and
// virtual keyboard backends and the virtual HID device share with FreeBSD,
// checked at compile time against the system's own headers wherever they
// are there: when building on FreeBSD, and in scripts/freebsd-check.sh
// against the FreeBSD headers of the shared reference directory. Elsewhere
// this unit is empty.
//
// The layers use the system's names, so their values are read first, and
// the two system headers that define the same names are read into a
// namespace of their own, sys, after everything those headers include.
#include "platform/platform_caps.h"
#if KELMO_HAVE_FREEBSD_HEADERS

#include <cstddef>

#include "drivers/vhid_cuse.h"
#include "platform/cons_mouse.h"
#include "platform/vkbd.h"

namespace ours {
using mouse_info = ::mouse_info;
using usb_gen_descriptor = ::usb_gen_descriptor;
constexpr unsigned long cons_mousectl = CONS_MOUSECTL;
constexpr int mouse_action = MOUSE_ACTION;
constexpr unsigned long get_report_id = USB_GET_REPORT_ID;
constexpr unsigned long get_report_desc = USB_GET_REPORT_DESC;
}  // namespace ours

#include <sys/types.h>

#include <dev/usb/usb.h>
#include <dev/usb/usb_endian.h>
#include <fs/cuse/cuse_defs.h>
#include <sys/cdefs.h>
#include <sys/font.h>
#include <sys/ioccom.h>
#include <sys/kbio.h>
#include <sys/queue.h>

namespace sys {
#include <dev/usb/usb_ioctl.h>
#include <sys/consio.h>

// /dev/consolectl: the request and its record.
static_assert(ours::cons_mousectl == CONS_MOUSECTL, "CONS_MOUSECTL");
static_assert(ours::mouse_action == MOUSE_ACTION, "MOUSE_ACTION");
static_assert(sizeof(ours::mouse_info) == sizeof(mouse_info), "size of mouse_info");
static_assert(offsetof(ours::mouse_info, operation) == offsetof(mouse_info, operation), "operation");
static_assert(offsetof(ours::mouse_info, u.data.x) == offsetof(mouse_info, u.data.x), "x");
static_assert(offsetof(ours::mouse_info, u.data.y) == offsetof(mouse_info, u.data.y), "y");
static_assert(offsetof(ours::mouse_info, u.data.z) == offsetof(mouse_info, u.data.z), "z");
static_assert(offsetof(ours::mouse_info, u.data.buttons) == offsetof(mouse_info, u.data.buttons), "buttons");

// vkbd: the bits of the LED mask in its status record.
static_assert(VKBD_LED_CAPS == LED_CAP && VKBD_LED_NUM == LED_NUM && VKBD_LED_SCROLL == LED_SCR, "LED bits");

// The virtual HID device: its two ioctls, the descriptor request's record,
// and the family of its unit numbers.
static_assert(ours::get_report_id == USB_GET_REPORT_ID, "USB_GET_REPORT_ID");
static_assert(ours::get_report_desc == USB_GET_REPORT_DESC, "USB_GET_REPORT_DESC");
static_assert(sizeof(ours::usb_gen_descriptor) == sizeof(usb_gen_descriptor), "size of usb_gen_descriptor");
static_assert(offsetof(ours::usb_gen_descriptor, ugd_data) == offsetof(usb_gen_descriptor, ugd_data), "ugd_data");
static_assert(offsetof(ours::usb_gen_descriptor, ugd_maxlen) == offsetof(usb_gen_descriptor, ugd_maxlen),
              "ugd_maxlen");
static_assert(offsetof(ours::usb_gen_descriptor, ugd_actlen) == offsetof(usb_gen_descriptor, ugd_actlen),
              "ugd_actlen");
static_assert(offsetof(ours::usb_gen_descriptor, ugd_offset) == offsetof(usb_gen_descriptor, ugd_offset),
              "ugd_offset");
static_assert(static_cast<unsigned>(VHID_UNIT_ID) == static_cast<unsigned>(CUSE_ID_UHIDD(0)), "unit family");
}  // namespace sys

#endif  // KELMO_HAVE_FREEBSD_HEADERS
