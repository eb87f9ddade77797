// CUSE nodes as kernel character devices through libfuse3. Each node is one
// CUSE connection (/dev/cuse) with its own libfuse session; the kernel makes
// /dev/<name> and passes every client request of it to the session, where
// the caller's worker threads pick it up.
//
// Threading. libfuse's own loops do not fit: the single-threaded loop would
// stop every node while one read waits for a report, and the multi-threaded
// one runs threads of its own. Instead every worker (cuse_wait_and_process)
// polls the connections of all nodes, each set non-blocking, and the worker
// that wins a request reads it and runs its method to the end before it
// takes the next one; the others find nothing to read and poll again. A
// method that waits therefore holds exactly one worker, and requests of the
// node that arrive meanwhile (the second read that gets busy, a write, the
// release of a closed file) are served by the others.
//
// The kernel side of a request that has reached us cannot be abandoned by
// the client, not even with SIGKILL: it waits for our reply. A signal to
// the client becomes an interrupt request, which a second worker turns into
// an interrupt of the first one's wait (cuse_cond_wait), so a reader blocked
// on an idle device can be stopped.
//
// Client memory. A read replies with the bytes the method copied out and a
// write hands over the bytes the client wrote; both are reached through a
// window of made-up client addresses starting at WINDOW_BASE, as the kernel
// does not tell us the client's buffer address. An ioctl is unrestricted:
// the kernel tells us nothing about the memory it needs, so the method runs
// and every client range it touches that we do not have yet is asked for
// with a retry; the kernel then sends the request again with those ranges
// fetched, and the method runs again, until a run finds everything. Ranges
// copied out are also fetched in, so that bytes a run does not write go back
// unchanged.
#include "platform/platform_caps.h"
#if KELMO_HAVE_CUSE_FUSE3  // libfuse3's CUSE is Linux's

#define FUSE_USE_VERSION 31

#include <cuse_lowlevel.h>
#include <fcntl.h>
#include <fuse_log.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cuse.h"
#include "platform/cuse_backend.h"

namespace {

constexpr const char *CUSE_CHANNEL = "/dev/cuse";
constexpr uintptr_t WINDOW_BASE = 0x1000;
constexpr size_t READ_MAX = 1u << 20;      // bytes of one read handed to a method
constexpr size_t IOCTL_REGIONS_MAX = 16;   // client ranges of one ioctl
constexpr size_t IOCTL_BYTES_MAX = 65536;  // in each direction; the kernel allows 32 pages
constexpr size_t IOCTL_STATES_MAX = 64;    // ioctls between two rounds, per node
constexpr int INIT_TIMEOUT_MS = 5000;

struct region {
    uintptr_t addr;
    size_t len;
    bool out;  // also written back to the client
};

// An ioctl between two rounds: the ranges asked for in the last retry, in
// the order the kernel returns them. One client thread has at most one ioctl
// in progress, so the open file and the thread name it.
struct ioctl_state {
    uint64_t fh;
    pid_t pid;
    unsigned cmd;
    uintptr_t arg;
    std::vector<region> regions;
};

struct open_file {
    uint64_t fh;
    int fflags;                // as opened
    fuse_pollhandle *ph;       // a poll waiting for a wake-up, or null
};

struct node {
    uint64_t id = 0;  // names the node's receive buffers, never reused
    cuse_dev *cdev = nullptr;
    fuse_session *se = nullptr;
    int fd = -1;
    bool ready = false;  // the kernel's CUSE_INIT was answered
    std::atomic<bool> dead{false};
    std::string made_path;  // a device node we had to make ourselves

    int users = 0;  // workers holding the node (st.lock)

    std::mutex lock;  // guards the fields below
    std::vector<open_file> files;
    uint64_t next_fh = 1;
    std::deque<ioctl_state> ioctls;
};

struct backend_state {
    std::mutex lock;  // guards nodes, kicks, next_id and the nodes' users
    std::condition_variable released;  // a worker let go of its nodes
    std::vector<node *> nodes;
    std::vector<int> kicks;  // one eventfd per worker, to see new nodes and stops
    uint64_t next_id = 1;
    std::atomic<int> pollers{0};

