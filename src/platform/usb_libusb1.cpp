// USB access through libusb-1.0, for real devices.
//
// Every usb_backend is a libusb context of its own: the daemon gives each
// interface record its own backend, and that record's input thread is the
// only one handling the context's events, apart from the control requests
// other threads send (libusb_control_transfer handles events of the same
// context while it waits, and may then finish our interrupt transfers).
//
// Where the system has usbfs (Linux), interrupt transfers go past libusb:
// its event handling reaps until the kernel has nothing left, so every
// completion would cost a poll and a failed reap beside its own reap. A
// second file of the device claims the interface; the thread waiting for
// a transfer sits in the kernel's blocking reap, which returns with the
// next finished one: one system call per completion, one per submission.
// Control requests go through that file too, from the open on: usbfs lets
// only the holder of an interface address it, and makes the file that
// first sends a request to a free interface its holder.
#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform_caps.h"
#include "platform/usb_backend.h"
#include "platform/usb_libusb1.h"

#if KELMO_HAVE_USBFS
#include <linux/usbdevice_fs.h>
#endif

// Carries out the operations of usb_libusb1_ops with libusb calls and maps the results to the
// codes of usb.h. lu_be_alloc creates the context and lists the devices, lu_dev_open takes a
// handle, and lu_tr_open claims the interface and allocates the libusb transfer that lu_tr_submit
// queues. Completion arrives in on_transfer_done, on whichever thread is handling libusb events;
// it finishes the slot and sets the wake flag that lu_dev_wait_process waits on. A device found
// missing sets gone, which lu_dev_process reports.
uint8_t usb_libusb1_map_status(int st)
{
    switch (st) {
    case LIBUSB_TRANSFER_COMPLETED:
        return USB_TR_COMPLETED;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return USB_TR_TIMED_OUT;
    case LIBUSB_TRANSFER_STALL:
        return USB_TR_STALLED;
    case LIBUSB_TRANSFER_CANCELLED:
        return USB_TR_CANCELLED;
    default:  // error, device gone, overflow
        return USB_TR_ERROR;
    }
}

// Only for pure result codes: a positive value, such as a byte count, falls to the default and
// becomes USB_ERROR_OTHER, so callers sort out successful counts first.
int usb_libusb1_map_error(int e)
{
    switch (e) {
    case LIBUSB_SUCCESS:
        return USB_SUCCESS;
    case LIBUSB_ERROR_IO:
        return USB_ERROR_IO;
    case LIBUSB_ERROR_INVALID_PARAM:
        return USB_ERROR_INVALID_PARAM;
    case LIBUSB_ERROR_ACCESS:
        return USB_ERROR_ACCESS;
    case LIBUSB_ERROR_NO_DEVICE:
        return USB_ERROR_NO_DEVICE;
    case LIBUSB_ERROR_NOT_FOUND:
        return USB_ERROR_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
        return USB_ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return USB_ERROR_TIMEOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return USB_ERROR_OVERFLOW;
    case LIBUSB_ERROR_PIPE:
        return USB_ERROR_PIPE;
    case LIBUSB_ERROR_NO_MEM:
        return USB_ERROR_NO_MEM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return USB_ERROR_NOT_SUPPORTED;
    default:  // interrupted, other, anything newer
        return USB_ERROR_OTHER;
    }
}

std::string usb_sysfs_interface_dir(const char *root, uint8_t bus, const uint8_t *ports, int nports,
                                    uint8_t config_value, uint8_t ifnum)
{
    // libusb_get_port_numbers gives 0 for a root hub and a negative code on failure. The empty
    // string returned here makes usb_sysfs_read_report_descriptor answer -1.
    if (nports <= 0)
        return std::string();
    char part[32];
    std::string dir = root;
    std::snprintf(part, sizeof part, "/bus/usb/devices/%u-", bus);
    dir += part;
    for (int k = 0; k < nports; k++) {
        std::snprintf(part, sizeof part, k ? ".%u" : "%u", ports[k]);
        dir += part;
    }
    // Bus 1, ports 2 and 3, configuration 1 and interface 0 under /sys give
    // /sys/bus/usb/devices/1-2.3:1.0.
    std::snprintf(part, sizeof part, ":%u.%u", config_value, ifnum);
    dir += part;
    return dir;
}

