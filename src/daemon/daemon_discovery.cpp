// Device discovery: from the device operand to one record per usable HID
// interface, then a handle, a parser and drivers for each.
#include <err.h>
#include <libgen.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/daemon.h"
#include "hid/rdesc_dump.h"
#include "hid/trace.h"
#include "platform/platform_caps.h"

enum {
    USB_CLASS_HID = 3,
    HID_DT_HID = 0x21,
    HID_DT_REPORT = 0x22,
    DEV_TRANSFER_SLOTS = 32,
};

// A decimal number of 0 to 255 at *p: at most three digits, exactly
// `width` when it is not 0, else without leading zeros.
static bool parse_byte(const char **p, int width, unsigned *v)
{
    const char *s = *p;
    int n = 0;
    unsigned x = 0;
    while (n < 3 && s[n] >= '0' && s[n] <= '9')
        x = x * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || (s[n] >= '0' && s[n] <= '9') || x > 255)
        return false;
    if (width ? n != width : n > 1 && s[0] == '0')
        return false;
    *v = x;
    *p = s + n;
    return true;
}

// "ugenB.A" and nothing after it.
static bool parse_ugen(const char *name, unsigned *bus, unsigned *addr)
{
    if (strncmp(name, "ugen", 4) != 0)
        return false;
    name += 4;
    if (!parse_byte(&name, 0, bus) || *name++ != '.' || !parse_byte(&name, 0, addr))
        return false;
    return *name == '\0';
}

bool daemon_parse_device(const char *operand, unsigned *bus, unsigned *addr)
{
    static const char ugen[] = "/dev/", linux_bus[] = "/dev/bus/usb/";
    if (strncmp(operand, linux_bus, sizeof linux_bus - 1) == 0) {
        const char *p = operand + sizeof linux_bus - 1;
        return parse_byte(&p, 3, bus) && *p++ == '/' && parse_byte(&p, 3, addr) && *p == '\0';
    }
    return strncmp(operand, ugen, sizeof ugen - 1) == 0 && parse_ugen(operand + sizeof ugen - 1, bus, addr);
}

usb_device *discovery_find_device(usb_backend *be, unsigned bus, unsigned addr)
{
    for (usb_device *d = usb_be_device_foreach(be, nullptr); d; d = usb_be_device_foreach(be, d)) {
        if (usb_dev_get_bus_number(d) == (uint8_t)bus && usb_dev_get_address(d) == (uint8_t)addr)
            return d;
    }
    return nullptr;
}

// The offset of the HID descriptor in the interface's class descriptors;
// -1 when there is none. The search steps over other class descriptors by
// their length bytes; a length of 0 would never move on, so it ends the
// search as if nothing were found.
static int hid_descriptor_offset(const usb_interface_desc *id)
{
    const uint8_t *x = id->extra;
    uint16_t len = id->extra_len;

    if (len < 3)
        return -1;
    uint16_t off = 0;
    int remain = len;
    while (usb_me_get_1(x, len, off + 1) != HID_DT_HID) {
        uint8_t blen = usb_me_get_1(x, len, off);
        if (blen == 0)
            return -1;
        remain -= blen;
        off += blen;
        if (remain <= 2)
            return -1;
    }
    return off;
}

int hid_report_descriptor_size(const usb_interface_desc *id)
{
    const int off = hid_descriptor_offset(id);
    if (off < 0)
        return -1;
    const uint8_t *x = id->extra;
    uint16_t len = id->extra_len;
    uint8_t ndesc = usb_me_get_1(x, len, off + 5);
    for (unsigned k = 0; k < ndesc; k++) {
        uint16_t entry = off + 6 + 3 * k;
        if (usb_me_get_1(x, len, entry) == HID_DT_REPORT)
            return usb_me_get_2(x, len, entry + 1);
    }
    return -1;
}

// A string of the device into buf, empty when the device has none.
static void device_string(usb_device *dev, uint8_t index, char *buf, uint16_t size)
{
    buf[0] = '\0';
    if (index)
        usb_dev_req_string_simple_sync(dev, index, buf, size);
}

// The device as the kernel's USB HID driver shows it (input_identity.h):
// what is the same for each of its interfaces. phys gets
// "usb-<host controller>-<ports>" ("usb-<bus>-<ports>" when the controller
// is not known), or stays empty when the port path is not known.
static void device_identity(usb_device *dev, input_identity *ident, char *phys, size_t size)
{
    const usb_device_desc *dd = usb_dev_get_device_desc(dev);
    ident->bustype = INPUT_BUS_USB;
    ident->vendor = dd->idVendor;
    ident->product = dd->idProduct;
    char manufacturer[INPUT_IDENTITY_NAME_MAX], product[INPUT_IDENTITY_NAME_MAX];
    device_string(dev, dd->iManufacturer, manufacturer, sizeof manufacturer);
    device_string(dev, dd->iProduct, product, sizeof product);
    input_identity_hid_name(ident->name, sizeof ident->name, manufacturer, product, dd->idVendor, dd->idProduct);
    device_string(dev, dd->iSerialNumber, ident->uniq, sizeof ident->uniq);
    uint8_t ports[USB_PORT_PATH_MAX];
    const int np = usb_dev_get_port_path(dev, ports, sizeof ports);
    phys[0] = '\0';
    if (np <= 0)
        return;
    const char *hc = usb_dev_get_controller_name(dev);
    if (hc[0])
        snprintf(phys, size, "usb-%s-%u", hc, ports[0]);
    else
        snprintf(phys, size, "usb-%u-%u", usb_dev_get_bus_number(dev), ports[0]);
    for (int k = 1; k < np; k++) {
        const size_t n = strlen(phys);
        snprintf(phys + n, size - n, ".%u", ports[k]);
    }
}