    std::mutex unit_lock;  // guards the two below
    std::set<std::pair<int, int>> local_units;  // (id, unit) without a lock file
    std::vector<std::string> unit_files;
};

// Never destroyed: workers keep serving while the process runs its exit
// handlers.
backend_state &st = *new backend_state;

// --- the request being served on this thread ---------------------------------

struct request {
    enum kind_t { PLAIN, READ, WRITE, IOCTL } kind = PLAIN;
    // READ and WRITE: the window [WINDOW_BASE, WINDOW_BASE + len).
    size_t len = 0;
    uint8_t *out = nullptr;       // READ: the reply
    size_t filled = 0;            // READ: bytes of out from 0 that are defined
    const uint8_t *in = nullptr;  // WRITE: the client's bytes
    // IOCTL
    std::vector<region> *regions = nullptr;
    uint8_t *shadow = nullptr;  // the fetched bytes of every region, back to back
    std::vector<size_t> offsets;
    bool missing = false;  // a range was asked for: this run does not count
    cuse_wait_slot slot;
};

thread_local request *current;

void on_interrupt(fuse_req_t, void *data)
{
    cuse_wait_slot *slot = static_cast<cuse_wait_slot *>(data);
    cuse_slot_interrupt(slot);
}

// Makes r the current request for the method call and lets an interrupt of
// the client reach its wait (req may be null when the client's request has
// been answered already). Unregistering takes libfuse's request lock, so an
// interrupt still in progress ends before the slot goes away.
class serving {
public:
    serving(fuse_req_t req, request &r) : req_(req)
    {
        current = &r;
        if (req_)
            fuse_req_interrupt_func(req_, on_interrupt, &r.slot);
    }
    ~serving()
    {
        if (req_)
            fuse_req_interrupt_func(req_, nullptr, nullptr);
        current = nullptr;
    }
    serving(const serving &) = delete;
    serving &operator=(const serving &) = delete;

private:
    fuse_req_t req_;
};

int errno_of(int code)
{
    switch (code) {
    case CUSE_ERR_BUSY: return EBUSY;
    case CUSE_ERR_WOULDBLOCK: return EAGAIN;
    case CUSE_ERR_INVALID: return EINVAL;
    case CUSE_ERR_NO_MEMORY: return ENOMEM;
    case CUSE_ERR_FAULT: return EFAULT;
    case CUSE_ERR_SIGNAL: return EINTR;
    case CUSE_ERR_NOT_LOADED: return ENXIO;
    default: return EIO;
    }
}

int fflags_of(int flags)
{
    int f = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: f = CUSE_FFLAG_READ; break;
    case O_WRONLY: f = CUSE_FFLAG_WRITE; break;
    default: f = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE; break;
    }
    if (flags & O_NONBLOCK)
        f |= CUSE_FFLAG_NONBLOCK;
    return f;
}

node *node_of(fuse_req_t req)
{
    return static_cast<node *>(fuse_req_userdata(req));
}

// --- libfuse's callbacks ------------------------------------------------------

void ll_init_done(void *userdata)
{
    static_cast<node *>(userdata)->ready = true;
}

void ll_open(fuse_req_t req, fuse_file_info *fi)
{
    node *n = node_of(req);
    const int ff = fflags_of(fi->flags);
    request r;
    int res;
    {
        serving s(req, r);
        res = cuse_serve_open(n->cdev, ff);
    }
    if (res != 0) {
        fuse_reply_err(req, errno_of(res < 0 ? res : CUSE_ERR_OTHER));
        return;
    }
    uint64_t fh;
    {
        std::lock_guard<std::mutex> g(n->lock);
        fh = n->next_fh++;
        n->files.push_back({fh, ff, nullptr});
    }
    fi->fh = fh;
    fi->nonseekable = 1;
    fi->direct_io = 1;
    if (fuse_reply_open(req, fi) != 0) {
        // The client is gone (interrupted before the reply): no release will
        // come for this open, so close it here.
        {
            std::lock_guard<std::mutex> g(n->lock);
            n->files.erase(std::remove_if(n->files.begin(), n->files.end(),
                                          [fh](const open_file &f) { return f.fh == fh; }),
                           n->files.end());
        }
        request c;
        serving s(nullptr, c);  // the reply has freed req
        cuse_serve_close(n->cdev, ff);
    }
}

