// Output reports and the question of a kernel driver bound to an interface.
#include <syslog.h>

#include <cassert>
#include <cstdio>

#include "drivers/config.h"
#include "daemon/daemon.h"
#include "hid/trace.h"

enum { SET_REPORT_ATTEMPTS = 3 };

// A client can make every write fail: the lines are bounded per interface.
static void log_request_failed(hid_interface *hi)
{
    unsigned dropped;
    if (!log_limit_allow(&hi->output_log, &dropped))
        return;
    if (dropped)
        syslog(LOG_ERR, "%s[%d] %u more failed output requests were not logged", hi->name, hi->ndx, dropped);
    syslog(LOG_ERR, "%s[%d] libusb20_dev_request_sync failed", hi->name, hi->ndx);
}

int hid_set_report(void *arg, int id, const uint8_t *data, int len)
{
    hid_interface *hi = static_cast<hid_interface *>(arg);
    assert(hi && hi->pdev);

    // Printed whatever verbose is; the stream lock keeps the line whole
    // when several threads send reports.
    flockfile(stdout);
    printf("hid_set_report (%d)", len);
    for (int k = 0; k < len; k++)
        printf(" 0x%02x", (int)(int8_t)data[k]);
    printf("\n");
    funlockfile(stdout);

    usb_control_setup setup = {0x21, 0x09, (uint16_t)(0x0200 | (id & 0xFF)), (uint16_t)hi->ndx,
                               (uint16_t)len};
    int k, r = 0;
    for (k = 0; k < SET_REPORT_ATTEMPTS; k++) {
        r = usb_dev_request_sync(hi->pdev, &setup, const_cast<uint8_t *>(data), nullptr, CONTROL_TIMEOUT_MS, 0);
        if (r == 0)
            break;
        if (verbose > 0)
            log_request_failed(hi);
        // A device that did not answer within the time-out, or is gone,
        // is not asked again: the writer has waited long enough.
        if (r == USB_ERROR_TIMEOUT || r == USB_ERROR_NO_DEVICE)
            break;
    }
    if (r != 0) {
        log_request_failed(hi);
        return -1;
    }
    if (verbose > 0) {
        flockfile(stdout);
        trace(hi->name, hi->ndx, "set_report: id(%d)", id);
        for (int j = 0; j < len; j++)
            printf(" %d", (int)(int8_t)data[j]);
        printf("\n");
        funlockfile(stdout);
    }
    return 0;
}

int hid_handle_kernel_driver(hid_parser *hp)
{
    hid_interface *hi = static_cast<hid_interface *>(hid_parser_get_private(hp));
    assert(hi);
    const char *name = hi->name;
    int ndx = hi->ndx;

    // Each attached collection can cost a node or a virtual keyboard and
    // threads; a descriptor of hundreds of collections must not take that
    // much of the machine.
    if (hp->hp_attached >= APPCOLS_ATTACHED_MAX) {
        int total = 0;
        for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
            total++;
        syslog(LOG_WARNING, "%s[%d] %d of the interface's %d collections are attached, the rest are not",
               name, ndx, hp->hp_attached, total);
        return -1;
    }

    if (usb_dev_kernel_driver_active(hi->pdev, (uint8_t)ndx) != 0)
        return 0;
    trace(name, ndx, "Kernel driver is active\n");

    bool forced = config_forced_attach(hi) > 0;
    if (config_detach_kernel_driver(hi) > 0) {
        // A stop now either comes before the detach or finds it marked.
        daemon_lock_exit();
        const bool detached = usb_dev_detach_kernel_driver(hi->pdev, (uint8_t)ndx) == 0;
        hi->kernel_driver_detached = hi->kernel_driver_detached || detached;
        daemon_unlock_exit();
        if (detached) {
            trace(name, ndx, "kernel driver detached!\n");
            return 0;
        }
        trace(name, ndx, "Unable to detach kernel driver: libusb20_dev_detach_kernel_driver failed\n");
        if (!forced)
            return -1;
        trace(name, ndx, "Continue anyway\n");
        return 0;
    }
    if (forced) {
        trace(name, ndx, "Continue anyway\n");
        return 0;
    }
    trace(name, ndx, "Abort attach since kernel driver is active\n");
    trace(name, ndx, "Please try running kelmo with option '-u' to detach the kernel drivers\n");
    trace(name, ndx, "or specify option '-U' to force attaching the interface\n");
    return -1;
}

void give_back_kernel_driver(hid_interface *hi, const char *why)
{
    if (!hi->kernel_driver_detached || !hi->pdev)
        return;
    hi->kernel_driver_detached = false;
    const int r = usb_dev_attach_kernel_driver(hi->pdev, (uint8_t)hi->ndx);
    if (r == 0)
        syslog(why[0] ? LOG_WARNING : LOG_INFO, "%s[%d] %sinterface given back to the kernel driver", hi->name,
               hi->ndx, why);
    else if (r == USB_ERROR_NOT_SUPPORTED)
        // FreeBSD: the base system's way is a reset, which probes the
        // device's drivers anew.
        syslog(LOG_NOTICE, "%s[%d] %sthe kernel driver cannot be attached again from here; "
                           "\"usbconfig -d %s reset\" or plugging the device in again gives it back",
               hi->name, hi->ndx, why, hi->name);
    else if (r != USB_ERROR_NO_DEVICE)  // a device that is gone takes its driver with it
        syslog(LOG_ERR, "%s[%d] %sthe kernel driver cannot be attached again (error %d); "
                        "plug the device in again to give it back",
               hi->name, hi->ndx, why, r);
}

void give_back_kernel_drivers(void)
{
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next)
        give_back_kernel_driver(hi, "");
}
