// What the system under the platform layers offers, decided here once from
// the system being built for, so that the layers ask for a capability
// rather than for a system. Each is 1 or 0; CMakeLists.txt links the
// libraries that go with them.
//
//   KELMO_HAVE_UINPUT     /dev/uinput keyboards and pointers (Linux)
//   KELMO_HAVE_SYSFS      the kernel's view of devices under /sys (Linux)
//   KELMO_HAVE_USBFS      the kernel's USB device files, /dev/bus/usb/BBB/DDD,
//                         and their transfer requests (Linux)
//   KELMO_HAVE_CUSE_FUSE3 CUSE through libfuse3 and /dev/cuse (Linux)
//   KELMO_HAVE_UHID       HID devices served from user space, /dev/uhid (Linux)
//   KELMO_HAVE_CUSE_LIB   cuse(3) of the base system (FreeBSD)
//   KELMO_HAVE_THREAD_NICE  setpriority() of a thread's id sets the nice value
//                         of that thread alone (Linux)
//   KELMO_HAVE_USB_REATTACH  libusb can bind an interface to its kernel driver
//                         again (Linux; on FreeBSD libusb20 below it has only
//                         the detach, and libusb's attach does nothing)
//   KELMO_HAVE_FREEBSD_HEADERS  the system's own definitions of the records
//                         and requests of /dev/consolectl, vkbd and the USB
//                         HID ioctls (FreeBSD), which the layers' own must equal
//
// The native control nodes (/dev/vkbdctl, /dev/consolectl) and the
// simulated backends are built everywhere.
#ifndef KELMO_PLATFORM_PLATFORM_CAPS_H
#define KELMO_PLATFORM_PLATFORM_CAPS_H

#if defined(__linux__)
#define KELMO_HAVE_UINPUT 1
#define KELMO_HAVE_SYSFS 1
#define KELMO_HAVE_USBFS 1
#define KELMO_HAVE_CUSE_FUSE3 1
#define KELMO_HAVE_UHID 1
#define KELMO_HAVE_USB_REATTACH 1
#define KELMO_HAVE_THREAD_NICE 1
#else
#define KELMO_HAVE_UINPUT 0
#define KELMO_HAVE_SYSFS 0
#define KELMO_HAVE_USBFS 0
#define KELMO_HAVE_CUSE_FUSE3 0
#define KELMO_HAVE_UHID 0
#define KELMO_HAVE_USB_REATTACH 0
#define KELMO_HAVE_THREAD_NICE 0
#endif

#if defined(__FreeBSD__)
#define KELMO_HAVE_CUSE_LIB 1
#define KELMO_HAVE_FREEBSD_HEADERS 1
#else
#define KELMO_HAVE_CUSE_LIB 0
#define KELMO_HAVE_FREEBSD_HEADERS 0
#endif

#endif
