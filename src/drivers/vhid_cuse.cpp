// Virtual HID device driver. Input reports are queued from the interface's
// input thread whether or not a client has the node open, and the newest
// ones are kept when the queue is full; the CUSE workers hand them out one
// per read and send what clients write to the device.
#include "drivers/vhid_cuse.h"

#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "platform/cuse.h"
#include "hid/trace.h"

int cuse_ready;

const cuse_methods vhid_methods = {
    vhid_open, vhid_close, vhid_read, vhid_write, vhid_ioctl, vhid_poll,
};

namespace {

// Advances a ring position by one byte, continuing at the start after the end.
inline void ring_next(vhid_dev *vd, uint8_t *&p)
{
    if (++p == vd->queue + VHID_QUEUE_SIZE)
        p = vd->queue;
}

// Takes the length byte of the oldest record (vd->mtx held, qcount > 0): the
// payload length, never more than the bytes still queued.
int take_length(vhid_dev *vd)
{
    int n = *vd->rptr;
    ring_next(vd, vd->rptr);
    vd->qcount--;
    return std::min(n, static_cast<int>(vd->qcount));
}

// Whether the collection's reports carry a report ID byte.
bool uses_report_ids(const hid_appcol *ha)
{
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr))
        if (hid_report_get_id(hr) != 0)
            return true;
    return false;
}

// Whether id names one of the collection's output reports.
bool is_output_report(const hid_appcol *ha, int id)
{
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr))
        if (hid_report_get_id(hr) == id && hid_report_get_next_field(hr, nullptr, HID_OUTPUT))
            return true;
    return false;
}

vhid_dev *dev_of(cuse_dev *cdev)
{
    vhid_dev *vd = static_cast<vhid_dev *>(cuse_dev_get_priv0(cdev));
    assert(vd != nullptr);
    return vd;
}

}  // namespace

int vhid_match(hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    return config_vhid_attach(hi) > 0 ? 5 : 0;
}

int vhid_cuse_init(void)
{
    if (cuse_ready)
        return 0;
    if (cuse_init() != 0) {
        if (verbose > 0)
            syslog(LOG_INFO, "Attempt to load kernel module cuse.ko...");
        // The loader's result is judged as system()'s: a wait status of 256 or
        // more is a non-zero exit status, and -1 (no loader ran) is that too
        // when taken as unsigned.
        unsigned status = static_cast<unsigned>(cuse_load_module());
        if (status >= 256) {
            syslog(LOG_ERR, "Failed to load cuse kernel module");
            return -1;
        }
        if (verbose > 0)
            syslog(LOG_INFO, "Successfully loaded cuse kernel module");
        if (cuse_init() != 0) {
            syslog(LOG_ERR, "cuse_init failed. Abort!");
            return -1;
        }
    }
    cuse_ready = 1;
    if (verbose > 0)
        syslog(LOG_INFO, "cuse initiailzed.");
    return 0;
}

void vhid_sighup(int)
{
}

void *vhid_cuse_worker(void *)
{
    signal(SIGHUP, vhid_sighup);
    while (cuse_wait_and_process() == 0) {
    }
    return nullptr;
}

int vhid_start_worker(void)
{
    pthread_t td;
    int err = pthread_create(&td, nullptr, vhid_cuse_worker, nullptr);
    if (err != 0) {
        errno = err;
        syslog(LOG_ERR, "pthread_create failed: %m");
        return -1;
    }
    // Never joined: let a worker that ends take its resources with it.
    pthread_detach(td);
    return 0;
}