// Returns the number of bytes read, at most len, or -1 when no entry of the directory has a report
// descriptor that can be opened.
int usb_sysfs_read_report_descriptor(const std::string &iface_dir, uint8_t *buf, uint16_t len)
{
    if (iface_dir.empty())
        return -1;
    DIR *d = opendir(iface_dir.c_str());
    if (!d)
        return -1;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // The HID device is the one entry with a report descriptor; sorted so
    // that the choice is the same every time should there be more.
    std::sort(names.begin(), names.end());
    // Entries without the file fail to open and are passed over; the first that opens settles the
    // result.
    for (const std::string &n : names) {
        std::string path = iface_dir + "/" + n + "/report_descriptor";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        int got = 0;
        // A read may return fewer bytes than asked for, so reading goes on until len bytes are
        // there or the file ends. A read interrupted by a signal is repeated.
        while (got < len) {
            ssize_t r = read(fd, buf + got, len - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<int>(r);
        }
        close(fd);
        return got;
    }
    return -1;
}

std::string usb_sysfs_controller_name(const char *root, uint8_t bus)
{
    char link[64];
    std::snprintf(link, sizeof link, "/bus/usb/devices/usb%u", bus);
    char target[4096];
    const ssize_t n = readlink((std::string(root) + link).c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    std::string t(target, static_cast<size_t>(n));
    size_t end = t.find_last_of('/');
    if (end == std::string::npos || end == 0)
        return std::string();
    size_t begin = t.find_last_of('/', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    const std::string name = t.substr(begin, end - begin);
    return name == "." || name == ".." ? std::string() : name;
}

namespace {

const char *const SYSFS_ROOT = "/sys";

// The list holds the references that keep each lu_device's dev valid, so it lives as long as the
// backend. Null members tell lu_be_free what was never obtained.
struct lu_backend {
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
};

struct lu_device {
    libusb_device *dev = nullptr;
    libusb_device_handle *h = nullptr;
    std::bitset<256> claimed;  // through h, or through fd when it is open
    std::atomic<bool> gone{false};
    // Set when a transfer of the device finishes, so that a wait started
    // just after another thread finished our transfer does not block.
    int wake = 0;
    // The usbfs file of the interrupt transfers; -1 = they go through
    // libusb. Set on the owner thread, read by control requests of others.
    std::atomic<int> fd{-1};
    // Its transfers in flight that have a time-out (owner thread only).
    int timed = 0;
    // Held around each submission and by usb_dev_interrupt, which cancels
    // what is in flight: a transfer is then either cancelled or refused.
    // Nobody else takes it: the owner never waits for it for long.
    std::mutex submit_lock;
};

struct lu_transfer {
    libusb_transfer *xfer = nullptr;
#if KELMO_HAVE_USBFS
    int64_t deadline_ms = 0;  // CLOCK_MONOTONIC; 0 = no time-out
    bool timed_out = false;   // cancelled because the time-out passed
    usbdevfs_urb urb;         // last: it ends in an (unused) array of iso packets
#endif
};

lu_backend *LB(usb_backend *be) { return static_cast<lu_backend *>(be->priv); }
lu_device *LD(usb_device *dev) { return static_cast<lu_device *>(dev->priv); }
lu_transfer *LT(usb_transfer *tr) { return static_cast<lu_transfer *>(tr->priv); }

void LIBUSB_CALL on_transfer_done(libusb_transfer *x)
{
    usb_transfer *tr = static_cast<usb_transfer *>(x->user_data);
    lu_device *d = LD(tr->dev);
    // Set before usb_tr_complete, so that whoever sees the slot finished can also see that the
    // device is gone.
    if (x->status == LIBUSB_TRANSFER_NO_DEVICE)
        d->gone = true;
    usb_tr_complete(tr, usb_libusb1_map_status(x->status),
                    x->actual_length > 0 ? static_cast<uint32_t>(x->actual_length) : 0);
    // Set after pending is cleared, so a wait that ends because of wake finds the transfer already
    // finished.
    __atomic_store_n(&d->wake, 1, __ATOMIC_SEQ_CST);
}

// Must not touch user_data: the slot it points to may be freed by the time libusb calls this.
void LIBUSB_CALL on_abandoned(libusb_transfer *) {}

bool any_pending(usb_device *dev)
{
    return dev->pending_count.load(std::memory_order_seq_cst) > 0;
}

#if KELMO_HAVE_USBFS
int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int fs_error(int e)
{
    switch (e) {
    case ENODEV:
    case ESHUTDOWN:
        return USB_ERROR_NO_DEVICE;
    case EPIPE:
        return USB_ERROR_PIPE;
    case ETIMEDOUT:
        return USB_ERROR_TIMEOUT;
    case ENOMEM:
        return USB_ERROR_NO_MEM;
    case EBUSY:
        return USB_ERROR_BUSY;
    case EACCES:
    case EPERM:
        return USB_ERROR_ACCESS;
    case ENOENT:
        return USB_ERROR_NOT_FOUND;
    case EINVAL:
        return USB_ERROR_INVALID_PARAM;
    default:
        return USB_ERROR_IO;
    }
}

// The error of the usbfs request that just failed; a device gone is noted.
int fs_failed(lu_device *d)
{
    const int e = fs_error(errno);
    if (e == USB_ERROR_NO_DEVICE)
        d->gone = true;
    return e;
}

// Opens the device's usbfs file: false when it cannot be opened (requests
// and transfers then go through libusb).
bool fs_open(usb_device *dev)
{
    lu_device *d = LD(dev);
    if (d->fd >= 0)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", dev->bus, dev->address);
    d->fd = open(path, O_RDWR | O_CLOEXEC);
    return d->fd >= 0;
}

// Takes one finished URB from the kernel, blocking until there is one when
// asked to: false when there was none (or the wait was interrupted).
bool fs_reap(usb_device *dev, bool block)
{
    lu_device *d = LD(dev);
    usbdevfs_urb *urb = nullptr;
    if (ioctl(d->fd, block ? USBDEVFS_REAPURB : USBDEVFS_REAPURBNDELAY, &urb) < 0) {
        if (errno == ENODEV)
            d->gone = true;  // nothing in flight and the device is gone
        return false;
    }
    usb_transfer *tr = static_cast<usb_transfer *>(urb->usercontext);
    lu_transfer *t = LT(tr);
    uint8_t st;
    switch (urb->status) {
    case 0:
        st = USB_TR_COMPLETED;
        break;
    case -ENOENT:
    case -ECONNRESET:
        st = t->timed_out ? USB_TR_TIMED_OUT : USB_TR_CANCELLED;
        break;
    case -EPIPE:
        st = USB_TR_STALLED;
        break;
    case -ENODEV:
    case -ESHUTDOWN:
        d->gone = true;
        st = USB_TR_ERROR;
        break;
    default:
        st = USB_TR_ERROR;
        break;
    }
    if (t->deadline_ms) {
        t->deadline_ms = 0;
        d->timed--;
    }
    usb_tr_complete(tr, st, urb->actual_length > 0 ? static_cast<uint32_t>(urb->actual_length) : 0);
    return true;
}

// Cancels the pending transfers whose time-out has passed; the time until
// the next one's (-1 for none).
int fs_expire(usb_device *dev)
{
    if (LD(dev)->timed == 0)
        return -1;
    const int64_t now = monotonic_ms();
    int64_t next = -1;
    for (uint16_t k = 0; k < dev->transfer_max; k++) {
        usb_transfer *tr = &dev->transfers[k];
        lu_transfer *t = tr->open ? LT(tr) : nullptr;
        if (!t || !t->deadline_ms || !tr->pending || t->timed_out)
            continue;
        if (t->deadline_ms <= now) {
            t->timed_out = true;
            ioctl(LD(dev)->fd, USBDEVFS_DISCARDURB, &t->urb);
        } else if (next < 0 || t->deadline_ms - now < next) {
            next = t->deadline_ms - now;
        }
    }
    return static_cast<int>(next);
}

// Waits at most timeout_ms (-1: no limit) for a transfer to finish, and
// takes it.
void fs_wait(usb_device *dev, int timeout_ms)
{
    lu_device *d = LD(dev);
    const int due = fs_expire(dev);
    if (due < 0 && timeout_ms < 0) {
        fs_reap(dev, true);
        return;
    }
    const int t = due < 0 ? timeout_ms : timeout_ms < 0 || due < timeout_ms ? due : timeout_ms;
    pollfd p = {d->fd, POLLOUT, 0};
    if (poll(&p, 1, t) > 0)
        fs_reap(dev, false);
    fs_expire(dev);
}
#endif

int lu_be_alloc(usb_backend *be)
{
    lu_backend *b = new lu_backend();
    be->priv = b;
    int r = libusb_init(&b->ctx);
    if (r != 0) {
        b->ctx = nullptr;
        return usb_libusb1_map_error(r);
    }
    ssize_t n = libusb_get_device_list(b->ctx, &b->list);
    if (n < 0) {
        b->list = nullptr;
        return usb_libusb1_map_error(static_cast<int>(n));
    }
    for (ssize_t k = 0; k < n; k++) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(b->list[k], &dd) != 0)
            continue;
        usb_device *dev = usb_backend_add_device(be);
        lu_device *d = new lu_device();
        d->dev = b->list[k];
        dev->priv = d;
        dev->bus = libusb_get_bus_number(d->dev);
        dev->address = libusb_get_device_address(d->dev);
        dev->desc.bcdUSB = dd.bcdUSB;
        dev->desc.bDeviceClass = dd.bDeviceClass;
        dev->desc.idVendor = dd.idVendor;
        dev->desc.idProduct = dd.idProduct;
        dev->desc.bcdDevice = dd.bcdDevice;
        dev->desc.bNumConfigurations = dd.bNumConfigurations;
        dev->desc.iManufacturer = dd.iManufacturer;
        dev->desc.iProduct = dd.iProduct;
        dev->desc.iSerialNumber = dd.iSerialNumber;
        const int np = libusb_get_port_numbers(d->dev, dev->ports, sizeof dev->ports);
        dev->nports = np > 0 ? static_cast<uint8_t>(np) : 0;
        if (KELMO_HAVE_SYSFS)
            std::snprintf(dev->controller, sizeof dev->controller, "%s",
                          usb_sysfs_controller_name(SYSFS_ROOT, dev->bus).c_str());
    }
    return 0;
}

void lu_be_free(usb_backend *be)
{
    lu_backend *b = LB(be);
    if (!b)
        return;
    // The list goes before the context its devices belong to. The 1 also drops the reference held
    // on each device.
    if (b->list)
        libusb_free_device_list(b->list, 1);
    if (b->ctx)
        libusb_exit(b->ctx);
    delete b;
    be->priv = nullptr;
}

// The libusb device is not released here, since its reference belongs to the backend's list.
void lu_dev_free(usb_device *dev)
{
    delete LD(dev);
    dev->priv = nullptr;
}

int lu_dev_open(usb_device *dev, uint16_t)
{
    lu_device *d = LD(dev);
    int r = libusb_open(d->dev, &d->h);
    if (r != 0) {
        d->h = nullptr;
        return usb_libusb1_map_error(r);
    }
    d->gone = false;
#if KELMO_HAVE_USBFS
    // Every request goes through the usbfs file from the start: usbfs makes
    // the file a request to an interface went through that interface's
    // holder, so a request through libusb's own file (an LED report sent
    // before the input thread starts) would keep ours from claiming it.
    fs_open(dev);
#endif
    return 0;
}

void lu_dev_close(usb_device *dev)
{
    lu_device *d = LD(dev);
    if (d->fd >= 0) {
        close(d->fd);  // gives back the interfaces it holds
        d->fd = -1;
        d->timed = 0;
        d->claimed.reset();
    }
    for (int k = 0; k < 256; k++)
        if (d->claimed[k])
            libusb_release_interface(d->h, k);
    d->claimed.reset();
    libusb_close(d->h);
    d->h = nullptr;
}

uint8_t lu_dev_get_config_index(usb_device *dev)
{
    lu_device *d = LD(dev);
    libusb_config_descriptor *active;
    if (libusb_get_active_config_descriptor(d->dev, &active) != 0)
        return 0;
    uint8_t value = active->bConfigurationValue;
    libusb_free_config_descriptor(active);
    // The active configuration is known by its value, but callers want its index. With values 1
    // and 3 and 3 active, the result is 1. A descriptor that cannot be read is passed over.
    for (uint8_t k = 0; k < dev->desc.bNumConfigurations; k++) {
        libusb_config_descriptor *c;
        if (libusb_get_config_descriptor(d->dev, k, &c) != 0)
            continue;
        bool same = c->bConfigurationValue == value;
        libusb_free_config_descriptor(c);
        if (same)
            return k;
    }
    return 0;
}

// Alternate setting 0 of an interface (the first one listed when none
// says 0).
const libusb_interface_descriptor *alt0(const libusb_interface *itf)
{
    // Callers must handle null, which means the interface lists no settings at all.
    if (itf->num_altsetting <= 0)
        return nullptr;
    for (int a = 0; a < itf->num_altsetting; a++)
        if (itf->altsetting[a].bAlternateSetting == 0)
            return &itf->altsetting[a];
    return &itf->altsetting[0];
}

usb_config *lu_dev_alloc_config(usb_device *dev, uint8_t index)
{
    libusb_config_descriptor *c;
    if (libusb_get_config_descriptor(LD(dev)->dev, index, &c) != 0)
        return nullptr;
    std::vector<usb_iface_layout> layouts;
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface_descriptor *id = alt0(&c->interface[i]);
        if (!id)
            continue;
        usb_iface_layout s;
        s.bInterfaceNumber = id->bInterfaceNumber;
        s.bAlternateSetting = id->bAlternateSetting;
        s.bInterfaceClass = id->bInterfaceClass;
        s.bInterfaceSubClass = id->bInterfaceSubClass;
        s.bInterfaceProtocol = id->bInterfaceProtocol;
        s.extra = id->extra;
        s.extra_len = id->extra_length > 0 ? static_cast<uint32_t>(id->extra_length) : 0;
        for (int k = 0; k < id->bNumEndpoints; k++) {
            const libusb_endpoint_descriptor &e = id->endpoint[k];
            s.endpoints.push_back({e.bEndpointAddress, e.bmAttributes, e.wMaxPacketSize, e.bInterval});
        }
        layouts.push_back(std::move(s));
    }
    // The extra pointers in layouts lead into c, so packing, which copies those bytes, must come
    // before c is freed.
    usb_config *cfg = usb_config_pack(c->bConfigurationValue, layouts);
    libusb_free_config_descriptor(c);
    return cfg;
}

// While the kernel's HID driver is bound, usbfs refuses requests to the
// interface it has not been given, and it cannot take the interface from
// that driver; the kernel already read the report descriptor when it bound
// the driver, and shows it in sysfs.
int report_descriptor_from_sysfs(usb_device *dev, uint16_t ifnum, uint8_t *buf, uint16_t len)
{
    lu_device *d = LD(dev);
    // ifnum is the request's 16-bit wIndex, while an interface number is a single byte.
    if (ifnum > 255)
        return -1;
    uint8_t ports[8];
    int np = libusb_get_port_numbers(d->dev, ports, sizeof ports);
    int cv = 0;
    // The directory name contains the active configuration value. 0 means the device is not
    // configured, and then there is no interface directory to look in.
    if (libusb_get_configuration(d->h, &cv) != 0 || cv <= 0 || cv > 255)
        return -1;
    std::string dir = usb_sysfs_interface_dir(SYSFS_ROOT, dev->bus, ports, np,
                                              static_cast<uint8_t>(cv), static_cast<uint8_t>(ifnum));
    return usb_sysfs_read_report_descriptor(dir, buf, len);
}

int lu_dev_request_sync(usb_device *dev, const usb_control_setup *s, void *data, uint16_t *actlen,
                        uint32_t timeout_ms)
{
    lu_device *d = LD(dev);
    int r;
#if KELMO_HAVE_USBFS
    if (const int fd = d->fd; fd >= 0) {
        usbdevfs_ctrltransfer ct = {s->bmRequestType, s->bRequest, s->wValue, s->wIndex, s->wLength,
                                    timeout_ms, data};
        int n = ioctl(fd, USBDEVFS_CONTROL, &ct);
        if (n >= 0) {
            *actlen = static_cast<uint16_t>(n);
            return 0;
        }
        r = fs_failed(d);
    } else
#endif
    {
        r = libusb_control_transfer(d->h, s->bmRequestType, s->bRequest, s->wValue, s->wIndex,
                                    static_cast<unsigned char *>(data), s->wLength,
                                    static_cast<unsigned int>(timeout_ms));
        if (r >= 0) {
            *actlen = static_cast<uint16_t>(r);
            return 0;
        }
        if (r == LIBUSB_ERROR_NO_DEVICE)
            d->gone = true;
        r = usb_libusb1_map_error(r);
    }
    if (r != USB_ERROR_NO_DEVICE && KELMO_HAVE_SYSFS && s->bmRequestType == 0x81 && s->bRequest == 0x06 &&
        s->wValue == 0x2200) {
        int n = report_descriptor_from_sysfs(dev, s->wIndex, static_cast<uint8_t *>(data), s->wLength);
        if (n >= 0) {
            *actlen = static_cast<uint16_t>(n);
            return 0;
        }
    }
    return r;
}

// The bInterfaceNumber of the interface at a position of the active
// configuration; -1 when there is none.
int interface_number_at(usb_device *dev, uint8_t pos)
{
    libusb_config_descriptor *c;
    if (libusb_get_active_config_descriptor(LD(dev)->dev, &c) != 0)
        return -1;
    // A position past the end gives null and so -1: with two interfaces, 0 and 1 are the valid
    // positions.
    const libusb_interface_descriptor *id = pos < c->bNumInterfaces ? alt0(&c->interface[pos]) : nullptr;
    // The number is read before c is freed, because id points into it.
    int n = id ? id->bInterfaceNumber : -1;
    libusb_free_config_descriptor(c);
    return n;
}

// Turns libusb's answer round: its 1 (a driver is bound) becomes 0 and its 0 becomes
// USB_ERROR_NOT_FOUND. A position without an interface gives USB_ERROR_NOT_FOUND as well.
int lu_dev_kernel_driver_active(usb_device *dev, uint8_t pos)
{
    int ifnum = interface_number_at(dev, pos);
    if (ifnum < 0)
        return USB_ERROR_NOT_FOUND;
    int r = libusb_kernel_driver_active(LD(dev)->h, ifnum);
    if (r == 1)
        return 0;
    if (r == 0)
        return USB_ERROR_NOT_FOUND;
    return usb_libusb1_map_error(r);
}

// After success the claim in lu_tr_open no longer meets the kernel driver that would make it fail
// as busy.
int lu_dev_detach_kernel_driver(usb_device *dev, uint8_t pos)
{
    int ifnum = interface_number_at(dev, pos);
    if (ifnum < 0)
        return USB_ERROR_NOT_FOUND;
    return usb_libusb1_map_error(libusb_detach_kernel_driver(LD(dev)->h, ifnum));
}

// libusb binds the kernel driver only to an interface nobody holds: the
// daemon's claim (for its transfers, which end with it) goes first.
int lu_dev_attach_kernel_driver(usb_device *dev, uint8_t pos)
{
    if (!KELMO_HAVE_USB_REATTACH)
        return USB_ERROR_NOT_SUPPORTED;
    int ifnum = interface_number_at(dev, pos);
    if (ifnum < 0)
        return USB_ERROR_NOT_FOUND;
    lu_device *d = LD(dev);
#if KELMO_HAVE_USBFS
    // Ours may hold it without a claim of its own: usbfs claims for a
    // request that needs the interface.
    if (d->fd >= 0) {
        unsigned int n = static_cast<unsigned int>(ifnum);
        ioctl(d->fd, USBDEVFS_RELEASEINTERFACE, &n);
        d->claimed[ifnum] = false;
    }
#endif
    if (d->claimed[ifnum]) {
        libusb_release_interface(d->h, ifnum);
        d->claimed[ifnum] = false;
    }
    return usb_libusb1_map_error(libusb_attach_kernel_driver(d->h, ifnum));
}

// The interface of the active configuration that has the endpoint, and
// its position there; false when none has.
bool interface_of_endpoint(usb_device *dev, uint8_t ep, int *ifnum, int *pos)
{
    libusb_config_descriptor *c;
    if (libusb_get_active_config_descriptor(LD(dev)->dev, &c) != 0)
        return false;
    bool found = false;
    // Compares the whole address including the direction bit, so 0x81 and 0x01 are different
    // endpoints. Only alternate setting 0, or what alt0 returns in its place, is searched.
    for (int i = 0; i < c->bNumInterfaces && !found; i++) {
        const libusb_interface_descriptor *id = alt0(&c->interface[i]);
        for (int k = 0; id && k < id->bNumEndpoints && !found; k++) {
            if (id->endpoint[k].bEndpointAddress == ep) {
                *ifnum = id->bInterfaceNumber;
                *pos = i;
                found = true;
            }
        }
    }
    libusb_free_config_descriptor(c);
    return found;
}

// Claims the interface for the device's transfers: through the usbfs file
// where there is one, through libusb otherwise.
int claim(usb_device *dev, int ifnum, int pos)
{
    lu_device *d = LD(dev);
    if (d->claimed[ifnum])
        return 0;
    bool busy;
    int r = 0;
#if KELMO_HAVE_USBFS
    if (d->fd >= 0) {
        unsigned int n = static_cast<unsigned int>(ifnum);
        r = ioctl(d->fd, USBDEVFS_CLAIMINTERFACE, &n) == 0 ? 0 : fs_error(errno);
        busy = r == USB_ERROR_BUSY;
    } else
#endif
    {
        // Linux lets only the holder of an interface use its endpoints.
        r = libusb_claim_interface(d->h, ifnum);
        busy = r == LIBUSB_ERROR_BUSY;
        r = usb_libusb1_map_error(r);
    }
    if (busy) {
        usb_log_interface_held(dev, pos, ifnum, libusb_kernel_driver_active(d->h, ifnum) == 1);
        return USB_ERROR_ACCESS;
    }
    if (r == 0)
        d->claimed[ifnum] = true;
    return r;
}

int lu_tr_open(usb_transfer *tr)
{
    usb_device *dev = tr->dev;
    int ifnum, pos;
    if (!interface_of_endpoint(dev, tr->ep, &ifnum, &pos))
        return USB_ERROR_NOT_FOUND;
    if (int r = claim(dev, ifnum, pos); r != 0)
        return r;
    lu_transfer *t = new lu_transfer();
    if (LD(dev)->fd < 0) {
        t->xfer = libusb_alloc_transfer(0);
        if (!t->xfer) {
            delete t;
            return USB_ERROR_NO_MEM;
        }
    }
    tr->priv = t;
    return 0;
}

void lu_tr_close(usb_transfer *tr)
{
    lu_transfer *t = LT(tr);
    usb_device *dev = tr->dev;
    lu_backend *b = LB(dev->be);
    if (tr->pending) {
        usb_tr_stop(tr);
        // The buffer is written until the transfer finished.
        for (int k = 0; k < 50 && tr->pending; k++) {
#if KELMO_HAVE_USBFS
            if (LD(dev)->fd >= 0) {
                fs_wait(dev, 100);
                continue;
            }
#endif
            timeval tv = {0, 100000};
            libusb_handle_events_timeout_completed(b->ctx, &tv, nullptr);
        }
    }
    if (tr->pending && t->xfer) {
        // Never finished: leave the transfer to libusb rather than free
        // memory it may still write; no thread handles this context's
        // events any more, so nothing runs the real callback after this.
        t->xfer->callback = on_abandoned;
        tr->pending = 0;
    } else if (tr->pending) {
        // The kernel lets go of it when the file is closed, right after;
        // its record is left behind rather than freed under the kernel.
        tr->pending = 0;
        tr->priv = nullptr;
        return;
    } else if (t->xfer) {
        libusb_free_transfer(t->xfer);
    }
    delete t;
    tr->priv = nullptr;
}

int lu_tr_submit(usb_transfer *tr)
{
    lu_device *d = LD(tr->dev);
    lu_transfer *t = LT(tr);
    std::lock_guard<std::mutex> g(d->submit_lock);
    if (tr->dev->interrupted.load(std::memory_order_acquire))
        return USB_ERROR_NO_DEVICE;
#if KELMO_HAVE_USBFS
    if (d->fd >= 0) {
        std::memset(&t->urb, 0, sizeof t->urb);
        t->urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
        t->urb.endpoint = tr->ep;
        t->urb.buffer = tr->buf;
        t->urb.buffer_length = static_cast<int>(tr->len);
        t->urb.usercontext = tr;
        t->timed_out = false;
        t->deadline_ms = 0;
        if (ioctl(d->fd, USBDEVFS_SUBMITURB, &t->urb) != 0)
            return fs_failed(d);
        if (tr->timeout_ms) {
            t->deadline_ms = monotonic_ms() + tr->timeout_ms;
            d->timed++;
        }
        return 0;
    }
#endif
    libusb_fill_interrupt_transfer(t->xfer, d->h, tr->ep, tr->buf, static_cast<int>(tr->len), on_transfer_done,
                                   tr, tr->timeout_ms);
    int r = libusb_submit_transfer(t->xfer);
    if (r == LIBUSB_ERROR_NO_DEVICE)
        d->gone = true;
    return usb_libusb1_map_error(r);
}

int lu_dev_process(usb_device *dev)
{
    lu_device *d = LD(dev);
#if KELMO_HAVE_USBFS
    if (d->fd >= 0) {
        fs_expire(dev);
        while (fs_reap(dev, false)) {
        }
        return d->gone ? 1 : 0;
    }
#endif
    timeval zero = {0, 0};
    int r = libusb_handle_events_timeout_completed(LB(dev->be)->ctx, &zero, nullptr);
    if (r == LIBUSB_ERROR_NO_DEVICE)
        d->gone = true;
    else if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT)
        return usb_libusb1_map_error(r);  // events cannot be handled: give up on the device
    return d->gone ? 1 : 0;
}

