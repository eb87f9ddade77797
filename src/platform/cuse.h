// CUSE layer: character devices served from user space. A driver creates a
// node with a table of six methods and two private pointers; client programs
// open the node and every request they make (open, close, read, write,
// ioctl, poll) runs one method on one of the driver's worker threads, which
// call cuse_wait_and_process in a loop. The daemon sees only this header.
//
// The backends provide the operations, chosen once per process at the
// first call (cuse_backend.h):
//   - a simulated one in process when KELMO_SCENARIO is set (not empty): a
//     test plays the client through cuse_sim.h and its memory is the
//     client's memory;
//   - else the system's: each node is a CUSE device of the kernel,
//     /dev/<name>, served through /dev/cuse, by FreeBSD's cuse(3) library
//     there and by libfuse3 on Linux.
//
// Threads: cuse_init, cuse_load_module, cuse_alloc_unit_number_by_id,
// cuse_dev_create, cuse_dev_destroy and cuse_worker_stop belong to the
// thread that sets nodes up and takes them down (the main thread);
// any number of threads may call cuse_wait_and_process, and every one of them
// serves every node of the process, one request at a time. A method runs on
// the worker that took its request and holds that worker until it returns,
// so a method that waits (a blocking read) needs other workers to keep the
// node's other requests going. cuse_poll_wakeup may be called from any
// thread. FreeBSD's cuse(3) sends SIGHUP to the worker whose client was
// signalled, so a process with workers there must catch SIGHUP (the
// virtual HID driver does) rather than leave it to end the process; there
// the layer also takes SIGUSR2 (a handler that does nothing, unblocked in
// the workers) to wake a worker it stops.
//
// Lifetimes: a node is served from cuse_dev_create until cuse_dev_destroy,
// which returns only once no method of it runs; a worker serves until
// cuse_worker_stop, which returns once it has ended and been joined.
#ifndef KELMO_PLATFORM_CUSE_H
#define KELMO_PLATFORM_CUSE_H

#include <pthread.h>
#include <sys/types.h>

// Results of the methods and of the operations below: 0 or a byte count for
// success, one of these for failure. A client sees them as the errno values
// beside them.
enum {
    CUSE_ERR_NONE = 0,
    CUSE_ERR_BUSY = -1,        // EBUSY
    CUSE_ERR_WOULDBLOCK = -2,  // EAGAIN
    CUSE_ERR_INVALID = -3,     // EINVAL
    CUSE_ERR_NO_MEMORY = -4,   // ENOMEM
    CUSE_ERR_FAULT = -5,       // EFAULT: client memory out of reach
    CUSE_ERR_SIGNAL = -6,      // EINTR: the client was interrupted
    CUSE_ERR_OTHER = -7,       // EIO
    CUSE_ERR_NOT_LOADED = -8,  // ENXIO: no CUSE in the system
};

// What cuse_wait_and_process returns to a worker that cuse_worker_stop
// stopped: the worker ends.
enum { CUSE_WORKER_STOPPED = 1 };

// File flags handed to every method: how the client opened the node.
enum {
    CUSE_FFLAG_READ = 1,
    CUSE_FFLAG_WRITE = 2,
    CUSE_FFLAG_NONBLOCK = 4,
    CUSE_FFLAG_COMPAT32 = 8,  // a 32-bit client: its ioctl records are laid out otherwise
};

// Poll events, asked for and answered.
enum {
    CUSE_POLL_NONE = 0,
    CUSE_POLL_READ = 1,
    CUSE_POLL_WRITE = 2,
};

enum { CUSE_NAME_MAX = 128 };  // bytes of a node name, the terminating null included

struct cuse_dev;

// The methods of a node, in this order. Each runs on a worker thread for one
// client request of the node (cdev) and returns a CUSE code, or for read and
// write the byte count, for poll the ready events. Client memory is reached
// only through cuse_copy_in and cuse_copy_out, with the client addresses the
// method was given (and addresses read from client memory, for ioctl).
//   open  - a client opens the node; non-zero refuses the open, and then no
//           close follows.
//   close - the last reference to an open is gone.
//   read  - up to len bytes for the client buffer at peer_ptr, which the
//           method fills with cuse_copy_out.
//   write - len bytes at peer_ptr for the device, which the method fetches
//           with cuse_copy_in.
//   ioctl - request cmd with the client's argument address peer_data. A
//           32-bit client's ioctl never gets here: the layer refuses it
//           (invalid; ENOTTY under libfuse3), as the methods know the
//           64-bit layout of the records only. Under libfuse3 an ioctl
//           method may run several times for one request, each run until
//           one finds all the client memory it asked for (see
//           cuse_copy_in): it must not change anything but client memory.
//   poll  - the subset of events (CUSE_POLL_*) that is ready now.
// A node may leave methods out (null): open and close then succeed, read
// and write are invalid, an ioctl is refused as above, and poll finds the
// events asked for ready, as for a plain file.
struct cuse_methods {
    int (*cm_open)(cuse_dev *cdev, int fflags);
    int (*cm_close)(cuse_dev *cdev, int fflags);
    int (*cm_read)(cuse_dev *cdev, int fflags, void *peer_ptr, int len);
    int (*cm_write)(cuse_dev *cdev, int fflags, const void *peer_ptr, int len);
    int (*cm_ioctl)(cuse_dev *cdev, int fflags, unsigned long cmd, void *peer_data);
    int (*cm_poll)(cuse_dev *cdev, int fflags, int events);
};

