// The public USB operations: checks, transfer slots and the transfer
// state machine, the same for every backend, with the device work
// dispatched through the backend's operations table.
#include <syslog.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/usb.h"
#include "platform/usb_backend.h"

namespace {

// Holds the part of USB access that does not depend on the backend: it checks arguments, keeps the
// device and transfer records, and passes device work on through the table in usb_backend.
// usb_be_alloc_default picks that table and lets the backend fill the device list. A device must
// be opened before its slots exist, and a slot opened before it can start. A started slot stays
// pending until usb_tr_complete, and pending decides whether it may be set up or started again.
std::mutex choice_lock;
const usb_backend_ops *chosen_ops;  // guarded by choice_lock

// Made once per process: a scenario in the environment means the
// simulated bus, anything else the real one, exactly as if the simulated
// backend were not there.
const usb_backend_ops *backend_ops()
{
    std::lock_guard<std::mutex> g(choice_lock);
    if (!chosen_ops) {
        const char *scn = std::getenv("KELMO_SCENARIO");
        // A variable that is set but empty counts as unset and selects libusb.
        chosen_ops = scn && *scn ? &usb_sim_ops : &usb_libusb1_ops;
    }
    return chosen_ops;
}

void close_device(usb_device *dev)
{
    const usb_backend_ops *ops = dev->be->ops;
    for (uint16_t k = 0; k < dev->transfer_max; k++) {
        usb_transfer *tr = &dev->transfers[k];
        if (tr->open) {
            ops->tr_close(tr);
            tr->open = false;
            tr->pending = 0;
        }
    }
    dev->pending_count = 0;
    ops->dev_close(dev);
    delete[] dev->transfers;
    dev->transfers = nullptr;
    dev->transfer_max = 0;
    dev->open = false;
}

}  // namespace

// Backends that already exist keep their table, since be->ops is copied from the choice at
// allocation.
void usb_set_backend_ops(const usb_backend_ops *ops)
{
    std::lock_guard<std::mutex> g(choice_lock);
    chosen_ops = ops;
}

// be->tail points at the pointer that receives the next record: be->devices while the list is
// empty, the last record's next after that. Appending needs no walk and keeps the backend's order.
usb_device *usb_backend_add_device(usb_backend *be)
{
    usb_device *dev = new usb_device();
    dev->be = be;
    *be->tail = dev;
    be->tail = &dev->next;
    return dev;
}

void usb_tr_complete(usb_transfer *tr, uint8_t status, uint32_t actual_length)
{
    tr->status = status;
    tr->actual_length = actual_length > tr->len ? tr->len : actual_length;
    tr->pending.store(0, std::memory_order_release);
    tr->dev->pending_count.fetch_sub(1, std::memory_order_acq_rel);
}

void usb_log_interface_held(usb_device *dev, int pos, int ifnum, bool by_kernel_driver)
{
    if (by_kernel_driver)
        syslog(LOG_ERR,
               "ugen%u.%u[%d] interface %d is held by a kernel driver, so it cannot be read; "
               "run kelmo with -u to detach that driver",
               dev->bus, dev->address, pos, ifnum);
    else
        syslog(LOG_ERR, "ugen%u.%u[%d] interface %d is claimed by another program", dev->bus, dev->address,
               pos, ifnum);
}

