// The public CUSE operations: the backend is chosen once per process and
// every call goes to it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/cuse.h"
#include "platform/cuse_backend.h"
#include "platform/platform_caps.h"

extern char **environ;

namespace {

// Never destroyed: worker threads may still be serving while the process
// runs its exit handlers.
std::mutex &choice_lock = *new std::mutex;
const cuse_ops *chosen_ops;  // guarded by choice_lock

// The kernel's CUSE devices, through the library the system has.
const cuse_ops *system_ops()
{
#if KELMO_HAVE_CUSE_LIB
    return &cuse_freebsd_ops;
#elif KELMO_HAVE_CUSE_FUSE3
    return &cuse_fuse3_ops;
#else
#error "no CUSE library for this system"
#endif
}

// A scenario in the environment means the simulated nodes, as for the other
// layers; everything else is served by the kernel.
const cuse_ops *backend_ops()
{
    std::lock_guard<std::mutex> g(choice_lock);
    if (!chosen_ops) {
        const char *scn = std::getenv("KELMO_SCENARIO");
        chosen_ops = (scn && *scn) ? &cuse_sim_ops : system_ops();
    }
    return chosen_ops;
}

// --- nodes and workers, as every backend shares them ------------------------
//
// The live nodes, and one record per worker thread: whether it was stopped,
// the node whose method it runs and the wait that method is in. Whoever
// wakes a wait pins the record first, so that the condition variable it
// broadcasts (the node's own) is still there: a method's end waits for the
// pins to go before the node counts it as returned.

struct worker_rec {
    uint64_t serial;  // names the record for as long as the process runs
    pthread_t td;
    bool adopted = false;  // td has called cuse_wait_and_process
    bool stop = false;
    cuse_dev *node = nullptr;  // the node whose method runs now
    pthread_cond_t *cv = nullptr;  // the method's wait in progress
    pthread_mutex_t *mtx = nullptr;
    int pins = 0;
};

struct front_state {
    std::mutex lock;  // guards everything here and gone/active of the nodes
    std::condition_variable changed;  // a method returned, a pin went, a worker ended
    std::vector<cuse_dev *> live;
    std::vector<worker_rec *> workers;
    uint64_t next_serial = 1;
};

// Never destroyed, as the choice above.
front_state &fs = *new front_state;

worker_rec *new_worker_locked(pthread_t td)
{
    worker_rec *w = new worker_rec;
    w->serial = fs.next_serial++;
    w->td = td;
    fs.workers.push_back(w);
    return w;
}

void forget_locked(std::unique_lock<std::mutex> &lk, worker_rec *rec)
{
    fs.changed.wait(lk, [rec] { return rec->pins == 0; });
    fs.workers.erase(std::remove(fs.workers.begin(), fs.workers.end(), rec), fs.workers.end());
    delete rec;
    fs.changed.notify_all();
}

// The calling thread's record, made at its first cuse_wait_and_process (or
// taken over from cuse_worker_stop) and forgotten when the thread ends.
struct rec_holder {
    worker_rec *rec = nullptr;
    ~rec_holder()
    {
        if (!rec)
            return;
        std::unique_lock<std::mutex> lk(fs.lock);
        forget_locked(lk, rec);
    }
};
thread_local rec_holder self;

worker_rec *find_worker_locked(pthread_t td)
{
    for (worker_rec *w : fs.workers)
        if (pthread_equal(w->td, td))
            return w;
    return nullptr;
}

worker_rec *own_record()
{
    if (self.rec)
        return self.rec;
    std::lock_guard<std::mutex> g(fs.lock);
    worker_rec *w = find_worker_locked(pthread_self());
    if (!w || w->adopted)
        w = new_worker_locked(pthread_self());
    w->adopted = true;
    self.rec = w;
    return w;
}

// A wait to wake: the record is pinned until wake_waits is done with it.
struct pinned_wait {
    worker_rec *rec;
    pthread_cond_t *cv;
    pthread_mutex_t *mtx;
};

void pin_wait_locked(worker_rec *w, std::vector<pinned_wait> *out)
{
    if (!w->cv)
        return;
    w->pins++;
    out->push_back({w, w->cv, w->mtx});
}

// Outside fs.lock: the waiter holds its mutex while it takes fs.lock.
void wake_waits(const std::vector<pinned_wait> &waits)
{
    for (const pinned_wait &p : waits) {
        pthread_mutex_lock(p.mtx);
        pthread_cond_broadcast(p.cv);
        pthread_mutex_unlock(p.mtx);
    }
    if (waits.empty())
        return;
    std::lock_guard<std::mutex> g(fs.lock);
    for (const pinned_wait &p : waits)
        p.rec->pins--;
    fs.changed.notify_all();
}

// A method of cdev begins on this thread: false when cdev is no live node.
bool enter_node(cuse_dev *cdev)
{
    worker_rec *w = self.rec;
    std::lock_guard<std::mutex> g(fs.lock);
    if (std::find(fs.live.begin(), fs.live.end(), cdev) == fs.live.end())
        return false;
    cdev->active++;
    if (w)
        w->node = cdev;
    return true;
}

void leave_node(cuse_dev *cdev)
{
    worker_rec *w = self.rec;
    std::unique_lock<std::mutex> lk(fs.lock);
    if (w) {
        fs.changed.wait(lk, [w] { return w->pins == 0; });
        w->node = nullptr;
    }
    cdev->active--;
    fs.changed.notify_all();
}

// A method's wait gives up when its worker was stopped or its node goes.
bool wait_given_up_locked(const worker_rec *w)
{
    return w->stop || (w->node && w->node->gone);
}

template <class F>
int serve(cuse_dev *cdev, F method)
{
    if (!enter_node(cdev))
        return CUSE_ERR_INVALID;
    int r = method();
    leave_node(cdev);
    return r;
}

}  // namespace