void ll_release(fuse_req_t req, fuse_file_info *fi)
{
    node *n = node_of(req);
    int ff = fflags_of(fi->flags);
    {
        std::lock_guard<std::mutex> g(n->lock);
        for (auto it = n->files.begin(); it != n->files.end(); ++it)
            if (it->fh == fi->fh) {
                ff = it->fflags;
                if (it->ph) {
                    fuse_pollhandle_destroy(it->ph);
                    st.pollers--;
                }
                n->files.erase(it);
                break;
            }
        n->ioctls.erase(std::remove_if(n->ioctls.begin(), n->ioctls.end(),
                                       [fi](const ioctl_state &s) { return s.fh == fi->fh; }),
                        n->ioctls.end());
    }
    request r;
    {
        serving s(req, r);
        cuse_serve_close(n->cdev, ff);
    }
    fuse_reply_err(req, 0);
}

void ll_read(fuse_req_t req, size_t size, off_t, fuse_file_info *fi)
{
    thread_local std::vector<uint8_t> reply;
    node *n = node_of(req);
    const cuse_methods *m = n->cdev->methods;
    if (!m->cm_read) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const size_t want = std::min(size, READ_MAX);
    if (reply.size() < want)
        reply.resize(want);
    request r;
    r.kind = request::READ;
    r.len = want;
    r.out = reply.data();
    int res;
    {
        serving s(req, r);
        res = cuse_serve_read(n->cdev, fflags_of(fi->flags), reinterpret_cast<void *>(WINDOW_BASE),
                              static_cast<int>(want));
    }
    if (res < 0) {
        fuse_reply_err(req, errno_of(res));
        return;
    }
    const size_t got = std::min(static_cast<size_t>(res), want);
    // Never send what an earlier request left in the buffer.
    if (got > r.filled)
        std::memset(reply.data() + r.filled, 0, got - r.filled);
    fuse_reply_buf(req, reinterpret_cast<const char *>(reply.data()), got);
}

void ll_write(fuse_req_t req, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    node *n = node_of(req);
    const cuse_methods *m = n->cdev->methods;
    if (!m->cm_write) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    request r;
    r.kind = request::WRITE;
    r.len = std::min(size, static_cast<size_t>(INT_MAX));
    r.in = reinterpret_cast<const uint8_t *>(buf);
    int res;
    {
        serving s(req, r);
        res = cuse_serve_write(n->cdev, fflags_of(fi->flags), reinterpret_cast<const void *>(WINDOW_BASE),
                               static_cast<int>(r.len));
    }
    if (res < 0)
        fuse_reply_err(req, errno_of(res));
    else
        fuse_reply_write(req, std::min(static_cast<size_t>(res), size));
}

void ll_poll(fuse_req_t req, fuse_file_info *fi, fuse_pollhandle *ph)
{
    node *n = node_of(req);
    // Kernels too old to say which events are wanted ask for all of them.
    const unsigned want = fi->poll_events ? fi->poll_events : (POLLIN | POLLOUT);
    int events = 0;
    if (want & (POLLIN | POLLRDNORM))
        events |= CUSE_POLL_READ;
    if (want & (POLLOUT | POLLWRNORM))
        events |= CUSE_POLL_WRITE;
    int ff = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;
    {
        // The handle is kept before the method looks, so that a wake-up
        // between the two is not lost.
        std::lock_guard<std::mutex> g(n->lock);
        for (open_file &f : n->files)
            if (f.fh == fi->fh) {
                ff = f.fflags;
                if (ph) {
                    if (f.ph)
                        fuse_pollhandle_destroy(f.ph);
                    else
                        st.pollers++;
                    f.ph = ph;
                    ph = nullptr;
                }
                break;
            }
    }
    if (ph)  // no such open file
        fuse_pollhandle_destroy(ph);
    request r;
    int res;
    {
        serving s(req, r);
        res = cuse_serve_poll(n->cdev, ff, events);
    }
    unsigned rev = 0;
    if (res < 0) {
        rev = POLLERR;
    } else {
        if (res & CUSE_POLL_READ)
            rev |= POLLIN | POLLRDNORM;
        if (res & CUSE_POLL_WRITE)
            rev |= POLLOUT | POLLWRNORM;
    }
    fuse_reply_poll(req, rev);
}