// The first pass adds up the sizes and the second fills the block, both with the same limits. A
// limit changed in only one of them could make the copies run past the end.
usb_config *usb_config_pack(uint8_t bConfigurationValue, const std::vector<usb_iface_layout> &ifaces)
{
    size_t n = ifaces.size() > 255 ? 255 : ifaces.size();
    size_t n_ep = 0, n_extra = 0;
    for (size_t i = 0; i < n; i++) {
        n_ep += ifaces[i].endpoints.size() > 255 ? 255 : ifaces[i].endpoints.size();
        n_extra += ifaces[i].extra_len > 65535 ? 65535 : ifaces[i].extra_len;
    }
    // One block: the record, the interface array, every endpoint array,
    // then every run of extra bytes, so that one free releases it all.
    size_t off_if = sizeof(usb_config);
    // The parts go from the strictest alignment to the loosest, so no padding is needed between
    // them.
    size_t off_ep = off_if + n * sizeof(usb_interface_desc);
    size_t off_x = off_ep + n_ep * sizeof(usb_endpoint_desc);
    uint8_t *block = static_cast<uint8_t *>(std::calloc(1, off_x + n_extra));
    if (!block)
        return nullptr;
    usb_config *cfg = reinterpret_cast<usb_config *>(block);
    usb_interface_desc *id = reinterpret_cast<usb_interface_desc *>(block + off_if);
    usb_endpoint_desc *ep = reinterpret_cast<usb_endpoint_desc *>(block + off_ep);
    uint8_t *x = block + off_x;
    cfg->bConfigurationValue = bConfigurationValue;
    cfg->num_interface = static_cast<uint8_t>(n);
    cfg->interfaces = n ? id : nullptr;
    for (size_t i = 0; i < n; i++) {
        const usb_iface_layout &s = ifaces[i];
        id[i].bInterfaceNumber = s.bInterfaceNumber;
        id[i].bAlternateSetting = s.bAlternateSetting;
        id[i].bInterfaceClass = s.bInterfaceClass;
        id[i].bInterfaceSubClass = s.bInterfaceSubClass;
        id[i].bInterfaceProtocol = s.bInterfaceProtocol;
        uint32_t xl = s.extra_len > 65535 ? 65535 : s.extra_len;
        if (xl && s.extra) {
            std::memcpy(x, s.extra, xl);
            id[i].extra = x;
            id[i].extra_len = static_cast<uint16_t>(xl);
            x += xl;
        }
        size_t ne = s.endpoints.size() > 255 ? 255 : s.endpoints.size();
        id[i].num_endpoints = static_cast<uint8_t>(ne);
        // ep runs on through the one shared array: after an interface with 2 endpoints, the next
        // one starts at element 2.
        id[i].endpoints = ne ? ep : nullptr;
        for (size_t k = 0; k < ne; k++)
            *ep++ = s.endpoints[k];
    }
    return cfg;
}

usb_backend *usb_be_alloc_default(void)
{
    const usb_backend_ops *ops = backend_ops();
    usb_backend *be = new usb_backend();
    be->ops = ops;
    be->tail = &be->devices;
    // be_alloc may fail after adding some devices, so their records are released before the
    // backend state. None is open yet, so dev_close is not needed.
    if (ops->be_alloc(be) != 0) {
        while (usb_device *dev = be->devices) {
            be->devices = dev->next;
            ops->dev_free(dev);
            delete dev;
        }
        ops->be_free(be);
        delete be;
        return nullptr;
    }
    return be;
}

usb_device *usb_be_device_foreach(usb_backend *be, usb_device *prev)
{
    assert(be);
    return prev ? prev->next : be->devices;
}

// Each record leaves the list before it is deleted, and an open device is closed first because
// dev_free expects a closed one. Null is ignored.
void usb_be_free(usb_backend *be)
{
    if (!be)
        return;
    while (usb_device *dev = be->devices) {
        be->devices = dev->next;
        if (dev->open)
            close_device(dev);
        be->ops->dev_free(dev);
        delete dev;
    }
    be->ops->be_free(be);
    delete be;
}

uint8_t usb_dev_get_bus_number(usb_device *dev)
{
    assert(dev);
    return dev->bus;
}

uint8_t usb_dev_get_address(usb_device *dev)
{
    assert(dev);
    return dev->address;
}

// The backend opens the device before the slots are made, so a failure leaves the record closed
// with nothing to undo.
int usb_dev_open(usb_device *dev, uint16_t transfer_max)
{
    assert(dev);
    if (dev->open)
        return USB_ERROR_BUSY;
    int r = dev->be->ops->dev_open(dev, transfer_max);
    if (r != 0)
        return r;
    // The parentheses zero the slots, so they start closed and not pending.
    dev->transfers = new usb_transfer[transfer_max]();
    for (uint16_t k = 0; k < transfer_max; k++) {
        dev->transfers[k].dev = dev;
        dev->transfers[k].index = k;
    }
    dev->transfer_max = transfer_max;
    dev->open = true;
    return 0;
}

