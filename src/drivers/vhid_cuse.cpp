// Virtual HID device driver.
//
// A HID device of the system gets every input report of the collection
// from the interface's input thread, which never waits for it: a report
// the system cannot take at once is dropped (and logged, at most a few
// lines a second). One request thread per device serves what the system's
// drivers ask, each a control request of its own with a time-out, so a
// device that never answers holds only that request and never the input.
//
// On a CUSE node input reports are queued from the interface's input
// thread whether or not a client has the node open, and the newest ones are
// kept when the queue is full; the CUSE workers hand them out one per read
// and send what clients write to the device.
#include "drivers/vhid_cuse.h"

#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "drivers/config.h"
#include "drivers/hid_drivers.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "platform/cuse.h"
#include "platform/platform_caps.h"
#include "platform/uhid.h"
#include "platform/usb.h"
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

int vhid_start_worker(vhid_dev *vd)
{
    if (vd->nworkers >= VHID_WORKERS)
        return -1;
    int err = pthread_create(&vd->workers[vd->nworkers], nullptr, vhid_cuse_worker, nullptr);
    if (err != 0) {
        errno = err;
        syslog(LOG_ERR, "pthread_create failed: %m");
        return -1;
    }
#if defined(__linux__)
    // For ps -L and top -H, and the tests' check that none outlives its node.
    pthread_setname_np(vd->workers[vd->nworkers], "vhid cuse");
#endif
    vd->nworkers++;
    return 0;
}

namespace {

// Takes vd's node away and stops and joins its workers, in that order:
// the workers serve the node's last requests while it goes.
void remove_node(vhid_dev *vd)
{
    if (vd->cdev) {
        cuse_dev_destroy(vd->cdev);
        vd->cdev = nullptr;
    }
    while (vd->nworkers > 0)
        (void)cuse_worker_stop(vd->workers[--vd->nworkers]);
}

}  // namespace

bool vhid_uses_system_hid(const hid_interface *hi)
{
    return KELMO_HAVE_UHID && config_vhid_cuse(hi) <= 0;
}

namespace {

// HID devices of the system made so far in this process, for their names
// in traces.
std::atomic<int> sysdev_count;

// The live ones, so that the end of the process can remove them. The lock
// is held while one is removed, its request thread joined: that thread
// never takes it.
pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;
vhid_sysdev *live_head;

// Stops, joins and removes sd, and forgets it (live_lock held).
void remove_sysdev(vhid_sysdev *sd)
{
    if (sd->thread_running) {
        uhid_dev_stop(sd->dev);
        pthread_join(sd->thread, nullptr);
        sd->thread_running = false;
    }
    pthread_mutex_lock(&sd->lock);
    if (sd->dev) {
        (void)uhid_dev_destroy(sd->dev);
        sd->dev = nullptr;
    }
    pthread_mutex_unlock(&sd->lock);
    for (vhid_sysdev **p = &live_head; *p; p = &(*p)->next) {
        if (*p == sd) {
            *p = sd->next;
            break;
        }
    }
}

// The member collection with report id of the given kind (HID_*) and
// that report, or null.
hid_appcol *find_report(const vhid_sysdev *sd, int id, int kind, const hid_report **found)
{
    for (hid_appcol *ha : sd->members)
        for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr;
             hr = hid_appcol_get_next_report(ha, hr))
            if (hid_report_get_id(hr) == id && hid_report_get_next_field(hr, nullptr, kind)) {
                *found = hr;
                return ha;
            }
    return nullptr;
}

// Bytes of report id of the given kind on the wire, its ID byte included;
// 0 when no member has such a report.
int report_bytes(const vhid_sysdev *sd, int id, int kind)
{
    const hid_report *hr = nullptr;
    if (!find_report(sd, id, kind, &hr))
        return 0;
    return (hr->hr_pos[kind] + 7) / 8 + (id != 0 ? 1 : 0);
}

// The report types of the system's requests as HID_* kinds and as the
// high byte of a GET_REPORT or SET_REPORT wValue.
int kind_of(uint8_t rtype)
{
    return rtype == UHID_RT_INPUT ? HID_INPUT : rtype == UHID_RT_OUTPUT ? HID_OUTPUT : HID_FEATURE;
}

