// USB access layer: the operations the daemon performs on its device, with
// the arguments and results it relies on. Two backends provide them:
// libusb-1.0 for real devices, and a simulated bus loaded from a scenario
// file (chosen once, by usb_be_alloc_default, when KELMO_SCENARIO names a
// file). The daemon sees only this header.
//
// Threads: a backend and the devices it enumerates belong to one thread at
// a time, except that usb_dev_request_sync may be called from other threads
// while the owner waits in usb_dev_wait_process on the same device.
#ifndef KELMO_PLATFORM_USB_H
#define KELMO_PLATFORM_USB_H

#include <cstdint>

struct usb_backend;
struct usb_device;
struct usb_transfer;

// Results of the operations that return an error code.
enum {
    USB_SUCCESS = 0,
    USB_ERROR_IO = -1,
    USB_ERROR_INVALID_PARAM = -2,
    USB_ERROR_ACCESS = -3,
    USB_ERROR_NO_DEVICE = -4,
    USB_ERROR_NOT_FOUND = -5,
    USB_ERROR_BUSY = -6,
    USB_ERROR_TIMEOUT = -7,
    USB_ERROR_OVERFLOW = -8,
    USB_ERROR_PIPE = -9,
    USB_ERROR_NO_MEM = -11,
    USB_ERROR_NOT_SUPPORTED = -12,
    USB_ERROR_OTHER = -99,
};

// Status of a finished transfer (usb_tr_get_status).
enum {
    USB_TR_COMPLETED = 0,
    USB_TR_START = 1,
    USB_TR_CANCELLED = 2,
    USB_TR_STALLED = 3,
    USB_TR_TIMED_OUT = 4,
    USB_TR_ERROR = 5,  // any other failure, the device gone included
};

struct usb_endpoint_desc {
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};

struct usb_interface_desc {
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    const uint8_t *extra;  // class and vendor descriptors after the interface descriptor
    uint16_t extra_len;
    uint8_t num_endpoints;
    const usb_endpoint_desc *endpoints;
};

// A decoded configuration: the interfaces of alternate setting 0, in the
// order of the configuration descriptor. Freed with usb_config_free.
struct usb_config {
    uint8_t bConfigurationValue;
    uint8_t num_interface;
    const usb_interface_desc *interfaces;
};

struct usb_device_desc {
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t bNumConfigurations;
    uint8_t iManufacturer;  // indexes of the strings; 0 = none
    uint8_t iProduct;
    uint8_t iSerialNumber;
};

struct usb_control_setup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// Backend and enumeration. usb_be_alloc_default returns null on failure;
// usb_be_device_foreach returns the device after prev (the first for null),
// null after the last; usb_be_free closes and frees every device of the
// backend.
usb_backend *usb_be_alloc_default(void);
usb_device *usb_be_device_foreach(usb_backend *be, usb_device *prev);
void usb_be_free(usb_backend *be);

uint8_t usb_dev_get_bus_number(usb_device *dev);
uint8_t usb_dev_get_address(usb_device *dev);
// 0 = opened, with transfer_max transfer slots.
int usb_dev_open(usb_device *dev, uint16_t transfer_max);
uint8_t usb_dev_get_config_index(usb_device *dev);
// Null on failure.
usb_config *usb_dev_alloc_config(usb_device *dev, uint8_t config_index);
void usb_config_free(usb_config *cfg);
const usb_device_desc *usb_dev_get_device_desc(usb_device *dev);

// Where the device sits: the port numbers from the root hub down to it (at
// most USB_PORT_PATH_MAX, as the bus allows 7 tiers), into buf, at most
// bufsize of them. Their number; 0 when the backend cannot tell.
enum { USB_PORT_PATH_MAX = 7 };
int usb_dev_get_port_path(usb_device *dev, uint8_t *buf, uint8_t bufsize);
// The name of the host controller the device's bus hangs off, as the
// system calls that device ("0000:00:03.0" for a PCI controller,
// "dummy_hcd.0"); the empty string when the backend cannot tell.
enum { USB_CONTROLLER_NAME_MAX = 64 };
const char *usb_dev_get_controller_name(usb_device *dev);
// String descriptor index of an open device, in the first language it
// lists, as UTF-8 text into ptr (len bytes with the terminating NUL; control
// characters become '?'). 0 = done; an error code otherwise, ptr then
// holding the empty string. Each of its two requests waits at most one
// second: a name is not worth a hang.
int usb_dev_req_string_simple_sync(usb_device *dev, uint16_t index, void *ptr, uint16_t len);

