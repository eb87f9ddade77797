// The inside of the USB access layer: the records behind the opaque
// handles of usb.h, and the table of operations a backend provides.
//
// usb.cpp owns the records and everything that is the same for every
// backend (argument checks, transfer slots, the transfer state machine,
// the packing of decoded configurations); a backend only talks to its
// devices. Two backends exist: usb_libusb1_ops (usb_libusb1.cpp) and
// usb_sim_ops (usb_sim.cpp).
#ifndef KELMO_PLATFORM_USB_BACKEND_H
#define KELMO_PLATFORM_USB_BACKEND_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/usb.h"

struct usb_backend_ops;

struct usb_backend {
    const usb_backend_ops *ops;
    void *priv;            // the backend's own state (a libusb context, a bus view)
    usb_device *devices;   // enumerated at allocation, in bus order
    usb_device **tail;
};

struct usb_transfer {
    usb_device *dev;
    uint16_t index;        // slot number
    bool open;
    uint8_t ep;            // endpoint address given to usb_tr_open
    uint32_t max_buf_size;
    uint32_t max_frame_count;
    // Set by usb_tr_setup_intr; len is already cut to max_buf_size.
    uint8_t *buf;
    uint32_t len;
    uint32_t timeout_ms;
    // Written on the owner thread only (start and completion both happen
    // there), read by usb_tr_pending; atomic so that a stray reader on
    // another thread sees a whole value.
    std::atomic<int> pending;
    uint8_t status;
    uint32_t actual_length;
    void *priv;            // the backend's per-transfer state, from tr_open
};

struct usb_device {
    usb_backend *be;
    usb_device *next;
    void *priv;            // the backend's per-device state, from enumeration
    uint8_t bus;
    uint8_t address;
    usb_device_desc desc;
    uint8_t ports[USB_PORT_PATH_MAX];  // the port path, set by the backend at enumeration
    uint8_t nports;                    // 0 = not known
    char controller[USB_CONTROLLER_NAME_MAX];  // the host controller's name, set by the backend; "" = not known
    bool open;
    uint16_t transfer_max;
    usb_transfer *transfers;  // transfer_max slots while open
    // Transfers started and not finished, kept by usb.cpp as they start
    // and finish (on whichever thread finishes them).
    std::atomic<int> pending_count;
    // Set once by usb_dev_interrupt, from any thread.
    std::atomic<bool> interrupted;
};

// Operations of one backend. Unless said otherwise an operation is called
// on the thread that owns the backend (the main thread during discovery,
// the interface's input thread afterwards), with arguments already checked
// by usb.cpp: non-null records, an open device where one is needed.
// Results are the USB_SUCCESS / USB_ERROR_* codes of usb.h.
struct usb_backend_ops {
    const char *name;

    // usb_be_alloc_default, main thread. Set up be->priv and add one record
    // per device with usb_backend_add_device, filling bus, address and desc.
    // 0 = the backend is usable (possibly with no device); on an error the
    // caller undoes everything with dev_free and be_free.
    int (*be_alloc)(usb_backend *be);
    // usb_be_free, after every device was closed and released with dev_free.
    void (*be_free)(usb_backend *be);
    // Releases dev->priv; the device is closed already.
    void (*dev_free)(usb_device *dev);

    // usb_dev_open on a closed device, before usb.cpp makes transfer_max
    // slots.
    int (*dev_open)(usb_device *dev, uint16_t transfer_max);
    // usb_be_free on an open device, after every open transfer went
    // through tr_close. Releases what dev_open took.
    void (*dev_close)(usb_device *dev);

    // usb_dev_get_config_index; the device need not be open. The index of
    // the active configuration (0 when it cannot be told).
    uint8_t (*dev_get_config_index)(usb_device *dev);
    // usb_dev_alloc_config; the device need not be open. The interfaces of
    // alternate setting 0 in configuration order, through usb_config_pack;
    // null on failure.
    usb_config *(*dev_alloc_config)(usb_device *dev, uint8_t config_index);

    // usb_dev_request_sync on an open device. May run on any thread, also
    // while the owner thread is inside dev_wait_process or dev_process for
    // the same device, so it touches only state it locks itself. data holds
    // wLength bytes (non-null when wLength > 0). Stores the bytes moved in
    // *actlen and returns 0, or returns an error.
    int (*dev_request_sync)(usb_device *dev, const usb_control_setup *setup, void *data,
                            uint16_t *actlen, uint32_t timeout_ms);