static void scan_interface(const char *name, usb_device *dev, const usb_interface_desc *id, int ndx,
                           const input_identity *ident, const char *phys)
{
    if (id->bInterfaceClass != USB_CLASS_HID)
        return;
    if (verbose > 0)
        trace(name, ndx, "HID interface\n");
    int size = hid_report_descriptor_size(id);
    if (size < 0)
        return;
    if (verbose > 0)
        trace(name, ndx, "Report descriptor size = %d\n", size);

    // A descriptor larger than what the daemon keeps is fetched up to that
    // size and parsed as far as it goes.
    static uint8_t buf[HID_RDESC_MAX];
    usb_control_setup setup = {0x81, 0x06, 0x2200, (uint16_t)ndx,
                               (uint16_t)(size > HID_RDESC_MAX ? HID_RDESC_MAX : size)};
    uint16_t actlen = 0;
    if (usb_dev_request_sync(dev, &setup, buf, &actlen, CONTROL_TIMEOUT_MS, 0) != 0) {
        syslog(LOG_ERR, "%s[%d]=> libusb20_dev_request_sync failed", name, ndx);
        return;
    }
    if (actlen > setup.wLength)
        actlen = setup.wLength;
    if (dump_rdesc) {
        trace(name, ndx, "Report descriptor dump:\n");
        hid_dump_report_descriptor(buf, actlen);
    }

    hid_interface *hi = static_cast<hid_interface *>(calloc(1, sizeof *hi));
    if (!hi) {
        syslog(LOG_ERR, "calloc failed: %m");
        plain_exit(1);
    }
    const usb_device_desc *dd = usb_dev_get_device_desc(dev);
    hi->name = name;
    hi->run_prefix = daemon_run_prefix();
    hi->pdev = dev;
    hi->ndx = ndx;
    memcpy(hi->rdesc, buf, actlen);
    hi->rsz = actlen;
    hi->vendor = dd ? dd->idVendor : 0;
    hi->product = dd ? dd->idProduct : 0;
    hi->ident = *ident;
    if (phys[0])
        snprintf(hi->ident.phys, sizeof hi->ident.phys, "%s/input%u", phys, id->bInterfaceNumber);
    hi->ident.version = usb_me_get_2(id->extra, id->extra_len, (uint16_t)(hid_descriptor_offset(id) + 2));
    hi->ident.applications = hid_count_applications(hi->rdesc, hi->rsz);

    for (unsigned k = 0; k < id->num_endpoints; k++) {
        const usb_endpoint_desc *ep = &id->endpoints[k];
        if ((ep->bmAttributes & 3) == 3 && (ep->bEndpointAddress & 0x80)) {
            hi->ep = ep->bEndpointAddress;
            hi->pkt_sz = ep->wMaxPacketSize;
            if (verbose > 0) {
                trace(name, ndx, "Find IN interrupt ep: %#x", hi->ep);
                printf(" packet_size=%#x\n", hi->pkt_sz);
            }
            break;
        }
    }
    if (!hi->ep) {
        trace(name, ndx, "does not have IN interrupt ep\n");
        free(hi);
        return;
    }
    daemon_add_interface(hi);
}

char *daemon_device_name(const char *operand)
{
    // Linux names the node of bus B, address A /dev/bus/usb/BBB/AAA.
    unsigned bus, addr;
    if (strncmp(operand, "/dev/bus/", 9) == 0 && daemon_parse_device(operand, &bus, &addr)) {
        char *name = nullptr;
        return asprintf(&name, "ugen%u.%u", bus, addr) < 0 ? nullptr : name;
    }
    char *copy = strdup(operand);
    char *name = copy ? strdup(basename(copy)) : nullptr;
    free(copy);
    return name;
}