int vhid_attach(hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);

    vhid_dev *vd = static_cast<vhid_dev *>(std::calloc(1, sizeof *vd));
    if (!vd) {
        syslog(LOG_ERR, "calloc failed in vhid_attach: %m");
        return -1;
    }
    if (pthread_mutex_init(&vd->mtx, nullptr) != 0) {
        syslog(LOG_ERR, "pthread_mutex_init failed in vhid_attach");
        return -1;
    }
    if (pthread_cond_init(&vd->cv, nullptr) != 0) {
        syslog(LOG_ERR, "pthread_cond_init failed in vhid_attach");
        return -1;
    }
    vd->qcount = 0;
    vd->rptr = vd->wptr = vd->queue;
    hid_appcol_set_private(ha, vd);

    if (vhid_cuse_init() < 0)
        return -1;

    int unit;
    if (cuse_alloc_unit_number_by_id(&unit, VHID_UNIT_ID) != 0) {
        syslog(LOG_ERR, "cuse_alloc_unit_number_by_id failed");
        return -1;
    }

    const char *base = config_vhid_devname(hi);
    if (!base)
        base = "uvhid";
    // The node gets the name as it fits name, so that traces and the node
    // agree even for a very long base name. Under libfuse3 a node can fail
    // to appear (its name is taken, CUSE went away); a collection without a
    // node has nowhere to send its reports.
    snprintf(vd->name, sizeof vd->name, "%s%d", base, unit);
    // The workers come first: a node nobody serves would hold every
    // client that opens it.
    if (vhid_start_worker() != 0 || vhid_start_worker() != 0)
        return -1;
    if (!cuse_dev_create(&vhid_methods, vd, ha, 0, 0, 0660, "%s", vd->name)) {
        syslog(LOG_ERR, "cuse_dev_create failed");
        return -1;
    }

    if (verbose > 0)
        trace(hi->name, hi->ndx, "vhid device created: %s\n", vd->name);

    if (ha->ha_rsz > VHID_RDESC_SIZE) {
        syslog(LOG_ERR, "%s[%d] report descriptor too big!", hi->name, hi->ndx);
        return -1;
    }
    if (ha->ha_rsz > 0)
        std::memcpy(vd->rdesc, ha->ha_rdesc, static_cast<size_t>(ha->ha_rsz));
    vd->rsz = static_cast<uint16_t>(ha->ha_rsz);

    hid_report *hr = hid_appcol_get_next_report(ha, nullptr);
    vd->rid = hr ? hid_report_get_id(hr) : 0;
    return 0;
}

void vhid_recv_raw(hid_appcol *ha, const uint8_t *data, int len)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    vhid_dev *vd = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
    assert(hi != nullptr);
    assert(vd != nullptr);

    if (verbose > 1) {
        flockfile(stdout);
        trace(hi->name, hi->ndx, "%s received data:", vd->name);
        for (int i = 0; i < len; i++)
            printf(" %u", data[i]);
        printf("\n");
        funlockfile(stdout);
    }

    // The first byte goes whatever it holds: the setting says the device
    // sends report IDs.
    const int strip = config_vhid_strip_id(hi) > 0 ? 1 : 0;
    const int n = len - strip;

    pthread_mutex_lock(&vd->mtx);
    if (n >= 1 && n <= VHID_REPORT_MAX) {
        const uint8_t *rep = data + strip;
        while (VHID_QUEUE_SIZE - vd->qcount <= n) {
            int m = take_length(vd);
            for (int k = 0; k < m; k++)
                ring_next(vd, vd->rptr);
            vd->qcount -= m;
        }
        *vd->wptr = static_cast<uint8_t>(n);
        ring_next(vd, vd->wptr);
        for (int k = 0; k < n; k++) {
            *vd->wptr = rep[k];
            ring_next(vd, vd->wptr);
        }
        vd->qcount += n + 1;
    }
    pthread_mutex_unlock(&vd->mtx);
    if (pthread_cond_signal(&vd->cv) != 0)
        syslog(LOG_ERR, "pthread_cond_signal failed in vhid_recv_raw");
    cuse_poll_wakeup();
}

int vhid_open(cuse_dev *cdev, int)
{
    vhid_dev *vd = dev_of(cdev);
    int ret = 0;
    pthread_mutex_lock(&vd->mtx);
    if (vd->flags & VHID_OPEN)
        ret = CUSE_ERR_BUSY;
    else
        vd->flags |= VHID_OPEN;
    pthread_mutex_unlock(&vd->mtx);
    return ret;
}

int vhid_close(cuse_dev *cdev, int)
{
    vhid_dev *vd = dev_of(cdev);
    pthread_mutex_lock(&vd->mtx);
    vd->flags &= ~VHID_OPEN;
    pthread_mutex_unlock(&vd->mtx);
    return 0;
}

