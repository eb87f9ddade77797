// Simulated CUSE nodes in process. Client calls (cuse_sim.h) queue one
// request each; worker threads take them in order in cuse_wait_and_process
// and run the node's method, and the client waits for the result.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cuse.h"
#include "platform/cuse_backend.h"
#include "platform/sim/cuse_sim.h"

namespace {

// A request is a local variable of client_call, on the client thread's stack; the queue and
// sim.serving hold only its address. submit must therefore not return while either of them still
// points to it.
struct sim_request {
    enum kind_t { OPEN, CLOSE, READ, WRITE, IOCTL, POLL } kind;
    const char *name;
    int fflags = 0;
    void *buf = nullptr;  // READ, WRITE: the client buffer; IOCTL: the argument
    int len = 0;
    unsigned long cmd = 0;
    int events = 0;

    // Filled in by submit under the state lock, from the name, so later steps compare nodes by
    // address.
    cuse_dev *dev = nullptr;
    bool taken = false;  // a worker serves it
    bool done = false;
    int result = 0;
    int pins = 0;  // interrupters still using the slot
    cuse_wait_slot slot;
};

// One mutex covers the clients, the workers and the test controls. The condition variables keep
// the sleepers apart: idle workers wait on work, clients, sim_destroy and a worker with a pinned
// slot on changed, and cuse_sim_poll_wait on woken.
struct sim_state {
    std::mutex lock;  // guards everything below
    std::condition_variable work;     // a request was queued
    std::condition_variable changed;  // a request was taken or finished, or a pin dropped
    std::condition_variable woken;    // cuse_poll_wakeup
    std::deque<sim_request *> queue;
    std::vector<sim_request *> serving;
    std::vector<cuse_dev *> nodes;
    std::map<int, std::set<int>> units;  // family id -> units handed out
    unsigned long wakeups = 0;
    int init_failures = 0;
    int load_status = 0;
    bool fail_unit = false;
    bool fail_create = false;
    int init_calls = 0;
    int load_calls = 0;
};

// Never destroyed: workers may still wait on it while the process exits.
sim_state &sim = *new sim_state;

// The request this worker is running, null outside run(). The copy and wait operations get no
// request argument, so this is how they find the client's buffer and the slot to interrupt.
thread_local sim_request *current;

// Bounds only the time until a worker takes a request, not the time its method runs.
constexpr auto PICKUP_LIMIT = std::chrono::seconds(10);

// The caller must hold sim.lock, since the list may change under any other thread and the node
// found is only sure to stay listed while the lock is held.
cuse_dev *find_node(const char *name)
{
    if (!name)
        return nullptr;
    for (cuse_dev *d : sim.nodes)
        if (std::strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

// Queues the request and blocks the client in two stages: first until a worker takes it, with a
// time limit, then until the worker has stored the result, without one.
int submit(sim_request &r)
{
    std::unique_lock<std::mutex> lk(sim.lock);
    r.dev = find_node(r.name);
    if (!r.dev)
        return CUSE_ERR_INVALID;
    sim.queue.push_back(&r);
    sim.work.notify_one();
    if (!sim.changed.wait_for(lk, PICKUP_LIMIT, [&] { return r.taken; })) {
        // The wait returns with the lock held, so no worker can take the request between the
        // failed test and this erase. Leaving the pointer queued would let a worker use a dead
        // stack object.
        for (auto it = sim.queue.begin(); it != sim.queue.end(); ++it)
            if (*it == &r) {
                sim.queue.erase(it);
                break;
            }
        return CUSE_ERR_OTHER;
    }
    // Once taken, the request belongs to a worker, and giving up here would pull it away from
    // under the running method. A method that blocks keeps its client here just as long.
    sim.changed.wait(lk, [&] { return r.done; });
    return r.result;
}

// Runs without sim.lock: a method may block for long, and operations it can reach, such as
// sim_poll_wakeup, take that lock themselves.
int run(sim_request &r)
{
    switch (r.kind) {
    case sim_request::OPEN: return cuse_serve_open(r.dev, r.fflags);
    case sim_request::CLOSE: return cuse_serve_close(r.dev, r.fflags);
    case sim_request::READ: return cuse_serve_read(r.dev, r.fflags, r.buf, r.len);
    case sim_request::WRITE: return cuse_serve_write(r.dev, r.fflags, r.buf, r.len);
    case sim_request::IOCTL: return cuse_serve_ioctl(r.dev, r.fflags, r.cmd, r.buf);
    case sim_request::POLL: return cuse_serve_poll(r.dev, r.fflags, r.events);
    }
    return CUSE_ERR_INVALID;
}

// Whether [peer, peer + len) lies inside the request's client buffer.
bool in_window(const sim_request &r, const void *peer, int len)
{
    // A negative length cast to an unsigned type would turn into a huge window.
    if (r.len < 0)
        return false;
    uintptr_t lo = reinterpret_cast<uintptr_t>(r.buf);
    uintptr_t p = reinterpret_cast<uintptr_t>(peer);
    // Comparing offsets instead of end addresses avoids a sum that could wrap. With a buffer of 16
    // bytes and peer 10 bytes into it, 6 bytes pass and 7 do not; a negative len becomes huge and
    // fails too.
    return p >= lo && p - lo <= static_cast<uintptr_t>(r.len) &&
           static_cast<uintptr_t>(len) <= static_cast<uintptr_t>(r.len) - (p - lo);
}

// Client memory a request may reach: a read's buffer only to write into, a
// write's buffer only to read from, anything but null for an ioctl.
bool reachable(const sim_request &r, const void *peer, int len, bool to_client)
{
    if (!peer)
        return false;
    // Open, close and poll requests carry no client memory, so a copy during one of them is
    // refused by the default case.
    switch (r.kind) {
    case sim_request::READ: return to_client && in_window(r, peer, len);
    case sim_request::WRITE: return !to_client && in_window(r, peer, len);
    case sim_request::IOCTL: return true;
    default: return false;
    }
}

// --- the backend operations ---------------------------------------------------

int sim_init(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.init_calls++;
    // Counts down: with 2 set, two calls fail and the third succeeds.
    if (sim.init_failures > 0) {
        sim.init_failures--;
        return CUSE_ERR_NOT_LOADED;
    }
    return 0;
}

int sim_load_module(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.load_calls++;
    return sim.load_status;
}

// Hands out the lowest unit the family id has not had yet, so after 0 and 1 comes 2. Destroying a
// node does not return its unit; only cuse_sim_reset does. The set for a new id appears on first
// use.
int sim_alloc_unit(int *unit, int id)
{
    std::lock_guard<std::mutex> g(sim.lock);
    if (sim.fail_unit)
        return CUSE_ERR_NO_MEMORY;
    std::set<int> &used = sim.units[id];
    int u = 0;
    while (used.count(u))
        u++;
    used.insert(u);
    *unit = u;
    return 0;
}

int sim_create(cuse_dev *cdev)
{
    std::lock_guard<std::mutex> g(sim.lock);
    if (sim.fail_create) {
        errno = EIO;
        return -1;
    }
    // The kernel refuses a second device of the same name; so does this.
    if (find_node(cdev->name)) {
        errno = EEXIST;
        return -1;
    }
    // The node is stored by address, so cdev must stay valid until sim_destroy has returned.
    sim.nodes.push_back(cdev);
    return 0;
}

// After this returns, no queued request and no worker refers to cdev any more. A method of the
// node must not call it: its own request is in sim.serving, so the wait would never end.
void sim_destroy(cuse_dev *cdev)
{
    std::unique_lock<std::mutex> lk(sim.lock);
    // The node leaves the list before the wait, so submit finds no such name from here on and the
    // set of requests to wait for can only shrink.
    sim.nodes.erase(std::remove(sim.nodes.begin(), sim.nodes.end(), cdev), sim.nodes.end());
    // Requests nobody took fail as for a node that is not there; those
    // being served end in the layer, which refuses them.
    for (auto it = sim.queue.begin(); it != sim.queue.end();) {
        sim_request *r = *it;
        if (r->dev != cdev) {
            ++it;
            continue;
        }
        it = sim.queue.erase(it);
        r->result = CUSE_ERR_INVALID;
        r->taken = r->done = true;
    }
    // Clients with different conditions share this variable, so all are woken and each tests its
    // own request.
    sim.changed.notify_all();
    sim.changed.wait(lk, [cdev] {
        return std::none_of(sim.serving.begin(), sim.serving.end(),
                            [cdev](const sim_request *r) { return r->dev == cdev; });
    });
}

// Serves at most one request per call. The queue is tested before giving up, so requests already
// queued are still served while the worker is being stopped; 0 is returned in both cases.
int sim_wait_and_process(void)
{
    std::unique_lock<std::mutex> lk(sim.lock);
    sim.work.wait(lk, [] { return !sim.queue.empty() || cuse_worker_stopping(); });
    if (sim.queue.empty())
        return 0;
    sim_request *r = sim.queue.front();
    sim.queue.pop_front();
    // Leaving the queue and entering sim.serving happen under one hold of the lock, so sim_destroy
    // sees the request in one of the two.
    r->taken = true;
    sim.serving.push_back(r);
    sim.changed.notify_all();
    lk.unlock();

    current = r;
    int result = run(*r);
    current = nullptr;

    lk.lock();
    // An interrupter may still be touching the slot.
    sim.changed.wait(lk, [r] { return r->pins == 0; });
    for (auto it = sim.serving.begin(); it != sim.serving.end(); ++it)
        if (*it == r) {
            sim.serving.erase(it);
            break;
        }
    // This must come last: once done is set and the lock released, the client may return from
    // submit and r no longer exists.
    r->result = result;
    r->done = true;
    sim.changed.notify_all();
    return 0;
}

int sim_copy_in(const void *peer_src, void *dst, int len)
{
    sim_request *r = current;
    if (!r)
        return CUSE_ERR_INVALID;
    // Tested before the address, so an empty copy succeeds even with a null client pointer.
    if (len == 0)
        return 0;
    if (!reachable(*r, peer_src, len, false))
        return CUSE_ERR_FAULT;
    std::memmove(dst, peer_src, static_cast<size_t>(len));
    return 0;
}

int sim_copy_out(const void *src, void *peer_dst, int len)
{
    sim_request *r = current;
    if (!r)
        return CUSE_ERR_INVALID;
    if (len == 0)
        return 0;
    if (!reachable(*r, peer_dst, len, true))
        return CUSE_ERR_FAULT;
    std::memmove(peer_dst, src, static_cast<size_t>(len));
    return 0;
}

// On a thread that serves no request there is no slot, and the wait is passed on with a null one.
int sim_cond_wait(pthread_cond_t *cv, pthread_mutex_t *mtx)
{
    sim_request *r = current;
    return cuse_slot_wait(r ? &r->slot : nullptr, cv, mtx);
}

void sim_poll_wakeup(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    // The counter lets a poller notice a wakeup that came before it began to wait; a notification
    // alone would be lost.
    sim.wakeups++;
    sim.woken.notify_all();
}

// A condition variable cannot pick one thread, so the argument is ignored and every idle worker
// tests its condition again. Taking the lock keeps the notification from falling between a
// worker's test and its sleep.
void sim_wake_worker(pthread_t)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.work.notify_all();
}

int client_call(sim_request::kind_t kind, const char *name, int fflags, void *buf, int len, unsigned long cmd,
                int events)
{
    sim_request r;
    r.kind = kind;
    r.name = name;
    r.fflags = fflags;
    r.buf = buf;
    r.len = len;
    r.cmd = cmd;
    r.events = events;
    return submit(r);
}

}  // namespace

// The entries are positional and must follow the member order of cuse_ops.
const cuse_ops cuse_sim_ops = {
    "sim",
    sim_init,
    sim_load_module,
    sim_alloc_unit,
    sim_create,
    sim_destroy,
    sim_wait_and_process,
    sim_copy_in,
    sim_copy_out,
    sim_cond_wait,
    sim_poll_wakeup,
    sim_wake_worker,
    0,
};

// --- the client side ------------------------------------------------------------

int cuse_sim_open(const char *name, int fflags)
{
    return client_call(sim_request::OPEN, name, fflags, nullptr, 0, 0, 0);
}

int cuse_sim_close(const char *name, int fflags)
{
    return client_call(sim_request::CLOSE, name, fflags, nullptr, 0, 0, 0);
}

int cuse_sim_read(const char *name, int fflags, void *buf, int len)
{
    return client_call(sim_request::READ, name, fflags, buf, len, 0, 0);
}

int cuse_sim_write(const char *name, int fflags, const void *buf, int len)
{
    // The write method reaches the buffer only through cuse_copy_in.
    return client_call(sim_request::WRITE, name, fflags, const_cast<void *>(buf), len, 0, 0);
}

int cuse_sim_ioctl(const char *name, int fflags, unsigned long cmd, void *arg)
{
    // The length is 0 because reachable() does not look at it for an ioctl.
    return client_call(sim_request::IOCTL, name, fflags, arg, 0, cmd, 0);
}

int cuse_sim_poll(const char *name, int fflags, int events)
{
    return client_call(sim_request::POLL, name, fflags, nullptr, 0, 0, events);
}

int cuse_sim_poll_wait(const char *name, int fflags, int events, int timeout_ms)
{
    // Fixed once before the loop, so repeated wakeups that bring no event do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard<std::mutex> g(sim.lock);
            // Read before the poll: if it is 4 here and a wakeup makes it 5 while the method
            // answers "nothing ready", the wait below ends at once and the method is asked again.
            seen = sim.wakeups;
        }
        int r = cuse_sim_poll(name, fflags, events);
        if (r < 0 || (r & events))
            return r;
        std::unique_lock<std::mutex> lk(sim.lock);
        auto woken = [seen] { return sim.wakeups != seen; };
        if (timeout_ms < 0)
            sim.woken.wait(lk, woken);
        else if (!sim.woken.wait_until(lk, deadline, woken))
            return 0;
    }
}

