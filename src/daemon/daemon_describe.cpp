// What kelmo makes of a device, said at -v while it serves it and by -n
// without serving it: the ids, the configuration section that applies,
// the kernel driver, and the driver of every collection.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "daemon/config_parser.h"
#include "daemon/daemon.h"
#include "daemon/hidaction.h"
#include "drivers/config.h"
#include "drivers/hid_drivers.h"
#include "hid/trace.h"
#include "hid/usage_names.h"

// "section 0x1209:0x0001 (FILE:LINE)" or what decides without one.
static void section_text(const hid_interface *hi, char *buf, size_t size)
{
    const device_config *dc = config_find_device(hi->vendor, hi->product, hi->ndx);
    if (!dc) {
        snprintf(buf, size, "no section of %s for it: the default section and the options decide", config_file);
        return;
    }
    char ifpart[16] = "";
    if (dc->interface >= 0)
        snprintf(ifpart, sizeof ifpart, ":%d", dc->interface);
    snprintf(buf, size, "section 0x%04x:0x%04x%s (%s:%d)", (unsigned)dc->vendor, (unsigned)dc->product, ifpart,
             config_file, dc->line);
}

static void usage_text(const hid_appcol *ha, char *buf, size_t size)
{
    const unsigned u = static_cast<unsigned>(hid_appcol_get_usage(ha));
    snprintf(buf, size, "%s:%s", hid_usage_page_name(u >> 16), hid_usage_name(u >> 16, u & 0xFFFF));
}

void trace_interface_config(const hid_interface *hi)
{
    char section[1200];
    section_text(hi, section, sizeof section);
    trace(hi->name, hi->ndx, "device 0x%04x:0x%04x interface %d: %s\n", (unsigned)hi->vendor,
          (unsigned)hi->product, hi->ndx, section);
}

void trace_collections(hid_interface *hi)
{
    int k = 0;
    for (hid_appcol *ha = hi->hp->hp_appcols; ha; ha = ha->ha_next, k++) {
        char usage[256], node[256];
        usage_text(ha, usage, sizeof usage);
        if (ha->ha_driver) {
            if (hid_driver_node(ha, node, sizeof node) != 0)
                snprintf(node, sizeof node, "no node");
            trace(hi->name, hi->ndx, "collection %d (%s): %s driver, %s\n", k, usage,
                  hid_driver_name(ha->ha_driver), node);
        } else if (const hid_driver *d = hid_driver_choose(ha)) {
            trace(hi->name, hi->ndx, "collection %d (%s): %s driver asked for, not attached\n", k, usage,
                  hid_driver_name(d));
        } else {
            trace(hi->name, hi->ndx, "collection %d (%s): no driver switched on for it\n", k, usage);
        }
    }
}

bool daemon_requested_driver_failed(void)
{
    bool asked = false;
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        if (!hi->hp)
            continue;
        if (hi->hp->hp_attached > 0)
            return false;
        for (hid_appcol *ha = hi->hp->hp_appcols; ha; ha = ha->ha_next)
            if (hid_driver_choose(ha))
                asked = true;
    }
    return asked;
}

// The kernel driver of the interface and what kelmo would do about it,
// when some collection would get a driver (any: nothing is detached for
// an interface kelmo does not serve).
static const char *kernel_driver_text(hid_interface *hi, bool serves)
{
    if (!hi->pdev)
        return "kernel driver: not known (the device cannot be opened)";
    if (usb_dev_kernel_driver_active(hi->pdev, (uint8_t)hi->ndx) != 0)
        return "kernel driver: none";
    if (!serves)
        return "kernel driver: bound, and left alone";
    if (config_detach_kernel_driver(hi) > 0)
        return "kernel driver: bound; kelmo would detach it (detach_kernel_driver) and give it back on exit";
    if (config_forced_attach(hi) > 0)
        return "kernel driver: bound; kelmo would serve the interface beside it (forced_attach)";
    return "kernel driver: bound; kelmo would attach nothing here (-u detaches it, -U serves beside it)";
}

static void open_for_description(hid_interface *hi)
{
    unsigned bus, addr;
    hi->pdev = nullptr;
    if (sscanf(hi->name, "ugen%u.%u", &bus, &addr) != 2)
        return;
    usb_backend *be = usb_be_alloc_default();
    if (!be)
        return;
    usb_device *dev = discovery_find_device(be, bus, addr);
    if (!dev || usb_dev_open(dev, 0) != 0) {
        usb_be_free(be);
        return;
    }
    hi->be = be;
    hi->pdev = dev;
}

int daemon_describe(const char *operand)
{
    discovery_first_pass(operand);
    const hid_interface *first = hid_interface_list.head;
    if (!first) {
        printf("%s: no HID interface that kelmo can read (none with an IN interrupt endpoint)\n", operand);
        return 0;
    }
    printf("%s: device 0x%04x:0x%04x", first->name, (unsigned)first->vendor, (unsigned)first->product);
    if (first->ident.name[0])
        printf(" \"%s\"", first->ident.name);
    printf(", configuration %s\n", config_file);
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        char section[1200];
        section_text(hi, section, sizeof section);
        open_for_description(hi);
        printf("%s[%d] interface %d: %s\n", hi->name, hi->ndx, hi->ndx, section);
        hi->hp = hid_parser_init(hi->rdesc, hi->rsz, hi);
        if (!hi->hp) {
            printf("%s[%d]   the report descriptor cannot be parsed: nothing would be served\n", hi->name, hi->ndx);
            continue;
        }
        bool serves = false;
        int k = 0;
        for (hid_appcol *ha = hi->hp->hp_appcols; ha; ha = ha->ha_next, k++) {
            char usage[256];
            usage_text(ha, usage, sizeof usage);
            int actions = 0;
            for (const hidaction_match *m = ha->ha_actions; m; m = m->next)
                actions++;
            const hid_driver *d = hid_driver_choose(ha);
            serves = serves || d;
            printf("%s[%d]   collection %d (%s): ", hi->name, hi->ndx, k, usage);
            if (d)
                printf("%s driver", hid_driver_name(d));
            else
                printf("no driver switched on for it");
            if (actions)
                printf(", %d HID action binding%s", actions, actions == 1 ? "" : "s");
            printf("\n");
        }
        printf("%s[%d]   %s\n", hi->name, hi->ndx, kernel_driver_text(hi, serves));
    }
    return 0;
}