    // usb_dev_kernel_driver_active on an open device: 0 when a kernel
    // driver is bound to the interface, USB_ERROR_NOT_FOUND when none is,
    // another error when it cannot be told. iface is the interface's
    // position in the active configuration (the daemon's interface number,
    // which is not always the bInterfaceNumber); a backend whose system
    // asks for the bInterfaceNumber translates it.
    int (*dev_kernel_driver_active)(usb_device *dev, uint8_t iface);
    // usb_dev_detach_kernel_driver on an open device, iface as above:
    // 0 = detached.
    int (*dev_detach_kernel_driver)(usb_device *dev, uint8_t iface);

    // usb_tr_open on a closed slot of an open device; tr->ep, max_buf_size
    // and max_frame_count are set. Sets tr->priv. 0 = open; never
    // USB_ERROR_BUSY (that answer belongs to usb.cpp: "already open").
    int (*tr_open)(usb_transfer *tr);
    // Closing an open transfer (usb_be_free). If it is pending, cancel it
    // and wait until the backend no longer uses tr->buf.
    void (*tr_close)(usb_transfer *tr);
    // usb_tr_start: tr->buf, len and timeout_ms are set, tr->pending is 1
    // and tr->status USB_TR_START. Queue the transfer and return 0; it
    // finishes later through usb_tr_complete, called from dev_process or
    // dev_wait_process. An error return means nothing was queued (usb.cpp
    // then finishes the transfer with USB_TR_ERROR); USB_ERROR_NO_DEVICE
    // there must also make the next dev_process report the device gone.
    int (*tr_submit)(usb_transfer *tr);

    // usb_dev_process on an open device: finish every transfer that is
    // done, without blocking. Non-zero once the device is gone.
    int (*dev_process)(usb_device *dev);
    // usb_dev_wait_process on an open device: block until a transfer of the
    // device may be done, the device is gone, or timeout_ms passed (-1 = no
    // limit). May finish transfers itself. Must not spin.
    void (*dev_wait_process)(usb_device *dev, int timeout_ms);

    // usb_tr_clear_stall_sync on an open transfer that is not pending:
    // clear the halt of tr->ep on the device. 0 = cleared.
    int (*tr_clear_stall)(usb_transfer *tr);

    // usb_dev_attach_kernel_driver on an open device, iface as for
    // dev_kernel_driver_active: binds the system's driver to the interface
    // again, 0 = bound. Null when the backend cannot.
    int (*dev_attach_kernel_driver)(usb_device *dev, uint8_t iface);

    // usb_tr_stop on a pending transfer: ask for it to be cancelled. It
    // finishes through usb_tr_complete, here or in a later dev_process or
    // dev_wait_process; until then the backend may still write tr->buf.
    void (*tr_cancel)(usb_transfer *tr);

    // usb_dev_interrupt, on any thread, dev->interrupted already set:
    // cancel the transfers in flight so that the owner's wait returns, and
    // refuse every later tr_submit with USB_ERROR_NO_DEVICE; atomically
    // with tr_submit, so that each transfer is either cancelled or refused.
    // The cancelled transfers still finish on the owner's thread.
    void (*dev_interrupt)(usb_device *dev);
};

extern const usb_backend_ops usb_libusb1_ops;
extern const usb_backend_ops usb_sim_ops;

// The backend every later usb_be_alloc_default uses, instead of the choice
// usb_be_alloc_default makes on its first call (for tests: run the same
// public functions over one backend or the other). Null restores the
// automatic choice, which is then made again on the next allocation.
void usb_set_backend_ops(const usb_backend_ops *ops);

// For backends: a new zero-filled device record at the end of be's list.
usb_device *usb_backend_add_device(usb_backend *be);
// For backends: finishes a pending transfer, on whichever thread handles
// the device's events.
void usb_tr_complete(usb_transfer *tr, uint8_t status, uint32_t actual_length);
// For backends: the LOG_ERR line when an interrupt transfer cannot be
// opened because something else holds the interface (pos = its position
// in the configuration, the daemon's interface number).
void usb_log_interface_held(usb_device *dev, int pos, int ifnum, bool by_kernel_driver);

// One interface of a configuration as a backend describes it; pointers are
// only read during usb_config_pack.
struct usb_iface_layout {
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    const uint8_t *extra;
    uint32_t extra_len;  // cut to 65535
    std::vector<usb_endpoint_desc> endpoints;  // at most 255 used
};
// Packs a decoded configuration into one allocation (usb_config_free
// releases it); null when memory runs out. At most 255 interfaces are kept.
usb_config *usb_config_pack(uint8_t bConfigurationValue, const std::vector<usb_iface_layout> &ifaces);

#endif
