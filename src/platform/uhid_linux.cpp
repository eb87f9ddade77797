// HID devices of the kernel's HID stack through /dev/uhid: one open of
// the node per device. Input reports are written with UHID_INPUT2 from the
// caller's thread, requests are read on the device's requesting thread, and
// an eventfd ends a wait for them when the device is stopped.
#include "platform/platform_caps.h"

#if KELMO_HAVE_UHID

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/uhid_backend.h"
#include "platform/write_whole.h"

namespace {

const char *node_path = "/dev/uhid";

struct linux_dev {
    uhid_dev head;
    int fd;
    int wake;  // eventfd, readable once the device is stopped
    uhid_event ev;  // what the requesting thread reads into
};

linux_dev *of(uhid_dev *d)
{
    return reinterpret_cast<linux_dev *>(d);
}

// One event of len bytes (the head of a uhid_event): 0, or -1 with errno set.
int put_event(int fd, const void *ev, size_t len)
{
    return write_whole(fd, ev, len);
}

uhid_dev *linux_create(const uhid_dev_info *info)
{
    std::unique_ptr<linux_dev> d(new (std::nothrow) linux_dev());
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    d->head.ops = &uhid_linux_ops;
    d->fd = open(node_path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (d->fd < 0)
        return nullptr;
    d->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake < 0) {
        const int e = errno;
        close(d->fd);
        errno = e;
        return nullptr;
    }
    uhid_event &ev = d->ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    uhid_create2_req &c = ev.u.create2;
    if (info->id.name[0])
        snprintf(reinterpret_cast<char *>(c.name), sizeof c.name, "%s", info->id.name);
    else
        snprintf(reinterpret_cast<char *>(c.name), sizeof c.name, "HID %04x:%04x", info->id.vendor,
                 info->id.product);
    snprintf(reinterpret_cast<char *>(c.phys), sizeof c.phys, "%s", info->id.phys);
    snprintf(reinterpret_cast<char *>(c.uniq), sizeof c.uniq, "%s", info->id.uniq);
    c.rd_size = static_cast<uint16_t>(info->rsz);
    c.bus = info->id.bustype;
    c.vendor = info->id.vendor;
    c.product = info->id.product;
    c.version = info->id.version;
    c.country = 0;
    std::memcpy(c.rd_data, info->rdesc, static_cast<size_t>(info->rsz));
    if (put_event(d->fd, &ev, sizeof ev) != 0) {
        const int e = errno;
        close(d->wake);
        close(d->fd);
        errno = e;
        return nullptr;
    }
    return &d.release()->head;
}

int linux_input(uhid_dev *dp, const uint8_t *data, size_t len)
{
    // On the caller's stack: the input thread allocates nothing per report.
    struct {
        uint32_t type;
        uint16_t size;
        uint8_t data[UHID_DATA_MAX];
    } __attribute__((packed)) ev;
    static_assert(offsetof(decltype(ev), data) == offsetof(uhid_event, u.input2.data), "UHID_INPUT2 layout");
    ev.type = UHID_INPUT2;
    ev.size = static_cast<uint16_t>(len);
    std::memcpy(ev.data, data, len);
    return put_event(of(dp)->fd, &ev, offsetof(decltype(ev), data) + len);
}

int linux_next_request(uhid_dev *dp, uhid_request *rq, int timeout_ms)
{
    linux_dev *d = of(dp);
    for (;;) {
        pollfd pf[2] = {{d->fd, POLLIN, 0}, {d->wake, POLLIN, 0}};
        int n = poll(pf, 2, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (pf[1].revents) {
            errno = ECANCELED;
            return -1;
        }
        if (n == 0)
            return 0;
        if (pf[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            errno = ENODEV;
            return -1;
        }
        ssize_t r = read(d->fd, &d->ev, sizeof d->ev);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r < 0)
            return -1;
        if (static_cast<size_t>(r) < sizeof d->ev.type)
            continue;
        // Short events are as if filled with zeros.
        std::memset(reinterpret_cast<char *>(&d->ev) + r, 0, sizeof d->ev - static_cast<size_t>(r));
        const uhid_event &ev = d->ev;
        rq->id = 0;
        rq->rnum = 0;
        rq->rtype = 0;
        rq->size = 0;
        switch (ev.type) {
        case UHID_START: rq->kind = UHID_RQ_START; return 1;
        case UHID_STOP: rq->kind = UHID_RQ_STOP; return 1;
        case UHID_OPEN: rq->kind = UHID_RQ_OPEN; return 1;
        case UHID_CLOSE: rq->kind = UHID_RQ_CLOSE; return 1;
        case UHID_OUTPUT:
            rq->kind = UHID_RQ_OUTPUT;
            rq->rtype = UHID_RT_OUTPUT;
            rq->size = ev.u.output.size < UHID_DATA_MAX ? ev.u.output.size : UHID_DATA_MAX;
            std::memcpy(rq->data, ev.u.output.data, rq->size);
            return 1;
        case UHID_GET_REPORT:
            rq->kind = UHID_RQ_GET_REPORT;
            rq->id = ev.u.get_report.id;
            rq->rnum = ev.u.get_report.rnum;
            rq->rtype = ev.u.get_report.rtype;
            return 1;
        case UHID_SET_REPORT:
            rq->kind = UHID_RQ_SET_REPORT;
            rq->id = ev.u.set_report.id;
            rq->rnum = ev.u.set_report.rnum;
            rq->rtype = ev.u.set_report.rtype;
            rq->size = ev.u.set_report.size < UHID_DATA_MAX ? ev.u.set_report.size : UHID_DATA_MAX;
            std::memcpy(rq->data, ev.u.set_report.data, rq->size);
            return 1;
        default:
            break;  // events of older interfaces: not asked for
        }
    }
}

int linux_reply_get(uhid_dev *dp, uint32_t id, int err, const uint8_t *data, size_t len)
{
    struct {
        uint32_t type;
        uhid_get_report_reply_req r;
    } __attribute__((packed)) ev;
    ev.type = UHID_GET_REPORT_REPLY;
    ev.r.id = id;
    ev.r.err = static_cast<uint16_t>(err);
    ev.r.size = static_cast<uint16_t>(len);
    if (len)
        std::memcpy(ev.r.data, data, len);
    return put_event(of(dp)->fd, &ev, offsetof(decltype(ev), r.data) + len);
}

int linux_reply_set(uhid_dev *dp, uint32_t id, int err)
{
    struct {
        uint32_t type;
        uhid_set_report_reply_req r;
    } __attribute__((packed)) ev;
    ev.type = UHID_SET_REPORT_REPLY;
    ev.r.id = id;
    ev.r.err = static_cast<uint16_t>(err);
    return put_event(of(dp)->fd, &ev, sizeof ev);
}

void linux_stop(uhid_dev *dp)
{
    const uint64_t one = 1;
    ssize_t w;
    do
        w = write(of(dp)->wake, &one, sizeof one);
    while (w < 0 && errno == EINTR);
}

int linux_destroy(uhid_dev *dp)
{
    linux_dev *d = of(dp);
    const uint32_t type = UHID_DESTROY;
    int r = put_event(d->fd, &type, sizeof type);
    const int e = errno;
    if (close(d->fd) != 0 && r == 0)
        r = -1;
    close(d->wake);
    delete d;
    if (r != 0)
        errno = e;
    return r;
}

}  // namespace

void uhid_linux_set_path(const char *path)
{
    node_path = path ? path : "/dev/uhid";
}

const uhid_ops uhid_linux_ops = {
    "uhid", linux_create, linux_input, linux_next_request, linux_reply_get, linux_reply_set, linux_stop, linux_destroy,
};

#endif