// Ranges of an ioctl: the kernel's next round must fetch all of them and may
// write back those marked out.
bool add_region(request &r, uintptr_t addr, size_t len, bool out)
{
    std::vector<region> &regs = *r.regions;
    if (regs.size() >= IOCTL_REGIONS_MAX)
        return false;
    size_t in_total = len, out_total = out ? len : 0;
    for (const region &g : regs) {
        in_total += g.len;
        if (g.out)
            out_total += g.len;
    }
    if (in_total > IOCTL_BYTES_MAX || out_total > IOCTL_BYTES_MAX)
        return false;
    regs.push_back({addr, len, out});
    return true;
}

// The region holding all of [addr, addr + len), or -1.
int find_region(const request &r, uintptr_t addr, size_t len, bool need_out)
{
    const std::vector<region> &regs = *r.regions;
    for (size_t i = 0; i < regs.size(); i++) {
        const region &g = regs[i];
        if (need_out && !g.out)
            continue;
        if (addr >= g.addr && addr - g.addr <= g.len && len <= g.len - (addr - g.addr))
            return static_cast<int>(i);
    }
    return -1;
}

// An ioctl's access to memory it does not have yet: one new range per run,
// because whatever the method does after a failed copy may rest on bytes it
// never got.
int ask_for(request &r, uintptr_t addr, size_t len, bool out)
{
    if (r.missing)
        return CUSE_ERR_FAULT;
    if (!add_region(r, addr, len, out))
        return CUSE_ERR_NO_MEMORY;
    r.missing = true;
    return CUSE_ERR_FAULT;
}

void ll_ioctl(fuse_req_t req, int cmd, void *arg, fuse_file_info *fi, unsigned flags, const void *in_buf,
              size_t in_bufsz, size_t out_bufsz)
{
    node *n = node_of(req);
    const cuse_methods *m = n->cdev->methods;
    // A 32-bit client lays its argument structures out differently.
    if ((flags & FUSE_IOCTL_COMPAT) || !m->cm_ioctl) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    const unsigned ucmd = static_cast<unsigned>(cmd);
    const uintptr_t uarg = reinterpret_cast<uintptr_t>(arg);
    const pid_t pid = fuse_req_ctx(req)->pid;
    std::vector<region> regions;
    int ff = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;
    {
        std::lock_guard<std::mutex> g(n->lock);
        for (const open_file &f : n->files)
            if (f.fh == fi->fh)
                ff = f.fflags;
        // A round comes back with exactly the ranges asked for; anything else
        // is a new ioctl of that client thread.
        for (auto it = n->ioctls.begin(); it != n->ioctls.end(); ++it) {
            if (it->fh != fi->fh || it->pid != pid)
                continue;
            size_t in_total = 0, out_total = 0;
            for (const region &rg : it->regions) {
                in_total += rg.len;
                if (rg.out)
                    out_total += rg.len;
            }
            if (it->cmd == ucmd && it->arg == uarg && in_total == in_bufsz && out_total == out_bufsz)
                regions = std::move(it->regions);
            n->ioctls.erase(it);
            break;
        }
    }
    size_t in_total = 0;
    for (const region &rg : regions)
        in_total += rg.len;
    if (in_total != in_bufsz) {
        fuse_reply_err(req, EIO);
        return;
    }

    std::vector<uint8_t> shadow(in_buf ? static_cast<const uint8_t *>(in_buf) : nullptr,
                                in_buf ? static_cast<const uint8_t *>(in_buf) + in_bufsz : nullptr);
    request r;
    r.kind = request::IOCTL;
    r.regions = &regions;
    r.shadow = shadow.data();
    size_t off = 0;
    for (const region &rg : regions) {
        r.offsets.push_back(off);
        off += rg.len;
    }
    int res;
    {
        serving s(req, r);
        res = cuse_serve_ioctl(n->cdev, ff, ucmd, arg);
    }

    if (r.missing) {
        std::vector<iovec> in_iov, out_iov;
        for (const region &rg : regions) {
            iovec v = {reinterpret_cast<void *>(rg.addr), rg.len};
            in_iov.push_back(v);
            if (rg.out)
                out_iov.push_back(v);
        }
        {
            std::lock_guard<std::mutex> g(n->lock);
            if (n->ioctls.size() >= IOCTL_STATES_MAX)
                n->ioctls.pop_front();
            n->ioctls.push_back({fi->fh, pid, ucmd, uarg, regions});
        }
        fuse_reply_ioctl_retry(req, in_iov.data(), in_iov.size(), out_iov.data(), out_iov.size());
        return;
    }
    if (res < 0) {
        fuse_reply_err(req, errno_of(res));
        return;
    }
    std::vector<iovec> out_iov;
    for (size_t i = 0; i < regions.size(); i++)
        if (regions[i].out)
            out_iov.push_back({shadow.data() + r.offsets[i], regions[i].len});
    if (out_iov.empty())
        fuse_reply_ioctl(req, res, nullptr, 0);
    else
        fuse_reply_ioctl_iov(req, res, out_iov.data(), static_cast<int>(out_iov.size()));
}