uint16_t wvalue_of(uint8_t rtype, uint8_t rnum)
{
    const int type = rtype == UHID_RT_INPUT ? 1 : rtype == UHID_RT_OUTPUT ? 2 : 3;
    return static_cast<uint16_t>(type << 8 | rnum);
}

// The errno value the system is answered with for a failed request.
int errno_of_usb(int r)
{
    return r == USB_ERROR_TIMEOUT ? ETIMEDOUT : r == USB_ERROR_NO_DEVICE ? ENODEV : EIO;
}

void log_request(const vhid_sysdev *sd, const char *what, int rnum, int r)
{
    if (verbose > 0)
        trace(sd->hi->name, sd->hi->ndx, "%s %s report %d: %s\n", sd->name, what, rnum, r == 0 ? "done" : "failed");
}

// GET_REPORT for the system: the report as the kernel takes it, its
// report number first (0 for a device that numbers no reports).
void serve_get_report(vhid_sysdev *sd)
{
    const hid_interface *hi = sd->hi;
    const uhid_request &rq = sd->rq;
    const int len = report_bytes(sd, rq.rnum, kind_of(rq.rtype));
    if (len == 0 || len > UHID_DEV_DATA_MAX - 1) {
        (void)uhid_dev_reply_get(sd->dev, rq.id, EINVAL, nullptr, 0);
        return;
    }
    const int skip = rq.rnum == 0 ? 1 : 0;
    sd->reply[0] = rq.rnum;
    usb_control_setup setup = {0xA1, 0x01, wvalue_of(rq.rtype, rq.rnum), static_cast<uint16_t>(hi->ndx),
                               static_cast<uint16_t>(len)};
    uint16_t got = 0;
    int r = usb_dev_request_sync(hi->pdev, &setup, sd->reply + skip, &got, VHID_REQUEST_TIMEOUT_MS, 0);
    log_request(sd, "get", rq.rnum, r);
    if (r != 0)
        (void)uhid_dev_reply_get(sd->dev, rq.id, errno_of_usb(r), nullptr, 0);
    else
        (void)uhid_dev_reply_get(sd->dev, rq.id, 0, sd->reply, static_cast<size_t>(got) + skip);
}

// SET_REPORT for the system. The kernel puts the report number first; as
// its own USB transport does, a first byte 0 is no report number and is
// not sent.
void serve_set_report(vhid_sysdev *sd)
{
    const hid_interface *hi = sd->hi;
    uhid_request &rq = sd->rq;
    const int skip = rq.size > 0 && rq.data[0] == 0 ? 1 : 0;
    usb_control_setup setup = {0x21, 0x09, wvalue_of(rq.rtype, rq.rnum), static_cast<uint16_t>(hi->ndx),
                               static_cast<uint16_t>(rq.size - skip)};
    int r = usb_dev_request_sync(hi->pdev, &setup, rq.data + skip, nullptr, VHID_REQUEST_TIMEOUT_MS, 0);
    log_request(sd, "set", rq.rnum, r);
    (void)uhid_dev_reply_set(sd->dev, rq.id, r == 0 ? 0 : errno_of_usb(r));
}

