// The public CUSE operations: the backend is chosen once per process and
// every call goes to it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cuse.h"
#include "platform/cuse_backend.h"

namespace {

// Never destroyed: worker threads may still be serving while the process
// runs its exit handlers.
std::mutex &choice_lock = *new std::mutex;
const cuse_ops *chosen_ops;  // guarded by choice_lock

// A scenario in the environment means the simulated nodes, as for the other
// layers; everything else is served by the kernel through libfuse3.
const cuse_ops *backend_ops()
{
    std::lock_guard<std::mutex> g(choice_lock);
    if (!chosen_ops) {
        const char *scn = std::getenv("KELMO_SCENARIO");
        chosen_ops = (scn && *scn) ? &cuse_sim_ops : &cuse_fuse3_ops;
    }
    return chosen_ops;
}

}  // namespace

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
    if (backend_ops()->create(cdev) != 0) {
        int e = errno;
        std::free(cdev);
        errno = e;
        return nullptr;
    }
    return cdev;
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

int cuse_wait_and_process(void)
{
    return backend_ops()->wait_and_process();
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
    return backend_ops()->cond_wait(cv, mtx);
}

void cuse_poll_wakeup(void)
{
    backend_ops()->poll_wakeup();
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