const cuse_lowlevel_ops lowlevel_ops = {
    nullptr,       // init
    ll_init_done,  // init_done
    nullptr,       // destroy
    ll_open,
    ll_read,
    ll_write,
    nullptr,  // flush
    ll_release,
    nullptr,  // fsync
    ll_ioctl,
    ll_poll,
};

ssize_t io_read(int fd, void *buf, size_t len, void *)
{
    return read(fd, buf, len);
}

ssize_t io_writev(int fd, iovec *iov, int count, void *)
{
    return writev(fd, iov, count);
}

const fuse_custom_io custom_io = {io_writev, io_read, nullptr, nullptr};

// libfuse's own complaints, to the system log with its levels.
void fuse_to_syslog(enum fuse_log_level level, const char *fmt, va_list ap)
{
    vsyslog(static_cast<int>(level), fmt, ap);
}

// --- device nodes and unit numbers ---------------------------------------------

void remove_own_files()
{
    {
        std::lock_guard<std::mutex> g(st.lock);
        for (node *n : st.nodes)
            if (!n->made_path.empty())
                unlink(n->made_path.c_str());
    }
    std::lock_guard<std::mutex> g(st.unit_lock);
    for (const std::string &p : st.unit_files)
        unlink(p.c_str());
}

void register_cleanup()
{
    static std::once_flag once;
    std::call_once(once, [] { atexit(remove_own_files); });
}

// Gives /dev/<name> the owner and mode asked for. The kernel makes the node
// where devtmpfs is mounted on /dev; where it is not (containers), the node
// is made here from the device number the kernel published in sysfs, and
// removed when the process exits.
void settle_device_node(node *n)
{
    const cuse_dev *cdev = n->cdev;
    const std::string name = cdev->name;
    // Subdirectories of /dev are fine, a way out of it is not.
    if (name[0] == '/' || ("/" + name + "/").find("/../") != std::string::npos) {
        syslog(LOG_WARNING, "CUSE device %s: no node outside /dev", cdev->name);
        return;
    }
    std::string path = "/dev/" + name;
    std::string sysname = cdev->name;
    std::replace(sysname.begin(), sysname.end(), '/', '!');  // how sysfs spells a subdirectory
    dev_t rdev = 0;
    bool have_rdev = false;
    if (FILE *f = std::fopen(("/sys/class/cuse/" + sysname + "/dev").c_str(), "re")) {
        unsigned maj, min;
        if (std::fscanf(f, "%u:%u", &maj, &min) == 2) {
            rdev = makedev(maj, min);
            have_rdev = true;
        }
        std::fclose(f);
    }
    const mode_t perm = static_cast<mode_t>(cdev->mode) & 07777;
    struct stat sb;
    bool exists = lstat(path.c_str(), &sb) == 0;
    if (exists && !S_ISCHR(sb.st_mode)) {
        syslog(LOG_WARNING, "%s is not a character device; CUSE device %s is not reachable there", path.c_str(),
               cdev->name);
        return;
    }
    if (exists && have_rdev && sb.st_rdev != rdev) {
        // Left behind by an earlier process that had to make its own node:
        // the kernel has just given this name to our device.
        unlink(path.c_str());
        exists = false;
    }
    if (!exists) {
        if (!have_rdev) {
            syslog(LOG_WARNING, "CUSE device %s has no node in /dev", cdev->name);
            return;
        }
        if (mknod(path.c_str(), S_IFCHR | perm, rdev) != 0) {
            syslog(LOG_WARNING, "cannot make %s: %m", path.c_str());
            return;
        }
        n->made_path = path;
        register_cleanup();
    }
    if (chown(path.c_str(), cdev->uid, cdev->gid) != 0 || chmod(path.c_str(), perm) != 0)
        syslog(LOG_WARNING, "cannot set owner and mode of %s: %m", path.c_str());
}

