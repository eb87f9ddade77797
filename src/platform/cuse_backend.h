// The CUSE backends behind cuse.h. Each is a table of operations with the
// contract of the public function of the same name; cuse.cpp formats node
// names, keeps the parts of a node that every backend shares and hands each
// call to the backend chosen for the process.
#ifndef KELMO_PLATFORM_CUSE_BACKEND_H
#define KELMO_PLATFORM_CUSE_BACKEND_H

#include <pthread.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

#include "platform/cuse.h"

// A node as every backend sees it; impl is the backend's own record.
struct cuse_dev {
    const cuse_methods *methods;
    void *priv0;
    void *priv1;
    uid_t uid;
    gid_t gid;
    int mode;
    char name[CUSE_NAME_MAX];
    void *impl;
    // Kept by cuse.cpp under its own lock: cuse_dev_destroy has begun, and
    // the methods of the node running now.
    bool gone;
    int active;
};

struct cuse_ops {
    const char *name;
    int (*init)(void);
    int (*load_module)(void);
    int (*alloc_unit)(int *unit, int id);
    // Makes cdev (filled in but for impl) reachable by clients: 0, or -1
    // with errno set.
    int (*create)(cuse_dev *cdev);
    // Takes cdev away from clients and from the workers: once it returns,
    // the backend hands cdev to no cuse_serve_* again and keeps nothing of
    // it. Called after every method of cdev has returned; a request the
    // backend is still handing to cdev gets CUSE_ERR_INVALID from
    // cuse_serve_*.
    void (*destroy)(cuse_dev *cdev);
    // Serves one request, as cuse_wait_and_process; the wait for a request
    // also ends (0) once cuse_worker_stopping() is true for the calling
    // thread, checked so that a wake_worker after the stop was marked is
    // never missed.
    int (*wait_and_process)(void);
    int (*copy_in)(const void *peer_src, void *dst, int len);
    int (*copy_out)(const void *src, void *peer_dst, int len);
    int (*cond_wait)(pthread_cond_t *cv, pthread_mutex_t *mtx);
    void (*poll_wakeup)(void);
    // Makes worker td's wait in wait_and_process (if any) end; spurious
    // wake-ups of other workers are allowed. td has not been joined yet.
    void (*wake_worker)(pthread_t td);
    // 0: a stopped worker always ends; else how long cuse_worker_stop waits
    // for it, waking it again every tenth of a second.
    int stop_wait_ms;
};

// Whether the calling thread, a worker, has been stopped (cuse_worker_stop).
bool cuse_worker_stopping(void);

// Simulated nodes in process (cuse_sim.h plays their clients).
extern const cuse_ops cuse_sim_ops;
// Kernel CUSE devices through libfuse3 (Linux).
extern const cuse_ops cuse_fuse3_ops;
// Kernel CUSE devices through the base system's cuse(3) (FreeBSD).
extern const cuse_ops cuse_freebsd_ops;

// Makes every later call use ops; null forgets the choice, so that the next
// call chooses again from the environment. For tests: nodes belong to the
// backend that created them.
void cuse_set_backend(const cuse_ops *ops);
// The name of the backend in use ("sim", "fuse3" or "freebsd"), choosing it
// if no call has done so yet.
const char *cuse_backend_name(void);

// One client request of cdev as every backend serves it: the node's method,
// with what cuse.h gives a node that leaves the method out, and a 32-bit
// client's ioctl refused; CUSE_ERR_INVALID without a method once
// cuse_dev_destroy has begun. Run on the worker serving the request, with
// the client's file flags and addresses; cdev must not have been handed to
// the backend's destroy yet.
int cuse_serve_open(cuse_dev *cdev, int fflags);
int cuse_serve_close(cuse_dev *cdev, int fflags);
int cuse_serve_read(cuse_dev *cdev, int fflags, void *peer_ptr, int len);
int cuse_serve_write(cuse_dev *cdev, int fflags, const void *peer_ptr, int len);
int cuse_serve_ioctl(cuse_dev *cdev, int fflags, unsigned long cmd, void *peer_data);
int cuse_serve_poll(cuse_dev *cdev, int fflags, int events);

// Runs a module loader as cuse_load_module does: the program at path, or,
// when there is none, argv[0] looked up in PATH, with argv, the signal mask
// emptied and the daemon's own signals at their defaults. Its wait status,
// or -1 (errno set) when it could not be run.
int cuse_run_loader(const char *path, const char *const argv[]);

// How a method's wait gives way to an interrupted client. A backend keeps
// one slot per request being served; cuse_slot_wait waits on the method's
// condition variable through it and cuse_slot_interrupt, from any other
// thread, marks the request interrupted and wakes that wait. The slot must
// outlive every cuse_slot_interrupt on it.
struct cuse_wait_slot {
    std::mutex lock;  // guards the three fields below
    bool interrupted = false;
    pthread_cond_t *cv = nullptr;  // the wait in progress, if any
    pthread_mutex_t *mtx = nullptr;
};
int cuse_slot_wait(cuse_wait_slot *slot, pthread_cond_t *cv, pthread_mutex_t *mtx);
void cuse_slot_interrupt(cuse_wait_slot *slot);

// The same wait for a backend that learns of a signalled client only by
// asking, on the thread that serves the request (FreeBSD's cuse(3)): a mark
// set with cuse_slot_interrupt means only that some client may have been
// signalled. The wait asks signalled() before it sleeps and after a mark
// woke it: CUSE_ERR_SIGNAL when it says yes, else 0 as for a spurious
// wake-up, with the mark cleared. A mark set between the two looks is kept
// for the next wait.
int cuse_slot_wait_asking(cuse_wait_slot *slot, pthread_cond_t *cv, pthread_mutex_t *mtx, bool (*signalled)(void));
// Clears the mark of a slot, for a new request.
void cuse_slot_reset(cuse_wait_slot *slot);

// The slots of a backend's workers, one each, for a backend that cannot
// tell whose client was signalled: every other worker's wait is marked, and
// each asks for itself (cuse_slot_wait_asking). Slots are never freed, so
// that a mark may still reach the slot of a method that has ended; a
// backend's list lives as long as the process, a test's goes with its slots
// once their waits are over.
class cuse_worker_slots {
public:
    cuse_worker_slots() = default;
    ~cuse_worker_slots();
    cuse_worker_slots(const cuse_worker_slots &) = delete;
    cuse_worker_slots &operator=(const cuse_worker_slots &) = delete;

    // A new slot, in the list from now on.
    cuse_wait_slot *add();
    // Marks every slot but own (which may be null), waking its wait if one
    // is in progress.
    void interrupt_all_but(const cuse_wait_slot *own);

private:
    std::mutex lock_;
    std::vector<cuse_wait_slot *> slots_;  // guarded by lock_
};

#endif