bool cuse_worker_stopping(void)
{
    worker_rec *w = self.rec;
    if (!w)
        return false;
    std::lock_guard<std::mutex> g(fs.lock);
    return w->stop;
}

void cuse_set_backend(const cuse_ops *ops)
{
    std::lock_guard<std::mutex> g(choice_lock);
    chosen_ops = ops;
}

const char *cuse_backend_name(void)
{
    return backend_ops()->name;
}

int cuse_init(void)
{
    return backend_ops()->init();
}

int cuse_load_module(void)
{
    return backend_ops()->load_module();
}

int cuse_alloc_unit_number_by_id(int *unit, int id)
{
    if (!unit)
        return CUSE_ERR_INVALID;
    return backend_ops()->alloc_unit(unit, id);
}

cuse_dev *cuse_dev_create(const cuse_methods *methods, void *priv0, void *priv1, uid_t uid, gid_t gid,
                          int mode, const char *fmt, ...)
{
    if (!methods || !fmt) {
        errno = EINVAL;
        return nullptr;
    }
    cuse_dev *cdev = static_cast<cuse_dev *>(std::calloc(1, sizeof *cdev));
    if (!cdev)
        return nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cdev->name, sizeof cdev->name, fmt, ap);
    va_end(ap);
    // A name cut short would be served under a name nobody asked for.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof cdev->name) {
        std::free(cdev);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    cdev->methods = methods;
    cdev->priv0 = priv0;
    cdev->priv1 = priv1;
    cdev->uid = uid;
    cdev->gid = gid;
    cdev->mode = mode;
    // Live before the backend lets clients in: a worker may serve its
    // first request before create returns.
    {
        std::lock_guard<std::mutex> g(fs.lock);
        fs.live.push_back(cdev);
    }
    if (backend_ops()->create(cdev) != 0) {
        int e = errno;
        {
            std::lock_guard<std::mutex> g(fs.lock);
            fs.live.erase(std::remove(fs.live.begin(), fs.live.end(), cdev), fs.live.end());
        }
        std::free(cdev);
        errno = e;
        return nullptr;
    }
    return cdev;
}

void cuse_dev_destroy(cuse_dev *cdev)
{
    if (!cdev)
        return;
    std::vector<pinned_wait> waits;
    {
        std::lock_guard<std::mutex> g(fs.lock);
        auto it = std::find(fs.live.begin(), fs.live.end(), cdev);
        if (it == fs.live.end())
            return;
        fs.live.erase(it);
        cdev->gone = true;
        for (worker_rec *w : fs.workers)
            if (w->node == cdev)
                pin_wait_locked(w, &waits);
    }
    wake_waits(waits);
    {
        std::unique_lock<std::mutex> lk(fs.lock);
        fs.changed.wait(lk, [cdev] { return cdev->active == 0; });
    }
    backend_ops()->destroy(cdev);
    std::free(cdev);
}

void *cuse_dev_get_priv0(const cuse_dev *cdev)
{
    return cdev ? cdev->priv0 : nullptr;
}

void *cuse_dev_get_priv1(const cuse_dev *cdev)
{
    return cdev ? cdev->priv1 : nullptr;
}

const char *cuse_dev_get_name(const cuse_dev *cdev)
{
    return cdev ? cdev->name : nullptr;
}

