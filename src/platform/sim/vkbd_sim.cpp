// The simulated keyboards: every record written becomes one line of a
// capture file, and status records come from a source a test or a replay
// controls, so that the keyboard driver can be watched without a system
// keyboard.
//
// Keyboards are numbered in the order of their opens in the process, from
// 0. Each open takes the files named by KELMO_SIM_VKBD (the capture, opened
// for appending so that several keyboards, processes and runs add up; the
// null device when unset) and KELMO_SIM_VKBD_LEDS (the status source) at
// that moment.
//
// The status source is read by one thread per source file, started by the
// first read of a keyboard that names it and ended and joined when the last
// open keyboard that names it closes; it hands each line to the keyboard it
// names, and a read waits on a condition variable for a line for its
// keyboard. A FIFO is opened read-write, so that it never ends and the
// reading thread simply waits until a writer sends more; a regular file is
// read once, to its end, after which reads that find nothing queued fail
// with ENODATA. Without a source a read waits until the
// handle is closed. The line format is in docs/scenario.md.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/vkbd_backend.h"
#include "platform/sim/capture.h"
#include "platform/write_whole.h"

namespace {

struct led_item {
    enum kind_t { RECORD, INTERRUPT, FAIL } kind;
    int32_t mask;
    int len;  // bytes of the record, 0 .. VKBD_STATUS_MAX
};

struct sim_kbd {
    int number;
    int fd;            // the capture descriptor, which is also the handle
    std::string leds;  // the status source, empty for none
    bool closed = false;
};

// The reader of one status source, while a keyboard that reads it is open:
// the last one to close ends the reader and joins it.
struct led_source {
    bool ended = false;
    int err = 0;  // why it ended
    int wake[2] = {-1, -1};  // a byte written to wake[1] ends the reader
    std::thread reader;
};

// Everything the keyboards share, made once and never destroyed: reads may
// still wait on the condition variable when the process exits, and
// destroying a condition variable with waiters blocks for ever.
struct sim_state {
    std::mutex lock;
    std::condition_variable cv;                  // a line was queued, a source ended or a keyboard closed
    std::map<int, std::shared_ptr<sim_kbd>> kbds;    // by handle
    int next_number = 0;
    std::map<int, std::deque<led_item>> led_queues;  // by keyboard number
    std::map<std::string, std::shared_ptr<led_source>> sources;  // by path, while its reader runs
};
sim_state &sim = *new sim_state;  // every member guarded by sim.lock
std::mutex &sim_lock = sim.lock;
std::condition_variable &sim_cv = sim.cv;
std::map<int, std::shared_ptr<sim_kbd>> &kbds = sim.kbds;
std::map<int, std::deque<led_item>> &led_queues = sim.led_queues;
std::map<std::string, std::shared_ptr<led_source>> &sources = sim.sources;

bool parse_int(const char *w, long lo, long hi, long *out)
{
    char *end;
    errno = 0;
    long v = std::strtol(w, &end, 0);
    if (errno || end == w || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "KBDNUM MASK [LENGTH]", "KBDNUM eintr" or "KBDNUM fail"; anything else is
// skipped, and so is the rest of a line from '#' on.
void take_line(char *line)
{
    if (char *hash = std::strchr(line, '#'))
        *hash = '\0';
    char *words[4];
    int n = 0;
    char *save;
    for (char *w = strtok_r(line, " \t\r", &save); w; w = strtok_r(nullptr, " \t\r", &save)) {
        if (n == 4)
            return;
        words[n++] = w;
    }
    long num, mask = 0, len = sizeof(vkbd_status);
    if (n < 2 || n > 3 || !parse_int(words[0], 0, 1000000, &num))
        return;
    led_item item = {led_item::RECORD, 0, 0};
    if (n == 2 && std::strcmp(words[1], "eintr") == 0) {
        item.kind = led_item::INTERRUPT;
    } else if (n == 2 && std::strcmp(words[1], "fail") == 0) {
        item.kind = led_item::FAIL;
    } else {
        if (!parse_int(words[1], INT32_MIN, UINT32_MAX, &mask))
            return;
        if (n == 3 && !parse_int(words[2], 0, VKBD_STATUS_MAX, &len))
            return;
        item.mask = static_cast<int32_t>(static_cast<uint32_t>(mask));
        item.len = static_cast<int>(len);
    }
    std::lock_guard<std::mutex> g(sim_lock);
    led_queues[static_cast<int>(num)].push_back(item);
    sim_cv.notify_all();
}

void end_source(led_source *src, int err)
{
    std::lock_guard<std::mutex> g(sim_lock);
    src->ended = true;
    src->err = err;
    sim_cv.notify_all();
}

void read_source(std::string path, led_source *src)
{
#if defined(__linux__)
    // Not the name of the keyboard task that started it: it serves every
    // keyboard reading this source.
    pthread_setname_np(pthread_self(), "vkbd sim leds");
#endif
    struct stat st;
    const bool fifo = stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    int fd = open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        end_source(src, errno);
        return;
    }
    char buf[4096];
    std::string pending;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {src->wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            p[0].revents = POLLIN;  // the read says what is wrong
        }
        if (p[1].revents) {
            close(fd);  // its last keyboard closed
            return;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENODATA;
            if (!pending.empty())
                take_line(pending.data());
            close(fd);
            end_source(src, err);
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            pending[nl] = '\0';
            take_line(&pending[start]);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
}

std::shared_ptr<sim_kbd> find_kbd(int h)
{
    auto it = kbds.find(h);
    return it == kbds.end() ? nullptr : it->second;
}

int sim_open(const vkbd_collection *, const input_identity *)
{
    const char *leds = std::getenv("KELMO_SIM_VKBD_LEDS");
    const int fd = sim_capture_open("KELMO_SIM_VKBD");
    if (fd < 0)
        return -1;
    auto k = std::make_shared<sim_kbd>();
    k->fd = fd;
    if (leds)
        k->leds = leds;
    std::lock_guard<std::mutex> g(sim_lock);
    k->number = sim.next_number++;
    kbds[fd] = k;
    return fd;
}

ssize_t sim_write(int h, const int32_t *codes, int n)
{
    // "vkbd N" and " 0x.." per code: at most 64 codes of 11 characters.
    char line[32 + VKBD_RECORD_MAX / 4 * 12];
    std::lock_guard<std::mutex> g(sim_lock);
    std::shared_ptr<sim_kbd> k = find_kbd(h);
    if (!k) {
        errno = EBADF;
        return -1;
    }
    int len = snprintf(line, sizeof line, "vkbd %d", k->number);
    for (int i = 0; i < n; i++)
        len += snprintf(line + len, sizeof line - static_cast<size_t>(len), " 0x%02x",
                        static_cast<unsigned>(codes[i]));
    line[len++] = '\n';
    if (write_whole(h, line, static_cast<size_t>(len)) != 0)
        return -1;  // a line that went in part did not get through
    return static_cast<ssize_t>(n) * 4;
}

ssize_t sim_read(int h, void *buf, size_t size)
{
    std::unique_lock<std::mutex> lk(sim_lock);
    std::shared_ptr<sim_kbd> k = find_kbd(h);
    if (!k) {
        errno = EBADF;
        return -1;
    }
    if (!k->leds.empty() && !sources.count(k->leds)) {
        auto src = std::make_shared<led_source>();
        if (pipe(src->wake) != 0)
            return -1;
        fcntl(src->wake[0], F_SETFD, FD_CLOEXEC);
        fcntl(src->wake[1], F_SETFD, FD_CLOEXEC);
        src->reader = std::thread(read_source, k->leds, src.get());
        sources[k->leds] = src;
    }
    // Held while this keyboard reads: it stays in the map until k closes.
    const std::shared_ptr<led_source> src = k->leds.empty() ? nullptr : sources[k->leds];
    for (;;) {
        if (k->closed) {
            errno = EBADF;
            return -1;
        }
        std::deque<led_item> &q = led_queues[k->number];
        if (!q.empty()) {
            const led_item item = q.front();
            q.pop_front();
            if (item.kind == led_item::INTERRUPT) {
                errno = EINTR;
                return -1;
            }
            if (item.kind == led_item::FAIL) {
                errno = EIO;
                return -1;
            }
            unsigned char rec[VKBD_STATUS_MAX] = {};
            std::memcpy(rec + VKBD_STATUS_LEDS, &item.mask, sizeof item.mask);
            const size_t n = std::min(size, static_cast<size_t>(item.len));
            std::memcpy(buf, rec, n);
            return static_cast<ssize_t>(n);
        }
        if (src && src->ended) {
            errno = src->err;
            return -1;
        }
        sim_cv.wait(lk);
    }
}

int sim_name(int h, char *buf, size_t size)
{
    std::lock_guard<std::mutex> g(sim_lock);
    std::shared_ptr<sim_kbd> k = find_kbd(h);
    if (!k) {
        errno = EBADF;
        return -1;
    }
    snprintf(buf, size, "vkbdctl%d", k->number);
    return 0;
}

int sim_close(int h)
{
    std::unique_lock<std::mutex> lk(sim_lock);
    std::shared_ptr<sim_kbd> k = find_kbd(h);
    if (!k) {
        errno = EBADF;
        return -1;
    }
    k->closed = true;
    kbds.erase(h);
    sim_cv.notify_all();
    // The last keyboard of a source ends its reader.
    std::shared_ptr<led_source> src;
    auto it = k->leds.empty() ? sources.end() : sources.find(k->leds);
    if (it != sources.end()) {
        bool used = false;
        for (const auto &[handle, other] : kbds)
            used = used || other->leds == k->leds;
        if (!used) {
            src = it->second;
            sources.erase(it);
        }
    }
    const int r = close(h);
    lk.unlock();
    if (src) {
        const char byte = 0;
        if (write(src->wake[1], &byte, 1) != 1) {
        }
        src->reader.join();  // it takes sim_lock for every line
        close(src->wake[0]);
        close(src->wake[1]);
    }
    return r;
}

}  // namespace

int vkbd_sim_number(int handle)
{
    std::lock_guard<std::mutex> g(sim_lock);
    std::shared_ptr<sim_kbd> k = find_kbd(handle);
    return k ? k->number : -1;
}

const vkbd_ops vkbd_sim_ops = {"sim", sim_open, sim_write, sim_read, sim_name, sim_close, nullptr, false};