// 0 when CUSE can be used; CUSE_ERR_NOT_LOADED when the system lacks it (its
// kernel module may be missing), another code for other failures.
int cuse_init(void);

// Runs the system's loader for the kernel module CUSE needs ("kldload cuse"
// on FreeBSD, "modprobe cuse" under libfuse3, without a shell) and waits
// for it. The result is judged as system()'s would be: the wait status, 0
// when the module was loaded, -1 when the loader could not be run at all.
int cuse_load_module(void);

// A unit number for nodes of the family id, the lowest one free, in *unit.
// Under libfuse3 the numbers are free across the processes of the system
// that use this layer, as the nodes' names are. 0 or a CUSE code.
int cuse_alloc_unit_number_by_id(int *unit, int id);

// Creates the node named by printf-style fmt, served by methods with the two
// private pointers, owned by uid and gid with permission bits mode. Null on
// failure (errno tells why when a system call failed). The node lives until
// cuse_dev_destroy or the end of the process.
cuse_dev *cuse_dev_create(const cuse_methods *methods, void *priv0, void *priv1, uid_t uid, gid_t gid,
                          int mode, const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// Takes the node away: clients can no longer reach it, a request of it that
// no method has taken yet fails (CUSE_ERR_INVALID), every wait of a method
// of the node in cuse_cond_wait ends with CUSE_ERR_SIGNAL, and the call
// returns once every method of the node still running has returned. From
// then on no method runs for cdev, and cdev is freed: the private pointers
// are the caller's again. Never from a method of the node itself.
void cuse_dev_destroy(cuse_dev *cdev);

// The private pointers and the name given at creation.
void *cuse_dev_get_priv0(const cuse_dev *cdev);
void *cuse_dev_get_priv1(const cuse_dev *cdev);
const char *cuse_dev_get_name(const cuse_dev *cdev);

// Waits for the next client request of any node and serves it. 0 after each
// request (or wake-up without one, such as a signal); CUSE_WORKER_STOPPED
// once the calling thread was stopped (cuse_worker_stop); any other value
// means the layer can serve no more. After a value other than 0 the worker
// should end.
int cuse_wait_and_process(void);

// Stops the worker thread td and joins it. td is a thread that calls
// cuse_wait_and_process in a loop until it returns something other than 0,
// started by the caller and not joined yet; it may not have made its first
// call yet. Its wait for a request ends, a method it is running has its
// cuse_cond_wait end with CUSE_ERR_SIGNAL (a method of any node: the
// worker's client sees its request interrupted), and its next call returns
// CUSE_WORKER_STOPPED. 0 once td has been joined. Where the system's
// library cannot be sure to wake a worker (FreeBSD's cuse(3)), the wait is
// bounded: a worker not ended within CUSE_STOP_WAIT_MS is logged, detached
// and left to end on its own, and the result is -1.
enum { CUSE_STOP_WAIT_MS = 10000 };
int cuse_worker_stop(pthread_t td);

// Copies between the current request's client memory and the method's own
// memory: len bytes, 0 or a CUSE code (CUSE_ERR_FAULT when the client
// memory is out of reach). Only methods call them, for their own request.
// Under libfuse3 an ioctl's first access to client memory it has not seen
// yet fails with CUSE_ERR_FAULT and makes the request run again once the
// kernel has fetched that memory; copy_in sees client memory as it was when
// the request reached the layer.
int cuse_copy_in(const void *peer_src, void *dst, int len);
int cuse_copy_out(const void *src, void *peer_dst, int len);

// Waits on cv as pthread_cond_wait does (mtx held by the caller, released
// while waiting), for a method of the current request: 0 after a wake-up
// (spurious ones included, so the caller checks its condition again),
// CUSE_ERR_SIGNAL when the request's client was interrupted by a signal and
// the method should give up, CUSE_ERR_OTHER when the wait failed. Called
// outside a request it is a plain wait. cv and mtx must outlive the
// request: they belong to the node's own record.
int cuse_cond_wait(pthread_cond_t *cv, pthread_mutex_t *mtx);

// Makes every client waiting in poll on any node of the process ask again.
void cuse_poll_wakeup(void);

#endif