void lu_dev_wait_process(usb_device *dev, int timeout_ms)
{
    lu_device *d = LD(dev);
    if (d->gone || !any_pending(dev))
        return;
#if KELMO_HAVE_USBFS
    if (d->fd >= 0) {
        fs_wait(dev, timeout_ms);
        return;
    }
#endif
    // Clear first, then look again: a transfer another thread finished in
    // between is seen here, one it finishes later sets wake, which makes
    // libusb return instead of waiting for an event that may never come.
    __atomic_store_n(&d->wake, 0, __ATOMIC_SEQ_CST);
    if (!any_pending(dev))
        return;
    timeval tv;
    if (timeout_ms < 0) {
        tv.tv_sec = 24 * 3600;
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
    }
    int r = libusb_handle_events_timeout_completed(LB(dev->be)->ctx, &tv, &d->wake);
    if (r == LIBUSB_ERROR_NO_DEVICE)
        d->gone = true;
}

void lu_tr_cancel(usb_transfer *tr)
{
    // Refused when it has finished already: it is reaped all the same.
#if KELMO_HAVE_USBFS
    if (LD(tr->dev)->fd >= 0) {
        ioctl(LD(tr->dev)->fd, USBDEVFS_DISCARDURB, &LT(tr)->urb);
        return;
    }
#endif
    libusb_cancel_transfer(LT(tr)->xfer);
}

