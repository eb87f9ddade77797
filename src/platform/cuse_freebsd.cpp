// CUSE nodes as kernel character devices through FreeBSD's cuse(3). The
// library makes /dev/<name> through /dev/cuse (kernel module cuse) and hands
// every client request of any node to whichever thread waits in its
// cuse_wait_and_process; that thread runs the method to the end before it
// takes the next request, so a method that waits holds exactly one worker.
//
// The library's names are the layer's own, so its header is read into a
// namespace of its own, sys, after the layer's header: sys::cuse_dev and
// sys::cuse_methods are the library's records, and the CUSE_* macros it
// defines must carry the values of the layer's codes, flags and events
// (checked below), since results, file flags and poll events pass between
// the library and the methods unchanged.
//
// Each node of the layer is one device of the library, whose first private
// pointer is the layer's node; the library's methods hand each request to
// what every backend shares (cuse_serve_*). Client addresses reach the
// methods as the library gives them, and cuse_copy_in and cuse_copy_out
// reach the client's memory through the library, for the request the
// calling thread serves.
//
// Signals. When a client with a request in progress is signalled, the
// library takes the kernel's notice on another worker, marks the request
// and sends SIGHUP to the thread that serves it; only that thread can ask
// whether its own request was the one (cuse_got_peer_signal, 0 when it
// was). A condition wait does not end for a signal, so a worker whose pass
// through the library ran no method (a notice, not a request) marks the
// slots of all other workers, and each wait asks the library about its own
// request (cuse_worker_slots, cuse_slot_wait_asking).
//
// Stopping a worker. The library's wait for a command is an ioctl on
// /dev/cuse that nothing but a command or a signal ends, so a stopped
// worker is woken with SIGUSR2: its handler does nothing and is installed
// without SA_RESTART, so that the ioctl fails with EINTR, and every worker
// unblocks it for itself (the daemon blocks its own signals in every
// thread). A signal that comes between the worker's look at its stop mark
// and the ioctl is lost; cuse_worker_stop sends it again every tenth of a
// second, within a bound (stop_wait_ms), as nothing here could be tried
// on a FreeBSD system.
#include "platform/platform_caps.h"
#if KELMO_HAVE_CUSE_LIB

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/cuse.h"
#include "platform/cuse_backend.h"

// Read once before the library's header turns the names into its macros
// and once after.
#define KELMO_CUSE_VALUES                                                                              \
    CUSE_ERR_NONE, CUSE_ERR_BUSY, CUSE_ERR_WOULDBLOCK, CUSE_ERR_INVALID, CUSE_ERR_NO_MEMORY,           \
        CUSE_ERR_FAULT, CUSE_ERR_SIGNAL, CUSE_ERR_OTHER, CUSE_ERR_NOT_LOADED, CUSE_FFLAG_READ,         \
        CUSE_FFLAG_WRITE, CUSE_FFLAG_NONBLOCK, CUSE_FFLAG_COMPAT32, CUSE_POLL_NONE, CUSE_POLL_READ,    \
        CUSE_POLL_WRITE

namespace {
constexpr int layer_values[] = {KELMO_CUSE_VALUES};
}

namespace sys {
#include <cuse.h>
}