// The request thread of one HID device of the system.
void *sysdev_requests(void *arg)
{
    vhid_sysdev *sd = static_cast<vhid_sysdev *>(arg);
    const hid_interface *hi = sd->hi;
    const char *name = sd->name;
    bool waiting_start = true;
    for (;;) {
        int r = uhid_dev_next_request(sd->dev, &sd->rq, waiting_start ? VHID_START_WAIT_MS : -1);
        if (r < 0) {
            if (errno != ECANCELED)
                syslog(LOG_ERR, "%s[%d] %s: the system gives no more requests: %m", hi->name, hi->ndx, name);
            break;
        }
        if (r == 0) {
            // The kernel parses the descriptor only once it is made, and says
            // why it refused one only in its own log.
            syslog(LOG_ERR,
                   "%s[%d] %s: no driver of the system took the collection within %d s: its report descriptor "
                   "was refused (the kernel's log says why) or no HID driver is loaded",
                   hi->name, hi->ndx, name, VHID_START_WAIT_MS / 1000);
            waiting_start = false;
            continue;
        }
        uhid_request &rq = sd->rq;
        switch (rq.kind) {
        case UHID_RQ_START:
            waiting_start = false;
            if (verbose > 0)
                trace(hi->name, hi->ndx, "%s started\n", name);
            break;
        case UHID_RQ_STOP:
            break;
        case UHID_RQ_OPEN:
            sd->forwarding.store(true, std::memory_order_relaxed);
            break;
        case UHID_RQ_CLOSE:
            sd->forwarding.store(false, std::memory_order_relaxed);
            break;
        case UHID_RQ_OUTPUT: {
            // The report number first; 0 is none and is not sent. It goes
            // through the member that has the output report (the first
            // member when none has).
            const int id = rq.size > 0 ? rq.data[0] : 0;
            const hid_report *hr = nullptr;
            hid_appcol *to = find_report(sd, id, HID_OUTPUT, &hr);
            if (!to)
                to = sd->members.front();
            if (rq.size > 0 && id == 0)
                (void)hid_appcol_xfer_raw_data(to, 0, rq.data + 1, rq.size - 1);
            else if (rq.size > 0)
                (void)hid_appcol_xfer_raw_data(to, id, rq.data, rq.size);
            break;
        }
        case UHID_RQ_GET_REPORT:
            serve_get_report(sd);
            break;
        case UHID_RQ_SET_REPORT:
            serve_set_report(sd);
            break;
        }
    }
    return nullptr;
}

// The live device made for ha at an earlier collection's attach, or null
// (live_lock held).
vhid_sysdev *made_for(const hid_appcol *ha)
{
    for (vhid_sysdev *sd = live_head; sd; sd = sd->next)
        for (const hid_appcol *m : sd->members)
            if (m == ha)
                return sd;
    return nullptr;
}

// The collections the device made at ha's attach holds: ha and every later
// collection of the interface that the driver table gives to this driver
// (a collection that falls to it after another driver's attach failed gets
// a device of its own).
std::vector<hid_appcol *> members_from(hid_appcol *ha)
{
    std::vector<hid_appcol *> members{ha};
    for (hid_appcol *c = ha->ha_next; c; c = c->ha_next) {
        const hid_driver *d = hid_driver_choose(c);
        if (d && d->match == vhid_match)
            members.push_back(c);
    }
    return members;
}

// The collection's HID device of the system, made at the first of its
// collections and joined by the others: 0, or -1 (logged; the collection
// gets nothing).
int attach_sysdev(hid_appcol *ha, const hid_interface *hi, vhid_dev *vd)
{
    pthread_mutex_lock(&live_lock);
    vhid_sysdev *made = made_for(ha);
    if (made)
        made->attached++;
    pthread_mutex_unlock(&live_lock);
    if (made) {
        vd->sys = made;
        snprintf(vd->name, sizeof vd->name, "%s", made->name);
        if (verbose > 0)
            trace(hi->name, hi->ndx, "vhid device created: %s\n", vd->name);
        return 0;
    }

    snprintf(vd->name, sizeof vd->name, "uhid%d", sysdev_count.fetch_add(1));
    std::vector<hid_appcol *> members = members_from(ha);
    uint8_t rdesc[UHID_DEV_RDESC_MAX];
    int rsz = hid_parser_get_rdesc_of(ha->ha_hp, members.data(), static_cast<int>(members.size()), rdesc,
                                      UHID_DEV_RDESC_MAX);
    if (rsz <= 0 && members.size() > 1) {
        // Too big together: this collection alone, the later ones each
        // on their own.
        members.resize(1);
        rsz = hid_appcol_get_own_rdesc(ha, rdesc, UHID_DEV_RDESC_MAX);
    }
    if (rsz <= 0) {
        syslog(LOG_ERR, "%s[%d] report descriptor too big!", hi->name, hi->ndx);
        return -1;
    }
    vhid_sysdev *sd = new (std::nothrow) vhid_sysdev();
    if (!sd || pthread_mutex_init(&sd->lock, nullptr) != 0) {
        syslog(LOG_ERR, "pthread_mutex_init failed in vhid_attach");
        delete sd;
        return -1;
    }
    snprintf(sd->name, sizeof sd->name, "%s", vd->name);
    sd->hi = hi;
    sd->members = std::move(members);
    sd->attached = 1;
    sd->forwarding.store(true, std::memory_order_relaxed);
    uhid_dev_info info = {};
    info.id = hi->ident;
    info.rdesc = rdesc;
    info.rsz = rsz;
    sd->dev = uhid_dev_create(&info);
    if (!sd->dev) {
        syslog(LOG_ERR, "%s[%d] %s: the system refused the collection's HID device: %m", hi->name, hi->ndx,
               vd->name);
        pthread_mutex_destroy(&sd->lock);
        delete sd;
        return -1;
    }
    vd->sys = sd;
    int e = pthread_create(&sd->thread, nullptr, sysdev_requests, sd);
    if (e != 0) {
        errno = e;
        syslog(LOG_ERR, "pthread_create failed: %m");
        // Without its request thread nobody would answer the system.
        vd->sys = nullptr;
        (void)uhid_dev_destroy(sd->dev);
        pthread_mutex_destroy(&sd->lock);
        delete sd;
        return -1;
    }
    sd->thread_running = true;
    pthread_mutex_lock(&live_lock);
    sd->next = live_head;
    live_head = sd;
    pthread_mutex_unlock(&live_lock);
    if (verbose > 0) {
        trace(hi->name, hi->ndx, "vhid device created: %s\n", vd->name);
        trace(hi->name, hi->ndx,
              "%s: a HID device of the system (%s) with %d bytes of report descriptor, %d collection(s)\n",
              vd->name, uhid_backend_name(), rsz, static_cast<int>(sd->members.size()));
    }
    return 0;
}