int vhid_read(cuse_dev *cdev, int fflags, void *peer_ptr, int len)
{
    vhid_dev *vd = dev_of(cdev);
    uint8_t buf[256];
    int ret;

    pthread_mutex_lock(&vd->mtx);
    if (vd->flags & VHID_READING) {
        pthread_mutex_unlock(&vd->mtx);
        return CUSE_ERR_BUSY;
    }
    vd->flags |= VHID_READING;

    ret = 0;
    while (vd->qcount == 0) {
        if (fflags & CUSE_FFLAG_NONBLOCK) {
            ret = CUSE_ERR_WOULDBLOCK;
            break;
        }
        // A client interrupted by a signal ends its read here; the queue
        // keeps its reports for the next one.
        int w = cuse_cond_wait(&vd->cv, &vd->mtx);
        if (w != 0) {
            ret = w == CUSE_ERR_SIGNAL ? CUSE_ERR_SIGNAL : CUSE_ERR_OTHER;
            break;
        }
    }
    if (ret == 0) {
        int n = take_length(vd);
        const int head = std::min(n, static_cast<int>(vd->queue + VHID_QUEUE_SIZE - vd->rptr));
        std::memcpy(buf, vd->rptr, static_cast<size_t>(head));
        std::memcpy(buf + head, vd->queue, static_cast<size_t>(n - head));
        vd->rptr += n;
        if (vd->rptr >= vd->queue + VHID_QUEUE_SIZE)
            vd->rptr -= VHID_QUEUE_SIZE;
        vd->qcount -= n;

        pthread_mutex_unlock(&vd->mtx);
        const int count = std::min(len, n);
        int err = cuse_copy_out(buf, peer_ptr, count);
        pthread_mutex_lock(&vd->mtx);
        ret = err != 0 ? err : count;
    }
    vd->flags &= ~VHID_READING;
    pthread_mutex_unlock(&vd->mtx);
    return ret;
}

int vhid_write(cuse_dev *cdev, int, const void *peer_ptr, int len)
{
    vhid_dev *vd = dev_of(cdev);
    hid_appcol *ha = static_cast<hid_appcol *>(cuse_dev_get_priv1(cdev));
    assert(ha != nullptr);
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    uint8_t buf[256];
    int ret;

    if (len > VHID_REPORT_MAX)
        return CUSE_ERR_INVALID;

    pthread_mutex_lock(&vd->mtx);
    if (vd->flags & VHID_WRITING) {
        pthread_mutex_unlock(&vd->mtx);
        return CUSE_ERR_BUSY;
    }
    vd->flags |= VHID_WRITING;
    pthread_mutex_unlock(&vd->mtx);

    // The node's lock is not held while the report goes out: the input
    // thread and the node's other clients do not wait for the device.
    int err = cuse_copy_in(peer_ptr, buf, len);
    if (err != 0) {
        ret = err;
    } else {
        if (verbose > 0) {
            flockfile(stdout);
            trace(hi->name, hi->ndx, "%s[%d] vhid_task recevied:", vd->name, hi->ndx);
            for (int i = 0; i < len; i++)
                printf("%d ", buf[i]);
            printf("\n");
            funlockfile(stdout);
        }
        // A write of nothing is no report: nothing goes to the device. With
        // report IDs the first byte names the output report the rest is.
        ret = len;
        if (len > 0) {
            const int ids = uses_report_ids(ha) ? 1 : 0;
            if (ids && !is_output_report(ha, buf[0]))
                ret = CUSE_ERR_INVALID;
            else if (hid_appcol_xfer_raw_data(ha, ids ? buf[0] : 0, buf + ids, len - ids) != 0)
                ret = CUSE_ERR_OTHER;  // the report did not reach the device
        }
    }
    pthread_mutex_lock(&vd->mtx);
    vd->flags &= ~VHID_WRITING;
    pthread_mutex_unlock(&vd->mtx);
    return ret;
}

int vhid_ioctl(cuse_dev *cdev, int, unsigned long cmd, void *peer_data)
{
    vhid_dev *vd = dev_of(cdev);

    switch (cmd) {
    case USB_GET_REPORT_ID:
        return cuse_copy_out(&vd->rid, peer_data, sizeof vd->rid);
    case USB_GET_REPORT_DESC: {
        usb_gen_descriptor ugd;
        int err = cuse_copy_in(peer_data, &ugd, sizeof ugd);
        if (err != 0)
            return err;
        const uint16_t n = std::min(vd->rsz, ugd.ugd_maxlen);
        err = cuse_copy_out(&n, static_cast<uint8_t *>(peer_data) + offsetof(usb_gen_descriptor, ugd_actlen),
                            sizeof n);
        if (err != 0 || !ugd.ugd_data)
            return err;
        return cuse_copy_out(vd->rdesc, ugd.ugd_data, n);
    }
    default:
        return CUSE_ERR_INVALID;
    }
}

int vhid_poll(cuse_dev *cdev, int, int events)
{
    vhid_dev *vd = dev_of(cdev);
    int revents = 0;
    pthread_mutex_lock(&vd->mtx);
    if ((events & CUSE_POLL_READ) && vd->qcount > 0)
        revents |= CUSE_POLL_READ;
    if (events & CUSE_POLL_WRITE)
        revents |= CUSE_POLL_WRITE;
    pthread_mutex_unlock(&vd->mtx);
    return revents;
}