namespace {

constexpr int library_values[] = {KELMO_CUSE_VALUES};

template <size_t N>
constexpr bool same_values(const int (&a)[N], const int (&b)[N])
{
    for (size_t i = 0; i < N; i++)
        if (a[i] != b[i])
            return false;
    return true;
}
static_assert(same_values(layer_values, library_values),
              "the layer's CUSE codes, file flags and poll events are the library's");

// Bytes of a node name the kernel takes, the terminating null included
// (the device name of its create request); the library would cut a longer
// one short.
constexpr size_t DEVNAME_MAX = 80;

// The wait slot of each worker, made at its first pass.
cuse_worker_slots &slots = *new cuse_worker_slots;
thread_local cuse_wait_slot *own_slot;
thread_local bool in_method;   // this thread runs a method for a request
thread_local bool ran_method;  // ... at some time during its current pass

// The run of one method on this thread.
class serving {
public:
    serving()
    {
        in_method = ran_method = true;
        // A mark left from before this request means nothing to it.
        if (own_slot)
            cuse_slot_reset(own_slot);
    }
    ~serving() { in_method = false; }
    serving(const serving &) = delete;
    serving &operator=(const serving &) = delete;
};

cuse_dev *node_of(sys::cuse_dev *d)
{
    return static_cast<cuse_dev *>(sys::cuse_dev_get_priv0(d));
}

int lib_open(sys::cuse_dev *d, int fflags)
{
    serving s;
    return cuse_serve_open(node_of(d), fflags);
}

int lib_close(sys::cuse_dev *d, int fflags)
{
    serving s;
    return cuse_serve_close(node_of(d), fflags);
}

int lib_read(sys::cuse_dev *d, int fflags, void *peer_ptr, int len)
{
    serving s;
    return cuse_serve_read(node_of(d), fflags, peer_ptr, len);
}

int lib_write(sys::cuse_dev *d, int fflags, const void *peer_ptr, int len)
{
    serving s;
    return cuse_serve_write(node_of(d), fflags, peer_ptr, len);
}

int lib_ioctl(sys::cuse_dev *d, int fflags, unsigned long cmd, void *peer_data)
{
    serving s;
    return cuse_serve_ioctl(node_of(d), fflags, cmd, peer_data);
}

int lib_poll(sys::cuse_dev *d, int fflags, int events)
{
    serving s;
    return cuse_serve_poll(node_of(d), fflags, events);
}

const sys::cuse_methods lib_methods = {lib_open, lib_close, lib_read, lib_write, lib_ioctl, lib_poll};

// Whether the client of the request this thread serves was signalled.
bool peer_signalled()
{
    return sys::cuse_got_peer_signal() == CUSE_ERR_NONE;
}

// --- the backend operations ---------------------------------------------------

int fb_init(void)
{
    return sys::cuse_init();
}

int fb_load_module(void)
{
    static const char *const argv[] = {"kldload", "cuse", nullptr};
    return cuse_run_loader("/sbin/kldload", argv);
}

int fb_alloc_unit(int *unit, int id)
{
    return sys::cuse_alloc_unit_number_by_id(unit, id);
}

int fb_create(cuse_dev *cdev)
{
    if (std::strlen(cdev->name) >= DEVNAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    errno = 0;
    sys::cuse_dev *d =
        sys::cuse_dev_create(&lib_methods, cdev, nullptr, cdev->uid, cdev->gid, cdev->mode, "%s", cdev->name);
    if (!d) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    cdev->impl = d;
    return 0;
}

constexpr int WAKE_SIGNAL = SIGUSR2;

void on_wake(int)
{
}

// The first pass of a worker: the wake signal reaches it from now on.
void become_worker()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_handler = on_wake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the library's ioctl fails with EINTR
        sigaction(WAKE_SIGNAL, &sa, nullptr);
    });
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WAKE_SIGNAL);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    own_slot = slots.add();
}

int fb_wait_and_process(void)
{
    if (!own_slot)
        become_worker();
    if (cuse_worker_stopping())
        return 0;
    ran_method = false;
    errno = 0;
    int r = sys::cuse_wait_and_process();
    const int e = errno;
    // A pass that ran no method took a notice, such as a signalled client:
    // every method's wait looks again.
    if (!ran_method)
        slots.interrupt_all_but(own_slot);
    // The wake signal ended the wait: no request, and the worker looks at
    // its stop mark.
    if (r != 0 && e == EINTR)
        return 0;
    return r;
}

void fb_destroy(cuse_dev *cdev)
{
    sys::cuse_dev_destroy(static_cast<sys::cuse_dev *>(cdev->impl));
}

void fb_wake_worker(pthread_t td)
{
    pthread_kill(td, WAKE_SIGNAL);
}

int fb_copy_in(const void *peer_src, void *dst, int len)
{
    if (!in_method)
        return CUSE_ERR_INVALID;
    return sys::cuse_copy_in(peer_src, dst, len);
}

int fb_copy_out(const void *src, void *peer_dst, int len)
{
    if (!in_method)
        return CUSE_ERR_INVALID;
    return sys::cuse_copy_out(src, peer_dst, len);
}

int fb_cond_wait(pthread_cond_t *cv, pthread_mutex_t *mtx)
{
    if (!in_method || !own_slot)
        return cuse_slot_wait(nullptr, cv, mtx);
    return cuse_slot_wait_asking(own_slot, cv, mtx, peer_signalled);
}

void fb_poll_wakeup(void)
{
    sys::cuse_poll_wakeup();
}

}  // namespace

const cuse_ops cuse_freebsd_ops = {
    "freebsd",
    fb_init,
    fb_load_module,
    fb_alloc_unit,
    fb_create,
    fb_destroy,
    fb_wait_and_process,
    fb_copy_in,
    fb_copy_out,
    fb_cond_wait,
    fb_poll_wakeup,
    fb_wake_worker,
    CUSE_STOP_WAIT_MS,
};

#endif  // KELMO_HAVE_CUSE_LIB