void sysdev_recv(const hid_interface *hi, vhid_dev *vd, const uint8_t *data, int len)
{
    vhid_sysdev *sd = vd->sys;
    if (!sd->forwarding.load(std::memory_order_relaxed) || len <= 0)
        return;
    pthread_mutex_lock(&sd->lock);
    int r = sd->dev ? uhid_dev_input(sd->dev, data, static_cast<size_t>(len)) : 0;
    const int e = errno;
    pthread_mutex_unlock(&sd->lock);
    unsigned dropped;
    if (r != 0 && log_limit_allow(&sd->input_log, &dropped)) {
        char more[48] = "";
        if (dropped)
            snprintf(more, sizeof more, " (%u more not logged)", dropped);
        syslog(LOG_WARNING, "%s[%d] %s: input report of %d bytes not taken by the system: %s%s", hi->name,
               hi->ndx, vd->name, len, strerror(e), more);
    }
}

}  // namespace

void vhid_detach(hid_appcol *ha)
{
    vhid_dev *vd = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
    if (!vd)
        return;
    if (!vd->sys) {
        remove_node(vd);
        return;
    }
    // The device goes with the last of its collections.
    pthread_mutex_lock(&live_lock);
    if (--vd->sys->attached <= 0)
        remove_sysdev(vd->sys);
    pthread_mutex_unlock(&live_lock);
}

void vhid_remove_system_devices(void)
{
    pthread_mutex_lock(&live_lock);
    while (live_head)
        remove_sysdev(live_head);
    pthread_mutex_unlock(&live_lock);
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

    if (vhid_uses_system_hid(hi))
        return attach_sysdev(ha, hi, vd);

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
    // client that opens it. A collection that is not attached is never
    // detached, so what a failed attach started goes before it returns.
    if (vhid_start_worker(vd) != 0 || vhid_start_worker(vd) != 0) {
        remove_node(vd);
        return -1;
    }
    vd->cdev = cuse_dev_create(&vhid_methods, vd, ha, 0, 0, 0660, "%s", vd->name);
    if (!vd->cdev) {
        syslog(LOG_ERR, "cuse_dev_create failed");
        remove_node(vd);
        return -1;
    }

    if (verbose > 0)
        trace(hi->name, hi->ndx, "vhid device created: %s\n", vd->name);

    if (ha->ha_rsz > VHID_RDESC_SIZE) {
        syslog(LOG_ERR, "%s[%d] report descriptor too big!", hi->name, hi->ndx);
        remove_node(vd);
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

    // The system's HID device takes the report whole: its descriptor says
    // whether the first byte is a report ID.
    if (vd->sys) {
        sysdev_recv(hi, vd, data, len);
        return;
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