uint8_t usb_dev_get_config_index(usb_device *dev)
{
    assert(dev);
    return dev->be->ops->dev_get_config_index(dev);
}

usb_config *usb_dev_alloc_config(usb_device *dev, uint8_t config_index)
{
    assert(dev);
    return dev->be->ops->dev_alloc_config(dev, config_index);
}

void usb_config_free(usb_config *cfg)
{
    std::free(cfg);
}

const usb_device_desc *usb_dev_get_device_desc(usb_device *dev)
{
    assert(dev);
    return &dev->desc;
}

uint8_t usb_me_get_1(const uint8_t *buf, uint16_t len, uint16_t offset)
{
    return buf && offset < len ? buf[offset] : 0;
}

// At offset 0xFFFF, offset + 1 would wrap to 0 and fetch the first byte, so the high byte is taken
// as 0 there. Bytes 34 12 give 0x1234.
uint16_t usb_me_get_2(const uint8_t *buf, uint16_t len, uint16_t offset)
{
    // Each byte on its own: a value straddling the end keeps its low byte.
    uint16_t hi = offset == 0xFFFF ? 0 : usb_me_get_1(buf, len, offset + 1);
    return static_cast<uint16_t>(usb_me_get_1(buf, len, offset) | hi << 8);
}

int usb_dev_request_sync(usb_device *dev, const usb_control_setup *setup, void *data,
                         uint16_t *actlen, uint32_t timeout_ms, uint16_t flags)
{
    (void)flags;  // no flag changes what a control request does here
    assert(dev && setup);
    if (actlen)
        *actlen = 0;
    if (!dev->open || (setup->wLength && !data))
        return USB_ERROR_INVALID_PARAM;
    // A local count gives the backend a place to write even when the caller passed no actlen. The
    // caller's count is cut to wLength and is 0 on error.
    uint16_t moved = 0;
    int r = dev->be->ops->dev_request_sync(dev, setup, data, &moved, timeout_ms);
    if (actlen)
        *actlen = r == 0 ? (moved > setup->wLength ? setup->wLength : moved) : 0;
    return r;
}

int usb_dev_kernel_driver_active(usb_device *dev, uint8_t iface)
{
    assert(dev);
    if (!dev->open)
        return USB_ERROR_INVALID_PARAM;
    return dev->be->ops->dev_kernel_driver_active(dev, iface);
}

int usb_dev_detach_kernel_driver(usb_device *dev, uint8_t iface)
{
    assert(dev);
    if (!dev->open)
        return USB_ERROR_INVALID_PARAM;
    return dev->be->ops->dev_detach_kernel_driver(dev, iface);
}

int usb_dev_attach_kernel_driver(usb_device *dev, uint8_t iface)
{
    assert(dev);
    if (!dev->open)
        return USB_ERROR_INVALID_PARAM;
    if (!dev->be->ops->dev_attach_kernel_driver)
        return USB_ERROR_NOT_SUPPORTED;
    return dev->be->ops->dev_attach_kernel_driver(dev, iface);
}

usb_transfer *usb_tr_get_pointer(usb_device *dev, uint16_t index)
{
    assert(dev);
    if (!dev->open || index >= dev->transfer_max)
        return nullptr;
    return &dev->transfers[index];
}

