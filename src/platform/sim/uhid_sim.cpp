// The simulated HID devices of the system: what the kernel would be given
// becomes lines of a capture file, and what it asks comes from a request
// file, so that the virtual HID driver can be watched without a kernel.
//
// Devices are numbered in the order of their creation in the process, from
// 0. Each creation takes the files named by KELMO_SIM_UHID (the capture,
// opened for appending; the null device when unset) and
// KELMO_SIM_UHID_REQUESTS (the requests) at that moment. A device is
// started by a driver of the simulated kernel as soon as it is made: its
// first request is UHID_RQ_START. Then come the lines of the request file
// for its number, in order, read once at its first wait for a request; after
// them a wait lasts until its time runs out or the device is stopped. The
// line formats are in docs/scenario.md.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "platform/uhid_backend.h"
#include "platform/sim/capture.h"
#include "platform/write_whole.h"

namespace {

struct sim_dev {
    uhid_dev head;
    int number;
    int fd;                // the capture
    std::string requests;  // the request file, empty for none
    bool loaded = false;   // its lines are in queue
    bool stopped = false;
    uint32_t next_id = 1;
    std::deque<uhid_request> queue;
    std::mutex lock;  // guards loaded, stopped, next_id and queue
    std::condition_variable cv;
};

std::mutex number_lock;
int next_number;

sim_dev *of(uhid_dev *d)
{
    return reinterpret_cast<sim_dev *>(d);
}

// Appends one line (line ends with '\n'): 0, or -1 with errno set.
int put_line(int fd, const std::string &line)
{
    return write_whole(fd, line.data(), line.size());
}

void put_hex(std::string &line, const uint8_t *data, size_t len)
{
    char b[4];
    for (size_t i = 0; i < len; i++) {
        snprintf(b, sizeof b, " %02x", data[i]);
        line += b;
    }
}

std::string head_of(const sim_dev *d, const char *what)
{
    char b[48];
    snprintf(b, sizeof b, "uhid %d %s", d->number, what);
    return b;
}

bool parse_num(const char *w, long lo, long hi, long *out, int base = 0)
{
    char *end;
    errno = 0;
    long v = std::strtol(w, &end, base);
    if (errno || end == w || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_type(const char *w, uint8_t *out)
{
    static const char *const names[] = {"feature", "output", "input"};  // uhid_rq_type order
    for (uint8_t i = 0; i < 3; i++) {
        if (std::strcmp(w, names[i]) == 0) {
            *out = i;
            return true;
        }
    }
    return false;
}

// "N start|stop|open|close", "N output HEX...", "N get-report TYPE RNUM",
// "N set-report TYPE RNUM HEX..."; lines for other devices, comments from
// '#' and lines that say nothing else are skipped.
void take_line(sim_dev *d, char *line)
{
    if (char *hash = std::strchr(line, '#'))
        *hash = '\0';
    char *save;
    char *w = strtok_r(line, " \t\r\n", &save);
    long num;
    if (!w || !parse_num(w, 0, 1000000, &num) || num != d->number)
        return;
    char *kind = strtok_r(nullptr, " \t\r\n", &save);
    if (!kind)
        return;
    uhid_request rq = {};
    bool with_data = false;
    if (std::strcmp(kind, "start") == 0) {
        rq.kind = UHID_RQ_START;
    } else if (std::strcmp(kind, "stop") == 0) {
        rq.kind = UHID_RQ_STOP;
    } else if (std::strcmp(kind, "open") == 0) {
        rq.kind = UHID_RQ_OPEN;
    } else if (std::strcmp(kind, "close") == 0) {
        rq.kind = UHID_RQ_CLOSE;
    } else if (std::strcmp(kind, "output") == 0) {
        rq.kind = UHID_RQ_OUTPUT;
        rq.rtype = UHID_RT_OUTPUT;
        with_data = true;
    } else if (std::strcmp(kind, "get-report") == 0 || std::strcmp(kind, "set-report") == 0) {
        rq.kind = kind[0] == 'g' ? UHID_RQ_GET_REPORT : UHID_RQ_SET_REPORT;
        char *t = strtok_r(nullptr, " \t\r\n", &save);
        char *r = strtok_r(nullptr, " \t\r\n", &save);
        long rnum;
        if (!t || !r || !parse_type(t, &rq.rtype) || !parse_num(r, 0, 255, &rnum))
            return;
        rq.rnum = static_cast<uint8_t>(rnum);
        rq.id = d->next_id++;
        with_data = rq.kind == UHID_RQ_SET_REPORT;
    } else {
        return;
    }
    if (with_data) {
        for (char *b = strtok_r(nullptr, " \t\r\n", &save); b; b = strtok_r(nullptr, " \t\r\n", &save)) {
            long v;
            if (rq.size == UHID_DEV_DATA_MAX || !parse_num(b, 0, 255, &v, 16))
                return;
            rq.data[rq.size++] = static_cast<uint8_t>(v);
        }
    }
    d->queue.push_back(rq);
}

// The device's lines of the request file (d->lock held).
void load_requests(sim_dev *d)
{
    d->loaded = true;
    if (d->requests.empty())
        return;
    FILE *f = std::fopen(d->requests.c_str(), "re");
    if (!f)
        return;
    char line[16384];
    while (std::fgets(line, sizeof line, f))
        take_line(d, line);
    std::fclose(f);
}

uhid_dev *sim_create(const uhid_dev_info *info)
{
    const char *req = std::getenv("KELMO_SIM_UHID_REQUESTS");
    const int fd = sim_capture_open("KELMO_SIM_UHID");
    if (fd < 0)
        return nullptr;
    sim_dev *d = new (std::nothrow) sim_dev();
    if (!d) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    d->head.ops = &uhid_sim_ops;
    d->fd = fd;
    if (req)
        d->requests = req;
    {
        std::lock_guard<std::mutex> g(number_lock);
        d->number = next_number++;
    }
    char name[INPUT_IDENTITY_NAME_MAX + 16];
    if (info->id.name[0])
        snprintf(name, sizeof name, "%s", info->id.name);
    else
        snprintf(name, sizeof name, "HID %04x:%04x", info->id.vendor, info->id.product);
    char b[512];
    snprintf(b, sizeof b, " bus 0x%04x vendor 0x%04x product 0x%04x version 0x%04x name \"%s\" phys \"%s\" uniq \"%s\" rdesc",
             info->id.bustype, info->id.vendor, info->id.product, info->id.version, name, info->id.phys, info->id.uniq);
    std::string line = head_of(d, "create") + b;
    put_hex(line, info->rdesc, static_cast<size_t>(info->rsz));
    line += '\n';
    if (put_line(fd, line) != 0) {
        const int e = errno;
        close(fd);
        delete d;
        errno = e;
        return nullptr;
    }
    uhid_request start = {};
    start.kind = UHID_RQ_START;
    d->queue.push_back(start);
    return &d->head;
}

int sim_input(uhid_dev *dp, const uint8_t *data, size_t len)
{
    sim_dev *d = of(dp);
    std::string line = head_of(d, "input");
    put_hex(line, data, len);
    line += '\n';
    return put_line(d->fd, line);
}

int sim_next_request(uhid_dev *dp, uhid_request *rq, int timeout_ms)
{
    sim_dev *d = of(dp);
    std::unique_lock<std::mutex> lk(d->lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (d->stopped) {
            errno = ECANCELED;
            return -1;
        }
        if (!d->queue.empty()) {
            *rq = d->queue.front();
            d->queue.pop_front();
            return 1;
        }
        if (!d->loaded) {
            load_requests(d);
            continue;
        }
        if (timeout_ms < 0)
            d->cv.wait(lk);
        else if (d->cv.wait_until(lk, until) == std::cv_status::timeout && !d->stopped)
            return 0;
    }
}

int sim_reply_get(uhid_dev *dp, uint32_t id, int err, const uint8_t *data, size_t len)
{
    sim_dev *d = of(dp);
    char b[48];
    snprintf(b, sizeof b, " %u err %d", id, err);
    std::string line = head_of(d, "get-report-reply") + b;
    put_hex(line, data, len);
    line += '\n';
    return put_line(d->fd, line);
}

int sim_reply_set(uhid_dev *dp, uint32_t id, int err)
{
    sim_dev *d = of(dp);
    char b[48];
    snprintf(b, sizeof b, " %u err %d\n", id, err);
    return put_line(d->fd, head_of(d, "set-report-reply") + b);
}

void sim_stop(uhid_dev *dp)
{
    sim_dev *d = of(dp);
    std::lock_guard<std::mutex> g(d->lock);
    d->stopped = true;
    d->cv.notify_all();
}

int sim_destroy(uhid_dev *dp)
{
    sim_dev *d = of(dp);
    int r = put_line(d->fd, head_of(d, "destroy") + "\n");
    close(d->fd);
    delete d;
    return r;
}

}  // namespace

int uhid_sim_number(const uhid_dev *d)
{
    return reinterpret_cast<const sim_dev *>(d)->number;
}

const uhid_ops uhid_sim_ops = {
    "sim", sim_create, sim_input, sim_next_request, sim_reply_get, sim_reply_set, sim_stop, sim_destroy,
};