namespace {

// The stopped worker ends: its record goes now.
bool stopped_now(worker_rec *w)
{
    std::unique_lock<std::mutex> lk(fs.lock);
    if (!w->stop)
        return false;
    forget_locked(lk, w);
    self.rec = nullptr;
    return true;
}

}  // namespace

int cuse_wait_and_process(void)
{
    worker_rec *w = own_record();
    if (stopped_now(w))
        return CUSE_WORKER_STOPPED;
    int r = backend_ops()->wait_and_process();
    if (stopped_now(w))
        return CUSE_WORKER_STOPPED;
    return r;
}

int cuse_worker_stop(pthread_t td)
{
    const cuse_ops *ops = backend_ops();
    std::vector<pinned_wait> waits;
    uint64_t serial;
    {
        std::lock_guard<std::mutex> g(fs.lock);
        worker_rec *w = find_worker_locked(td);
        // Not at its first call yet: the mark waits for it there.
        if (!w)
            w = new_worker_locked(td);
        w->stop = true;
        serial = w->serial;
        pin_wait_locked(w, &waits);
    }
    wake_waits(waits);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // td is not joined yet, so waking it is safe even once it has ended.
        ops->wake_worker(td);
        std::unique_lock<std::mutex> lk(fs.lock);
        auto ended = [serial] {
            return std::none_of(fs.workers.begin(), fs.workers.end(),
                                [serial](const worker_rec *r) { return r->serial == serial; });
        };
        if (fs.changed.wait_for(lk, std::chrono::milliseconds(100), ended))
            break;
        if (ops->stop_wait_ms > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ops->stop_wait_ms)) {
            lk.unlock();
            syslog(LOG_ERR, "CUSE worker did not stop within %d ms: left to end with the process",
                   ops->stop_wait_ms);
            pthread_detach(td);
            return -1;
        }
    }
    pthread_join(td, nullptr);
    return 0;
}

int cuse_copy_in(const void *peer_src, void *dst, int len)
{
    if (len < 0 || (len > 0 && !dst))
        return CUSE_ERR_INVALID;
    return backend_ops()->copy_in(peer_src, dst, len);
}

int cuse_copy_out(const void *src, void *peer_dst, int len)
{
    if (len < 0 || (len > 0 && !src))
        return CUSE_ERR_INVALID;
    return backend_ops()->copy_out(src, peer_dst, len);
}

int cuse_cond_wait(pthread_cond_t *cv, pthread_mutex_t *mtx)
{
    if (!cv || !mtx)
        return CUSE_ERR_INVALID;
    worker_rec *w = self.rec;
    if (!w)
        return backend_ops()->cond_wait(cv, mtx);
    // Registered and checked in one step while mtx is held: a stop or a
    // destroy either sees the wait and wakes it under mtx, or comes first
    // and is seen here.
    {
        std::lock_guard<std::mutex> g(fs.lock);
        if (wait_given_up_locked(w))
            return CUSE_ERR_SIGNAL;
        w->cv = cv;
        w->mtx = mtx;
    }
    int r = backend_ops()->cond_wait(cv, mtx);
    std::lock_guard<std::mutex> g(fs.lock);
    w->cv = nullptr;
    w->mtx = nullptr;
    if (r == 0 && wait_given_up_locked(w))
        r = CUSE_ERR_SIGNAL;
    return r;
}

void cuse_poll_wakeup(void)
{
    backend_ops()->poll_wakeup();
}

// --- what every backend shares -------------------------------------------------

int cuse_serve_open(cuse_dev *cdev, int fflags)
{
    const cuse_methods *m = cdev->methods;
    return serve(cdev, [&] { return m->cm_open ? m->cm_open(cdev, fflags) : 0; });
}

int cuse_serve_close(cuse_dev *cdev, int fflags)
{
    const cuse_methods *m = cdev->methods;
    return serve(cdev, [&] { return m->cm_close ? m->cm_close(cdev, fflags) : 0; });
}

int cuse_serve_read(cuse_dev *cdev, int fflags, void *peer_ptr, int len)
{
    const cuse_methods *m = cdev->methods;
    return serve(cdev, [&] { return m->cm_read ? m->cm_read(cdev, fflags, peer_ptr, len) : CUSE_ERR_INVALID; });
}

int cuse_serve_write(cuse_dev *cdev, int fflags, const void *peer_ptr, int len)
{
    const cuse_methods *m = cdev->methods;
    return serve(cdev,
                 [&] { return m->cm_write ? m->cm_write(cdev, fflags, peer_ptr, len) : CUSE_ERR_INVALID; });
}