int cuse_sim_interrupt(const char *name)
{
    std::vector<sim_request *> hit;
    {
        std::lock_guard<std::mutex> g(sim.lock);
        // Only requests already taken are hit; one still in the queue runs later without noticing.
        // The pin keeps the worker from finishing the request, and so the slot alive, while the
        // lock is released below.
        for (sim_request *r : sim.serving)
            if (name && std::strcmp(r->dev->name, name) == 0) {
                r->pins++;
                hit.push_back(r);
            }
    }
    // Outside the state lock: the interrupt takes the method's own mutex.
    for (sim_request *r : hit)
        cuse_slot_interrupt(&r->slot);
    std::lock_guard<std::mutex> g(sim.lock);
    for (sim_request *r : hit)
        r->pins--;
    // Workers waiting for their pins to reach 0 sleep on this variable.
    sim.changed.notify_all();
    return static_cast<int>(hit.size());
}

bool cuse_sim_node(const char *name, cuse_sim_node_info *info)
{
    std::lock_guard<std::mutex> g(sim.lock);
    cuse_dev *d = find_node(name);
    if (!d)
        return false;
    // info may be null when only the node's existence matters.
    if (info) {
        info->uid = d->uid;
        info->gid = d->gid;
        info->mode = d->mode;
        info->priv0 = d->priv0;
        info->priv1 = d->priv1;
    }
    return true;
}

