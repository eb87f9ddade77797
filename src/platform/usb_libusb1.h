// Pieces of the libusb-1.0 backend that need no device, apart for tests.
#ifndef KELMO_PLATFORM_USB_LIBUSB1_H
#define KELMO_PLATFORM_USB_LIBUSB1_H

#include <cstdint>
#include <string>

// A libusb_transfer_status as a USB_TR_* status.
uint8_t usb_libusb1_map_status(int libusb_transfer_status);
// A libusb_error (or any negative libusb result) as a USB_ERROR_* code.
int usb_libusb1_map_error(int libusb_error);

// The sysfs directory of one interface of a device, such as
// "/sys/bus/usb/devices/1-4.2:1.0" for bus 1, ports {4, 2}, configuration
// value 1, interface 0. Empty when nports is 0 (a root hub has no
// interfaces of its own worth asking for).
std::string usb_sysfs_interface_dir(const char *sysfs_root, uint8_t bus, const uint8_t *ports,
                                    int nports, uint8_t config_value, uint8_t ifnum);
// The report descriptor the kernel's HID driver read from that interface
// (the report_descriptor file of the HID device below the interface
// directory), at most len bytes into buf. The number of bytes, or -1 when
// there is none (no HID driver bound, no such interface).
int usb_sysfs_read_report_descriptor(const std::string &iface_dir, uint8_t *buf, uint16_t len);
// The name of the host controller of bus number bus: the device the root
// hub usbB hangs off, as sysfs_root/bus/usb/devices/usbB names it (the
// link leads to .../devices/pci0000:00/0000:00:03.0/usb1: "0000:00:03.0").
// Empty when there is no such link.
std::string usb_sysfs_controller_name(const char *sysfs_root, uint8_t bus);

#endif