// Unit numbers are shared by every process on the system: unit u of family
// id is taken while some process holds the lock of its file in the run
// directory. A file whose lock nobody holds is free, whoever made it.
int lock_unit(const std::string &path)
{
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -2;  // taken
        }
        // The owner before us may have removed the file between our open and
        // our lock; then the lock guards nothing and we start again.
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            return fd;  // kept open, and so locked, until the process ends
        close(fd);
    }
}

int f3_alloc_unit(int *unit, int id)
{
    const char *prefix = std::getenv("KELMO_RUNDIR");
    if (!prefix || !*prefix)
        prefix = "/var/run";
    std::lock_guard<std::mutex> g(st.unit_lock);
    for (int u = 0; u < 100000; u++) {
        if (st.local_units.count({id, u}))
            continue;
        char path[512];
        snprintf(path, sizeof path, "%s/kelmo.cuse.%08x.%d.lock", prefix, static_cast<unsigned>(id), u);
        int fd = lock_unit(path);
        if (fd == -2)
            continue;
        if (fd >= 0) {
            st.unit_files.push_back(path);
            register_cleanup();
        }
        // Without a usable run directory the numbers are this process's own.
        st.local_units.insert({id, u});
        *unit = u;
        return 0;
    }
    return CUSE_ERR_NO_MEMORY;
}

// --- the backend operations -------------------------------------------------------

int f3_init(void)
{
    int fd = open(CUSE_CHANNEL, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return (errno == ENOENT || errno == ENODEV || errno == ENXIO) ? CUSE_ERR_NOT_LOADED : CUSE_ERR_OTHER;
    close(fd);
    fuse_set_log_func(fuse_to_syslog);
    return 0;
}

int f3_load_module(void)
{
    static const char *const argv[] = {"modprobe", "cuse", nullptr};
    return cuse_run_loader("/sbin/modprobe", argv);
}

// Makes every worker look at the node list again (st.lock held).
void kick_all_locked()
{
    const uint64_t one = 1;
    for (int k : st.kicks)
        if (write(k, &one, sizeof one) < 0) {
            // A full counter still wakes the worker.
        }
}

int f3_create(cuse_dev *cdev)
{
    node *n = new node;
    n->cdev = cdev;
    int fd = open(CUSE_CHANNEL, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        delete n;
        errno = e;
        return -1;
    }
    std::string info = std::string("DEVNAME=") + cdev->name;
    const char *dev_info[] = {info.c_str()};
    cuse_info ci = {};
    ci.dev_info_argc = 1;
    ci.dev_info_argv = dev_info;
    ci.flags = CUSE_UNRESTRICTED_IOCTL;
    char prog[] = "kelmo";
    char *argv[] = {prog, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_session *se = cuse_lowlevel_new(&args, &ci, &lowlevel_ops, n);
    fuse_opt_free_args(&args);
    if (!se) {
        close(fd);
        delete n;
        errno = ENOMEM;
        return -1;
    }
    if (fuse_session_custom_io(se, &custom_io, fd) != 0) {
        fuse_session_destroy(se);
        close(fd);
        delete n;
        errno = ENOMEM;
        return -1;
    }
    n->se = se;
    n->fd = fd;

    // The kernel's first message is CUSE_INIT. It adds the device while it
    // takes our answer, or drops the connection if it cannot (a device of
    // that name exists), so the outcome is known before we go on.
    int err = ETIMEDOUT;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, INIT_TIMEOUT_MS) == 1 && (p.revents & POLLIN)) {
        fuse_buf buf = {};
        int got = fuse_session_receive_buf(se, &buf);
        if (got > 0)
            fuse_session_process_buf(se, &buf);
        std::free(buf.mem);
        p.revents = 0;
        poll(&p, 1, 0);
        if (got <= 0 || !n->ready)
            err = EIO;
        else if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            err = EEXIST;
        else
            err = 0;
    }
    if (err != 0) {
        fuse_session_destroy(se);  // closes fd
        delete n;
        errno = err;
        return -1;
    }
    cdev->impl = n;
    settle_device_node(n);

    std::lock_guard<std::mutex> g(st.lock);
    n->id = st.next_id++;
    st.nodes.push_back(n);
    kick_all_locked();
    return 0;
}