int usb_tr_open(usb_transfer *tr, uint32_t max_buf_size, uint32_t max_frame_count, uint8_t ep)
{
    assert(tr);
    if (tr->open)
        return USB_ERROR_BUSY;
    if (max_buf_size == 0 || max_frame_count == 0)
        return USB_ERROR_INVALID_PARAM;
    // The slot is filled before tr_open because the backend reads the endpoint from it. open is
    // set only on success, so a failed open can be tried again.
    tr->ep = ep;
    tr->max_buf_size = max_buf_size;
    tr->max_frame_count = max_frame_count;
    tr->buf = nullptr;
    tr->len = 0;
    tr->timeout_ms = 0;
    tr->status = USB_TR_COMPLETED;
    tr->actual_length = 0;
    int r = tr->dev->be->ops->tr_open(tr);
    if (r != 0)
        // BUSY means "already open" to the caller; a backend failure must
        // not look like that.
        return r == USB_ERROR_BUSY ? USB_ERROR_OTHER : r;
    tr->open = true;
    return 0;
}

int usb_tr_pending(usb_transfer *tr)
{
    assert(tr);
    return tr->pending.load(std::memory_order_acquire);
}

// On a pending slot the call changes nothing. Otherwise len is limited by usb_tr_open: 64 asked of
// a slot opened for 8 becomes 8.
void usb_tr_setup_intr(usb_transfer *tr, void *buf, uint32_t len, uint32_t timeout_ms)
{
    assert(tr);
    if (tr->pending.load(std::memory_order_acquire))
        return;  // the backend still writes into the old buffer
    tr->buf = static_cast<uint8_t *>(buf);
    tr->len = len > tr->max_buf_size ? tr->max_buf_size : len;
    tr->timeout_ms = timeout_ms;
}

void usb_tr_start(usb_transfer *tr)
{
    assert(tr);
    if (tr->pending.load(std::memory_order_acquire))
        return;
    tr->actual_length = 0;
    if (!tr->open || (!tr->buf && tr->len)) {
        tr->status = USB_TR_ERROR;
        return;
    }
    tr->status = USB_TR_START;
    tr->dev->pending_count.fetch_add(1, std::memory_order_acq_rel);
    tr->pending.store(1, std::memory_order_release);
    if (tr->dev->be->ops->tr_submit(tr) != 0)
        usb_tr_complete(tr, USB_TR_ERROR, 0);
}

void usb_tr_stop(usb_transfer *tr)
{
    assert(tr);
    if (tr->open && tr->pending.load(std::memory_order_acquire))
        tr->dev->be->ops->tr_cancel(tr);
}

uint8_t usb_tr_get_status(usb_transfer *tr)
{
    assert(tr);
    return tr->status;
}

uint32_t usb_tr_get_actual_length(usb_transfer *tr)
{
    assert(tr);
    return tr->actual_length;
}

int usb_tr_clear_stall_sync(usb_transfer *tr)
{
    assert(tr);
    if (!tr->open || tr->pending.load(std::memory_order_acquire))
        return USB_ERROR_INVALID_PARAM;
    return tr->dev->be->ops->tr_clear_stall(tr);
}

int usb_dev_process(usb_device *dev)
{
    assert(dev);
    if (!dev->open)
        return USB_ERROR_INVALID_PARAM;
    const int r = dev->be->ops->dev_process(dev);
    return r == 0 && dev->interrupted.load(std::memory_order_acquire) ? 1 : r;
}

void usb_dev_wait_process(usb_device *dev, int timeout_ms)
{
    assert(dev);
    if (dev->open)
        dev->be->ops->dev_wait_process(dev, timeout_ms);
}

void usb_dev_interrupt(usb_device *dev)
{
    assert(dev);
    if (!dev->open || dev->interrupted.exchange(true, std::memory_order_seq_cst))
        return;
    dev->be->ops->dev_interrupt(dev);
}

const char *usb_dev_get_controller_name(usb_device *dev)
{
    assert(dev != nullptr);
    return dev->controller;
}

// Copies from the root hub end, so a short buffer loses the ports nearest the device: path 1, 4, 2
// with bufsize 2 gives 1, 4 and returns 2.
int usb_dev_get_port_path(usb_device *dev, uint8_t *buf, uint8_t bufsize)
{
    assert(dev);
    const uint8_t n = dev->nports < bufsize ? dev->nports : bufsize;
    if (n)
        std::memcpy(buf, dev->ports, n);
    return n;
}