// A byte or a little-endian 16-bit value of a descriptor buffer; 0 for
// anything beyond len.
uint8_t usb_me_get_1(const uint8_t *buf, uint16_t len, uint16_t offset);
uint16_t usb_me_get_2(const uint8_t *buf, uint16_t len, uint16_t offset);

// One control request; the data stage moves wLength bytes from or to data.
// 0 = done, with the bytes moved stored in *actlen (when given).
int usb_dev_request_sync(usb_device *dev, const usb_control_setup *setup, void *data,
                         uint16_t *actlen, uint32_t timeout_ms, uint16_t flags);

// 0 when a kernel driver IS attached to the interface; an error code when
// none is (USB_ERROR_NOT_FOUND) or the question cannot be answered.
int usb_dev_kernel_driver_active(usb_device *dev, uint8_t iface);
// 0 = the kernel driver was detached.
int usb_dev_detach_kernel_driver(usb_device *dev, uint8_t iface);
// Gives a detached interface back to its kernel driver: 0 = bound again.
int usb_dev_attach_kernel_driver(usb_device *dev, uint8_t iface);

// Transfers. Slot 2 * endpoint number + 1 is the IN endpoint's slot;
// null when the slot does not exist (device not open, index too large).
// Several transfers may be open on one endpoint, each in a slot of its
// own; started ones are queued on the endpoint and finish in the order
// they were started, as the host controller serves them.
usb_transfer *usb_tr_get_pointer(usb_device *dev, uint16_t index);
// 0 = opened; USB_ERROR_BUSY = already open; other = failure.
int usb_tr_open(usb_transfer *tr, uint32_t max_buf_size, uint32_t max_frame_count, uint8_t ep);
// Non-zero while started and not finished.
int usb_tr_pending(usb_transfer *tr);
// One interrupt transfer of at most len bytes into buf; timeout 0 = none.
void usb_tr_setup_intr(usb_transfer *tr, void *buf, uint32_t len, uint32_t timeout_ms);
void usb_tr_start(usb_transfer *tr);
// Cancels a pending transfer. It finishes later, like any other, through
// usb_dev_process or usb_dev_wait_process: USB_TR_CANCELLED, or the status
// it reached before the cancel took (a completed report stays completed).
// Nothing happens to a transfer that is not pending.
void usb_tr_stop(usb_transfer *tr);
uint8_t usb_tr_get_status(usb_transfer *tr);
uint32_t usb_tr_get_actual_length(usb_transfer *tr);
// Clears the halt of the transfer's endpoint after a stall (CLEAR_FEATURE
// ENDPOINT_HALT, and the host's data toggle), so that the next transfer
// can complete; a halted endpoint stalls every transfer until then. Not
// while the transfer is pending. 0 = cleared.
int usb_tr_clear_stall_sync(usb_transfer *tr);

// Completes finished transfers of the device; non-zero when the device is gone.
int usb_dev_process(usb_device *dev);
// Waits for the next event of the device; timeout -1 = no limit.
void usb_dev_wait_process(usb_device *dev, int timeout_ms);
// From any thread, while the device is open: its owner is to let go of it
// (the end of the process). Every transfer in flight is cancelled (one
// that completed first keeps its report), a transfer started afterwards
// finishes at once with USB_TR_ERROR, a wait in progress returns, and
// usb_dev_process answers non-zero from then on, as for a device gone.
// Nothing undoes it. Not while usb_be_free runs.
void usb_dev_interrupt(usb_device *dev);

#endif