void f3_destroy(cuse_dev *cdev)
{
    node *n = static_cast<node *>(cdev->impl);
    {
        std::unique_lock<std::mutex> lk(st.lock);
        st.nodes.erase(std::remove(st.nodes.begin(), st.nodes.end(), n), st.nodes.end());
        // Workers polling the node let go of it at the kick; one serving a
        // request of it, once the request is done.
        kick_all_locked();
        st.released.wait(lk, [n] { return n->users == 0; });
    }
    {
        std::lock_guard<std::mutex> g(n->lock);
        for (open_file &f : n->files)
            if (f.ph) {
                fuse_pollhandle_destroy(f.ph);
                st.pollers--;
            }
        n->files.clear();
    }
    // Closing the connection takes the device away: the kernel fails what
    // its clients ask from then on.
    fuse_session_destroy(n->se);
    if (!n->made_path.empty())
        unlink(n->made_path.c_str());
    delete n;
}

// A worker's own: the eventfd that tells it about new nodes and stops, and
// one receive buffer per node (libfuse sizes them per session).
struct worker {
    int kick = -1;
    std::vector<std::pair<uint64_t, fuse_buf>> bufs;

    fuse_buf *buf_for(const node *n)
    {
        for (auto &b : bufs)
            if (b.first == n->id)
                return &b.second;
        bufs.push_back({n->id, fuse_buf{}});
        return &bufs.back().second;
    }
    // Drops the buffers of nodes that are gone.
    void keep_only(const std::vector<node *> &live)
    {
        for (auto it = bufs.begin(); it != bufs.end();) {
            const uint64_t id = it->first;
            if (std::any_of(live.begin(), live.end(), [id](const node *n) { return n->id == id; })) {
                ++it;
                continue;
            }
            std::free(it->second.mem);
            it = bufs.erase(it);
        }
    }
    ~worker()
    {
        for (auto &b : bufs)
            std::free(b.second.mem);
        if (kick >= 0) {
            std::lock_guard<std::mutex> g(st.lock);
            st.kicks.erase(std::remove(st.kicks.begin(), st.kicks.end(), kick), st.kicks.end());
            close(kick);
        }
    }
};

thread_local worker self;

void lost(node *n)
{
    if (!n->dead.exchange(true))
        syslog(LOG_ERR, "CUSE device %s: connection to the kernel lost", n->cdev->name);
}

// Serves what the nodes' connections hold, or waits for them to hold
// something, or for a kick. The worker holds every node it polls until it
// is done (users), so that a destroy waits for it.
int poll_and_serve(const std::vector<node *> &live)
{
    std::vector<pollfd> fds;
    fds.push_back({self.kick, POLLIN, 0});
    for (node *n : live)
        fds.push_back({n->fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0)
        return errno == EINTR ? 0 : CUSE_ERR_OTHER;
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (read(self.kick, &v, sizeof v) < 0) {
            // Another look at the node list is all the kick asks for.
        }
    }
    for (size_t i = 1; i < fds.size(); i++) {
        node *n = live[i - 1];
        if (fds[i].revents & POLLIN) {
            fuse_buf *buf = self.buf_for(n);
            int got = fuse_session_receive_buf(n->se, buf);
            if (got > 0)
                fuse_session_process_buf(n->se, buf);
            else if (got == 0 || fuse_session_exited(n->se))
                lost(n);
            // -EAGAIN: another worker was quicker.
        } else if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            lost(n);
        }
    }
    return 0;
}

// The live nodes, each held (users) until release_nodes.
std::vector<node *> hold_nodes()
{
    std::vector<node *> held;
    std::lock_guard<std::mutex> g(st.lock);
    for (node *n : st.nodes)
        if (!n->dead) {
            n->users++;
            held.push_back(n);
        }
    return held;
}

void release_nodes(const std::vector<node *> &held)
{
    std::lock_guard<std::mutex> g(st.lock);
    for (node *n : held)
        n->users--;
    st.released.notify_all();
}