int cuse_sim_node_count(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    return static_cast<int>(sim.nodes.size());
}

unsigned long cuse_sim_wakeups(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    return sim.wakeups;
}

int cuse_sim_busy_workers(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    // Counts a request until its worker has removed it, so also one whose method has returned but
    // whose slot is still pinned.
    return static_cast<int>(sim.serving.size());
}

void cuse_sim_set_init_failures(int init_failures)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.init_failures = init_failures;
}

void cuse_sim_set_load_status(int load_status)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.load_status = load_status;
}

void cuse_sim_set_fail_unit(bool fail)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.fail_unit = fail;
}

void cuse_sim_set_fail_create(bool fail)
{
    std::lock_guard<std::mutex> g(sim.lock);
    sim.fail_create = fail;
}

int cuse_sim_init_calls(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    return sim.init_calls;
}

int cuse_sim_load_calls(void)
{
    std::lock_guard<std::mutex> g(sim.lock);
    return sim.load_calls;
}

void cuse_sim_reset(void)
{
    // sim_destroy takes sim.lock and edits sim.nodes, so the loop works on a copy with the lock
    // released.
    std::vector<cuse_dev *> left;
    {
        std::lock_guard<std::mutex> g(sim.lock);
        left = sim.nodes;
    }
    for (cuse_dev *d : left)
        cuse_dev_destroy(d);
    // The wakeup counter is not set back, so a test compares two readings rather than relying on
    // an absolute value.
    std::lock_guard<std::mutex> g(sim.lock);
    sim.units.clear();
    sim.init_failures = 0;
    sim.load_status = 0;
    sim.fail_unit = false;
    sim.fail_create = false;
    sim.init_calls = 0;
    sim.load_calls = 0;
}
