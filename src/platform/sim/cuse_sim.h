// The simulated CUSE backend's client side, for tests: a test plays the
// client of a node, by the node's name, in its own process. Every call is
// one request, queued for the worker threads (cuse_wait_and_process) and
// served by the node's method on one of them while the calling thread
// waits for the result, so a method that blocks holds a worker exactly as it
// would for a real client. Client memory is the caller's memory: the
// buffers and ioctl arguments given here are what the methods copy from and
// to. A read or write method can reach only the buffer of its request; an
// ioctl can reach any address but null. The layer's own operations can be
// made to fail, to test how a driver copes.
#ifndef KELMO_PLATFORM_CUSE_SIM_H
#define KELMO_PLATFORM_CUSE_SIM_H

#include <sys/types.h>

// Requests to the node called name, with the client's file flags
// (CUSE_FFLAG_*). Each returns the method's result, or CUSE_ERR_INVALID when
// no node has that name, or CUSE_ERR_OTHER when no worker took the request
// within ten seconds.
int cuse_sim_open(const char *name, int fflags);
int cuse_sim_close(const char *name, int fflags);
int cuse_sim_read(const char *name, int fflags, void *buf, int len);
int cuse_sim_write(const char *name, int fflags, const void *buf, int len);
int cuse_sim_ioctl(const char *name, int fflags, unsigned long cmd, void *arg);
int cuse_sim_poll(const char *name, int fflags, int events);
// Polls as a client blocked in poll does: asks the poll method again after
// every cuse_poll_wakeup until some of events are ready or timeout_ms have
// passed (-1 = no limit). The ready events, 0 after the time-out.
int cuse_sim_poll_wait(const char *name, int fflags, int events, int timeout_ms);
// Interrupts every request of the node being served, as a signal to its
// client would: waits in cuse_cond_wait end with CUSE_ERR_SIGNAL. The number
// of requests interrupted.
int cuse_sim_interrupt(const char *name);

// What a node was created with. False when no node has that name.
struct cuse_sim_node_info {
    uid_t uid;
    gid_t gid;
    int mode;
    void *priv0;
    void *priv1;
};
bool cuse_sim_node(const char *name, cuse_sim_node_info *info);
int cuse_sim_node_count(void);
// Calls of cuse_poll_wakeup so far.
unsigned long cuse_sim_wakeups(void);
// Requests being served by a worker right now.
int cuse_sim_busy_workers(void);

// Behaviour of the layer's operations. cuse_init fails (CUSE_ERR_NOT_LOADED)
// for the next init_failures calls; cuse_load_module returns load_status
// (-1 = the loader could not be run); unit allocation and node creation fail
// while the switches are set.
void cuse_sim_set_init_failures(int init_failures);
void cuse_sim_set_load_status(int load_status);
void cuse_sim_set_fail_unit(bool fail);
void cuse_sim_set_fail_create(bool fail);
int cuse_sim_init_calls(void);
int cuse_sim_load_calls(void);

// Destroys every node left (cuse_dev_destroy), forgets every unit number and
// restores the default behaviour (everything succeeds). Only while no
// request is queued or being served; workers keep running and serve the
// nodes created afterwards.
void cuse_sim_reset(void);

#endif