int f3_wait_and_process(void)
{
    if (self.kick < 0) {
        self.kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (self.kick < 0)
            return CUSE_ERR_OTHER;
        std::lock_guard<std::mutex> g(st.lock);
        st.kicks.push_back(self.kick);
    }
    // A stop marked before the kick was registered is seen here; one marked
    // after it leaves the kick readable.
    if (cuse_worker_stopping())
        return 0;
    const std::vector<node *> live = hold_nodes();
    self.keep_only(live);
    int r = poll_and_serve(live);
    release_nodes(live);
    return r;
}

int f3_copy_in(const void *peer_src, void *dst, int len)
{
    request *r = current;
    if (!r)
        return CUSE_ERR_INVALID;
    if (len == 0)
        return 0;
    if (!peer_src)
        return CUSE_ERR_FAULT;
    const uintptr_t p = reinterpret_cast<uintptr_t>(peer_src);
    const size_t n = static_cast<size_t>(len);
    switch (r->kind) {
    case request::WRITE:
        if (p < WINDOW_BASE || p - WINDOW_BASE > r->len || n > r->len - (p - WINDOW_BASE))
            return CUSE_ERR_FAULT;
        std::memcpy(dst, r->in + (p - WINDOW_BASE), n);
        return 0;
    case request::IOCTL: {
        int i = find_region(*r, p, n, false);
        if (i < 0)
            return ask_for(*r, p, n, false);
        std::memcpy(dst, r->shadow + r->offsets[i] + (p - (*r->regions)[i].addr), n);
        return 0;
    }
    default: return CUSE_ERR_FAULT;
    }
}

int f3_copy_out(const void *src, void *peer_dst, int len)
{
    request *r = current;
    if (!r)
        return CUSE_ERR_INVALID;
    if (len == 0)
        return 0;
    if (!peer_dst)
        return CUSE_ERR_FAULT;
    const uintptr_t p = reinterpret_cast<uintptr_t>(peer_dst);
    const size_t n = static_cast<size_t>(len);
    switch (r->kind) {
    case request::READ: {
        if (p < WINDOW_BASE || p - WINDOW_BASE > r->len || n > r->len - (p - WINDOW_BASE))
            return CUSE_ERR_FAULT;
        const size_t off = p - WINDOW_BASE;
        if (off > r->filled)
            std::memset(r->out + r->filled, 0, off - r->filled);
        std::memcpy(r->out + off, src, n);
        r->filled = std::max(r->filled, off + n);
        return 0;
    }
    case request::IOCTL: {
        int i = find_region(*r, p, n, true);
        if (i < 0)
            return ask_for(*r, p, n, true);
        std::memcpy(r->shadow + r->offsets[i] + (p - (*r->regions)[i].addr), src, n);
        return 0;
    }
    default: return CUSE_ERR_FAULT;
    }
}

int f3_cond_wait(pthread_cond_t *cv, pthread_mutex_t *mtx)
{
    request *r = current;
    return cuse_slot_wait(r ? &r->slot : nullptr, cv, mtx);
}

void f3_poll_wakeup(void)
{
    if (st.pollers.load() == 0)
        return;
    // Held, as a destroy may be taking a node away meanwhile.
    const std::vector<node *> all = hold_nodes();
    for (node *n : all) {
        std::lock_guard<std::mutex> g(n->lock);
        for (open_file &f : n->files)
            if (f.ph) {
                fuse_lowlevel_notify_poll(f.ph);
                fuse_pollhandle_destroy(f.ph);
                f.ph = nullptr;
                st.pollers--;
            }
    }
    release_nodes(all);
}

void f3_wake_worker(pthread_t)
{
    std::lock_guard<std::mutex> g(st.lock);
    kick_all_locked();
}

}  // namespace

const cuse_ops cuse_fuse3_ops = {
    "fuse3",
    f3_init,
    f3_load_module,
    f3_alloc_unit,
    f3_create,
    f3_destroy,
    f3_wait_and_process,
    f3_copy_in,
    f3_copy_out,
    f3_cond_wait,
    f3_poll_wakeup,
    f3_wake_worker,
    0,
};

#endif  // KELMO_HAVE_CUSE_FUSE3