void discovery_first_pass(const char *operand)
{
    // The records share one copy of the base name for the life of the process.
    char *name = daemon_device_name(operand);
    if (!name) {
        syslog(LOG_ERR, "calloc failed: %m");
        plain_exit(1);
    }
    unsigned bus, addr;

    if (!daemon_parse_device(operand, &bus, &addr)) {
        syslog(LOG_ERR, "%s not found", name);
        orderly_exit(1);
    }
    usb_backend *be = usb_be_alloc_default();
    if (!be) {
        syslog(LOG_ERR, "can not alloc backend");
        orderly_exit(1);
    }
    usb_device *dev = discovery_find_device(be, bus, addr);
    if (!dev) {
        syslog(LOG_ERR, "%s not found", name);
        usb_be_free(be);
        orderly_exit(1);
    }
    if (int rc = usb_dev_open(dev, DEV_TRANSFER_SLOTS); rc != 0) {
        syslog(LOG_ERR, "libusb20_dev_open %s failed", name);
        // The common cases on a first try: permissions and a device in use,
        // with what to look at.
        char node[64];
        if (KELMO_HAVE_SYSFS)
            snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, addr);
        else
            snprintf(node, sizeof node, "/dev/%s", name);
        if (rc == USB_ERROR_ACCESS) {
            syslog(LOG_ERR, "%s: %s", name, strerror(EACCES));
            syslog(LOG_ERR, "%s: kelmo needs read and write access to %s: run it as root, or give its user the "
                            "node (%s)",
                   name, node, KELMO_HAVE_SYSFS ? "the udev rule 90-kelmo.rules" : "devfs.rules");
        } else if (rc == USB_ERROR_BUSY) {
            syslog(LOG_ERR, "%s: %s", name, strerror(EBUSY));
            syslog(LOG_ERR, "%s: another program holds %s", name, node);
        } else if (rc == USB_ERROR_NO_DEVICE) {
            syslog(LOG_ERR, "%s: %s", name, strerror(ENODEV));
        }
        usb_be_free(be);
        orderly_exit(1);
    }
    usb_config *cfg = usb_dev_alloc_config(dev, usb_dev_get_config_index(dev));
    if (!cfg) {
        syslog(LOG_ERR, "Can not alloc config for %s", name);
        usb_be_free(be);
        orderly_exit(1);
    }
    input_identity ident = {};
    char phys[INPUT_IDENTITY_PHYS_MAX];
    device_identity(dev, &ident, phys, sizeof phys);
    for (int i = 0; i < cfg->num_interface; i++)
        scan_interface(name, dev, &cfg->interfaces[i], i, &ident, phys);
    usb_config_free(cfg);
    usb_be_free(be);
    if (!hid_interface_list.head)
        free(name);
}

void discovery_second_pass(void)
{
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        unsigned bus, addr;

        hi->pdev = nullptr;
        if (!parse_ugen(hi->name, &bus, &addr)) {
            syslog(LOG_ERR, "%s not found", hi->name);
            orderly_exit(0);
        }
        usb_backend *be = usb_be_alloc_default();
        if (!be) {
            syslog(LOG_ERR, "can not alloc backend");
            orderly_exit(0);
        }
        usb_device *dev = discovery_find_device(be, bus, addr);
        if (!dev) {
            syslog(LOG_ERR, "%s not found", hi->name);
            orderly_exit(0);
        }
        if (usb_dev_open(dev, INPUT_TRANSFER_BANK * INPUT_TRANSFERS) != 0) {
            syslog(LOG_ERR, "%s: libusb20_dev_open failed", hi->name);
            orderly_exit(0);
        }
        hi->be = be;
        hi->pdev = dev;
        // A descriptor the parser gives up on ends this interface only; the
        // others are served, and with none left the daemon ends as when
        // nothing attached. The way out sees the parser with its attached
        // collections, or no parser.
        daemon_lock_collections();
        hi->hp = hid_parser_init(hi->rdesc, hi->rsz, hi);
        if (!hi->hp) {
            daemon_unlock_collections();
            syslog(LOG_ERR, "%s: hid_parser alloc failed", hi->name);
            syslog(LOG_ERR, "%s[%d] interface not served", hi->name, hi->ndx);
            continue;
        }
        hid_parser_set_write_callback(hi->hp, hid_set_report);
        if (verbose > 0)
            trace_interface_config(hi);
        hid_parser_attach_drivers(hi->hp);
        if (verbose > 0)
            trace_collections(hi);
        // An interface whose kernel driver was detached for a collection
        // that then could not be attached (uinput missing, say) would be
        // left with no driver at all while kelmo serves the others.
        if (hi->hp->hp_attached <= 0) {
            daemon_lock_exit();
            give_back_kernel_driver(hi, "no collection attached: ");
            daemon_unlock_exit();
        }
        daemon_unlock_collections();
    }
    // Otherwise the daemon would end here without a word.
    daemon_lock_collections();
    bool any = false;
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next)
        any = any || (hi->hp && hi->hp->hp_attached > 0);
    const bool failed = daemon_requested_driver_failed();
    daemon_unlock_collections();
    if (any || !hid_interface_list.head)
        return;
    syslog(LOG_WARNING, "no driver attached to any collection of %s", hid_interface_list.head->name);
    if (failed)
        syslog(LOG_ERR, "the drivers asked for could not attach (the lines before say why); "
                        "-n shows what kelmo would do with the device");
    else
        syslog(LOG_WARNING, "drivers are switched on with -k, -m, -o, -h or in the configuration file; "
                            "-v shows what each collection is");
}