void lu_dev_interrupt(usb_device *dev)
{
    lu_device *d = LD(dev);
    std::lock_guard<std::mutex> g(d->submit_lock);
    // A transfer counts as pending from just before its submission: one
    // not submitted yet is refused once this lock is let go.
    for (uint16_t k = 0; k < dev->transfer_max; k++) {
        usb_transfer *tr = &dev->transfers[k];
        if (!tr->pending.load(std::memory_order_acquire))
            continue;
#if KELMO_HAVE_USBFS
        // The blocking reap then returns with the cancelled URB.
        if (d->fd >= 0) {
            ioctl(d->fd, USBDEVFS_DISCARDURB, &LT(tr)->urb);
            continue;
        }
#endif
        // Its cancellation is an event of the context: the owner's event
        // handling returns with it.
        libusb_cancel_transfer(LT(tr)->xfer);
    }
}

int lu_tr_clear_stall(usb_transfer *tr)
{
    lu_device *d = LD(tr->dev);
#if KELMO_HAVE_USBFS
    if (d->fd >= 0) {
        unsigned int ep = tr->ep;
        if (ioctl(d->fd, USBDEVFS_CLEAR_HALT, &ep) == 0)
            return 0;
    }
#endif
    int r = libusb_clear_halt(d->h, tr->ep);
    if (r == LIBUSB_ERROR_NO_DEVICE)
        d->gone = true;
    return usb_libusb1_map_error(r);
}

}  // namespace

const usb_backend_ops usb_libusb1_ops = {
    "libusb-1.0",
    lu_be_alloc,
    lu_be_free,
    lu_dev_free,
    lu_dev_open,
    lu_dev_close,
    lu_dev_get_config_index,
    lu_dev_alloc_config,
    lu_dev_request_sync,
    lu_dev_kernel_driver_active,
    lu_dev_detach_kernel_driver,
    lu_tr_open,
    lu_tr_close,
    lu_tr_submit,
    lu_dev_process,
    lu_dev_wait_process,
    lu_tr_clear_stall,
    lu_dev_attach_kernel_driver,
    lu_tr_cancel,
    lu_dev_interrupt,
};