namespace {

constexpr uint32_t STRING_TIMEOUT_MS = 1000;
constexpr uint8_t USB_DT_STRING = 0x03;

// One string descriptor: its length, or an error code.
int get_string_descriptor(usb_device *dev, uint8_t index, uint16_t langid, uint8_t *buf)
{
    // A standard GET_DESCRIPTOR request: wValue has the type in its high byte and the index in its
    // low byte, so string 2 is 0x0302. The caller's buffer must hold 255 bytes.
    const usb_control_setup setup = {0x80, 0x06, static_cast<uint16_t>(USB_DT_STRING << 8 | index), langid, 255};
    uint16_t got = 0;
    int r = usb_dev_request_sync(dev, &setup, buf, &got, STRING_TIMEOUT_MS, 0);
    if (r != 0)
        return r;
    // bLength may claim more than came; an odd byte is half a character.
    if (got < 2 || buf[1] != USB_DT_STRING)
        return USB_ERROR_IO;
    // The smaller length, rounded down to even: bLength 10 with 7 bytes received gives 6, the
    // header and two characters.
    return (buf[0] < got ? buf[0] : got) & ~1;
}

// Appends code point c as UTF-8 when it fits (with the terminating NUL).
// A name goes into traces and device names: control characters do not.
void put_utf8(char *out, size_t size, size_t *n, uint32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        c = '?';
    // The branches write the leading bytes and the shared line after them the last: 0xE9 becomes
    // C3 A9.
    uint8_t u[4];
    size_t k = 0;
    if (c < 0x80) {
        u[k++] = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
        u[k++] = static_cast<uint8_t>(0xC0 | c >> 6);
    } else if (c < 0x10000) {
        u[k++] = static_cast<uint8_t>(0xE0 | c >> 12);
        u[k++] = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    } else {
        u[k++] = static_cast<uint8_t>(0xF0 | c >> 18);
        u[k++] = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
        u[k++] = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    }
    if (c >= 0x80)
        u[k++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    // One byte stays reserved for the NUL. With *n at size - 1 every later call fails this test
    // too, while the NUL after the last whole character still ends the text.
    if (*n + k >= size) {
        *n = size - 1;  // cut here: nothing after a character that did not fit
        return;
    }
    std::memcpy(out + *n, u, k);
    *n += k;
    out[*n] = '\0';
}

}  // namespace

int usb_dev_req_string_simple_sync(usb_device *dev, uint16_t index, void *ptr, uint16_t len)
{
    assert(dev);
    char *out = static_cast<char *>(ptr);
    if (!out || len == 0)
        return USB_ERROR_INVALID_PARAM;
    // Written before the index check and the requests, so the error returns below leave an empty
    // string.
    out[0] = '\0';
    if (index == 0 || index > 255)
        return USB_ERROR_INVALID_PARAM;
    uint8_t buf[255];
    // Devices that do not list their languages mostly speak US English.
    uint16_t langid = 0x0409;
    // String 0 is the language list. Four bytes are the header and one language, low byte first:
    // 09 04 is 0x0409. Error codes are negative and so keep the default.
    if (get_string_descriptor(dev, 0, 0, buf) >= 4)
        langid = static_cast<uint16_t>(buf[2] | buf[3] << 8);
    int n = get_string_descriptor(dev, static_cast<uint8_t>(index), langid, buf);
    if (n < 0)
        return n;
    size_t w = 0;
    // Starts after the two header bytes and reads UTF-16 units. A surrogate pair is joined, so
    // D83D DE00 becomes 0x1F600, and k then skips the second half.
    for (int k = 2; k + 1 < n; k += 2) {
        uint32_t c = static_cast<uint32_t>(buf[k] | buf[k + 1] << 8);
        if (c >= 0xD800 && c < 0xDC00 && k + 3 < n) {
            const uint32_t lo = static_cast<uint32_t>(buf[k + 2] | buf[k + 3] << 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                k += 2;
            }
        }
        if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;  // half of a pair
        put_utf8(out, len, &w, c);
    }
    return 0;
}