int cuse_serve_ioctl(cuse_dev *cdev, int fflags, unsigned long cmd, void *peer_data)
{
    const cuse_methods *m = cdev->methods;
    // A 32-bit client's pointers are 4 bytes: a method reading one of its
    // records with the 64-bit layout would follow a made-up address.
    if ((fflags & CUSE_FFLAG_COMPAT32) || !m->cm_ioctl)
        return CUSE_ERR_INVALID;
    return serve(cdev, [&] { return m->cm_ioctl(cdev, fflags, cmd, peer_data); });
}

int cuse_serve_poll(cuse_dev *cdev, int fflags, int events)
{
    const cuse_methods *m = cdev->methods;
    return serve(cdev, [&] {
        return m->cm_poll ? m->cm_poll(cdev, fflags, events) : (events & (CUSE_POLL_READ | CUSE_POLL_WRITE));
    });
}

int cuse_run_loader(const char *path, const char *const argv[])
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    // The daemon blocks and ignores signals of its own; the loader gets the
    // defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    char *const *args = const_cast<char *const *>(argv);
    int err = posix_spawn(&pid, path, nullptr, &attr, args, environ);
    if (err == ENOENT)
        err = posix_spawnp(&pid, argv[0], nullptr, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// --- interruptible waits -----------------------------------------------------
//
// The waiter registers its condition variable in the slot while it holds
// its own mutex, and checks the interrupted mark in the same step; the
// interrupter sets the mark and then broadcasts under the waiter's mutex. So
// either the waiter sees the mark before it sleeps, or it is asleep (or about
// to be, still holding its mutex) when the broadcast comes. The slot lock is
// never held while the waiter's mutex is taken, so the two never nest the
// other way round.

int cuse_slot_wait(cuse_wait_slot *slot, pthread_cond_t *cv, pthread_mutex_t *mtx)
{
    if (!slot)
        return pthread_cond_wait(cv, mtx) == 0 ? 0 : CUSE_ERR_OTHER;
    {
        std::lock_guard<std::mutex> g(slot->lock);
        if (slot->interrupted)
            return CUSE_ERR_SIGNAL;
        slot->cv = cv;
        slot->mtx = mtx;
    }
    int err = pthread_cond_wait(cv, mtx);
    bool interrupted;
    {
        std::lock_guard<std::mutex> g(slot->lock);
        slot->cv = nullptr;
        slot->mtx = nullptr;
        interrupted = slot->interrupted;
    }
    if (err != 0)
        return CUSE_ERR_OTHER;
    return interrupted ? CUSE_ERR_SIGNAL : 0;
}

void cuse_slot_interrupt(cuse_wait_slot *slot)
{
    pthread_cond_t *cv;
    pthread_mutex_t *mtx;
    {
        std::lock_guard<std::mutex> g(slot->lock);
        slot->interrupted = true;
        cv = slot->cv;
        mtx = slot->mtx;
    }
    // The condition variable and mutex belong to the driver's record, which
    // outlives the request, so they are still there even if the wait has
    // ended meanwhile.
    if (cv) {
        pthread_mutex_lock(mtx);
        pthread_cond_broadcast(cv);
        pthread_mutex_unlock(mtx);
    }
}

int cuse_slot_wait_asking(cuse_wait_slot *slot, pthread_cond_t *cv, pthread_mutex_t *mtx, bool (*signalled)(void))
{
    if (signalled())
        return CUSE_ERR_SIGNAL;
    int r = cuse_slot_wait(slot, cv, mtx);
    if (r != CUSE_ERR_SIGNAL)
        return r;
    // The mark goes before the question, so that a mark set after the
    // question is kept.
    cuse_slot_reset(slot);
    return signalled() ? CUSE_ERR_SIGNAL : 0;
}

void cuse_slot_reset(cuse_wait_slot *slot)
{
    std::lock_guard<std::mutex> g(slot->lock);
    slot->interrupted = false;
}

cuse_worker_slots::~cuse_worker_slots()
{
    for (cuse_wait_slot *s : slots_)
        delete s;
}

cuse_wait_slot *cuse_worker_slots::add()
{
    cuse_wait_slot *s = new cuse_wait_slot;
    std::lock_guard<std::mutex> g(lock_);
    slots_.push_back(s);
    return s;
}

void cuse_worker_slots::interrupt_all_but(const cuse_wait_slot *own)
{
    std::vector<cuse_wait_slot *> all;
    {
        std::lock_guard<std::mutex> g(lock_);
        all = slots_;
    }
    // Outside the list lock: an interrupt takes the waiter's own mutex,
    // which a method may hold for long.
    for (cuse_wait_slot *s : all)
        if (s != own)
            cuse_slot_interrupt(s);
}
