// The input thread of one interface: one interrupt transfer at a time,
// each completed report handed to the HID core.
#include <syslog.h>

#include <cassert>
#include <cstdio>

#include "daemon/daemon.h"
#include "hid/trace.h"

static const uint32_t RECV_BUF_SIZE = 4096;

void *start_hid_interface(void *arg)
{
    hid_interface *hi = static_cast<hid_interface *>(arg);
    assert(hi);
    uint8_t buf[RECV_BUF_SIZE];
    const char *name = hi->name;
    int ndx = hi->ndx;

    if (verbose > 0)
        trace(name, ndx, "HID interface task started\n");

    usb_transfer *tr = usb_tr_get_pointer(hi->pdev, 2 * (hi->ep & 0x0F) + 1);
    if (!tr) {
        syslog(LOG_ERR, "%s[%d] libusb20_tr_get_pointer failed\n", name, ndx);
        goto out;
    }
    switch (usb_tr_open(tr, RECV_BUF_SIZE, 1, hi->ep)) {
    case 0:
        break;
    case USB_ERROR_BUSY:
        trace(name, ndx, "xfer already opened\n");
        break;
    default:
        syslog(LOG_ERR, "%s[%d] libusb20_tr_open failed\n", name, ndx);
        goto out;
    }

    for (;;) {
        if (usb_tr_pending(tr)) {
            // Someone else's transfer is still in flight: wait for it to
            // finish rather than spin.
            trace(name, ndx, "tr pending\n");
            if (usb_dev_process(hi->pdev) != 0) {
                trace(name, ndx, " device detached?\n");
                goto out;
            }
            if (usb_tr_pending(tr))
                usb_dev_wait_process(hi->pdev, -1);
            continue;
        }
        // A high-bandwidth endpoint may announce more than the buffer holds.
        uint32_t len = (uint32_t)hi->pkt_sz > RECV_BUF_SIZE ? RECV_BUF_SIZE : (uint32_t)hi->pkt_sz;
        usb_tr_setup_intr(tr, buf, len, 0);
        usb_tr_start(tr);
        for (;;) {
            if (usb_dev_process(hi->pdev) != 0) {
                trace(name, ndx, " device detached?\n");
                goto out;
            }
            if (!usb_tr_pending(tr))
                break;
            usb_dev_wait_process(hi->pdev, -1);
        }

        switch (usb_tr_get_status(tr)) {
        case USB_TR_COMPLETED: {
            uint32_t n = usb_tr_get_actual_length(tr);
            if (n > len)
                n = len;
            if (verbose > 2) {
                flockfile(stdout);
                trace(name, ndx, "received data(%u): ", n);
                for (uint32_t k = 0; k < n; k++)
                    printf("%02d ", (int)(int8_t)buf[k]);
                printf("\n");
                funlockfile(stdout);
            }
            // A zero-length packet (the one that follows a report as long
            // as the endpoint's packet) carries no report.
            if (n > 0)
                hid_parser_recv_data(hi->hp, buf, (int)n);
            break;
        }
        case USB_TR_TIMED_OUT:
            if (verbose > 0)
                trace(name, ndx, "TIMED OUT\n");
            break;
        default:
            if (verbose > 0)
                trace(name, ndx, "transfer error\n");
            break;
        }
    }

out:
    if (verbose > 0)
        trace(name, ndx, "HID parent exit\n");
    return nullptr;
}
