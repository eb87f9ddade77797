// What every CUSE backend shares, on the simulated one: how a request
// reaches a node's methods (those left out, a 32-bit client's ioctl, the
// client's flags and arguments passed on), the backend chosen for the
// process, and the module loader run without a shell. Also the waits of a
// backend that must ask whether its client was signalled (FreeBSD's
// cuse(3)), with a stand-in for the question.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "platform/cuse.h"
#include "platform/cuse_backend.h"
#include "platform/sim/cuse_sim.h"

namespace {

void *worker_body(void *)
{
    while (cuse_wait_and_process() == 0) {
    }
    return nullptr;
}

// Two workers for the whole program: the simulated backend keeps them
// across cuse_sim_reset.
void start_workers_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 2; i++) {
            pthread_t t;
            ASSERT_EQ(pthread_create(&t, nullptr, worker_body, nullptr), 0);
            pthread_detach(t);
        }
    });
}

class CuseLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        cuse_set_backend(&cuse_sim_ops);
        cuse_sim_reset();
        start_workers_once();
    }
    void TearDown() override { cuse_sim_reset(); }
};

// --- a node without methods ---------------------------------------------------

const cuse_methods no_methods = {};

enum request_kind { OPEN, CLOSE, READ, WRITE, IOCTL, POLL };

struct bare_case {
    const char *what;
    request_kind kind;
    int events;  // POLL: asked for
    int expect;
};

void PrintTo(const bare_case &c, std::ostream *os)
{
    *os << c.what;
}

class CuseBareNode : public CuseLayer, public ::testing::WithParamInterface<bare_case> {};

TEST_P(CuseBareNode, BehavesAsAPlainFile)
{
    const bare_case &c = GetParam();
    ASSERT_NE(cuse_dev_create(&no_methods, nullptr, nullptr, 0, 0, 0600, "bare%d", 0), nullptr);
    char buf[8] = {};
    int r = CUSE_ERR_OTHER;
    switch (c.kind) {
    case OPEN: r = cuse_sim_open("bare0", CUSE_FFLAG_READ); break;
    case CLOSE: r = cuse_sim_close("bare0", CUSE_FFLAG_READ); break;
    case READ: r = cuse_sim_read("bare0", CUSE_FFLAG_READ, buf, sizeof buf); break;
    case WRITE: r = cuse_sim_write("bare0", CUSE_FFLAG_WRITE, buf, sizeof buf); break;
    case IOCTL: r = cuse_sim_ioctl("bare0", CUSE_FFLAG_READ, 0x40045519UL, buf); break;
    case POLL: r = cuse_sim_poll("bare0", CUSE_FFLAG_READ, c.events); break;
    }
    EXPECT_EQ(r, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CuseBareNode,
    ::testing::Values(bare_case{"open", OPEN, 0, 0}, bare_case{"close", CLOSE, 0, 0},
                      bare_case{"read", READ, 0, CUSE_ERR_INVALID}, bare_case{"write", WRITE, 0, CUSE_ERR_INVALID},
                      bare_case{"ioctl", IOCTL, 0, CUSE_ERR_INVALID},
                      bare_case{"poll_both", POLL, CUSE_POLL_READ | CUSE_POLL_WRITE, CUSE_POLL_READ | CUSE_POLL_WRITE},
                      bare_case{"poll_read", POLL, CUSE_POLL_READ, CUSE_POLL_READ},
                      bare_case{"poll_write", POLL, CUSE_POLL_WRITE, CUSE_POLL_WRITE},
                      bare_case{"poll_nothing", POLL, CUSE_POLL_NONE, CUSE_POLL_NONE},
                      // Events the layer does not know are not made up as ready.
                      bare_case{"poll_unknown", POLL, 0x40, CUSE_POLL_NONE}),
    [](const ::testing::TestParamInfo<bare_case> &i) { return std::string(i.param.what); });

// --- a node that records its ioctls ------------------------------------------

struct ioctl_seen {
    int calls = 0;
    int fflags = -1;
    unsigned long cmd = 0;
    void *arg = nullptr;
};
ioctl_seen seen;  // written by the worker, read after the request returned

int rec_ioctl(cuse_dev *, int fflags, unsigned long cmd, void *arg)
{
    seen.calls++;
    seen.fflags = fflags;
    seen.cmd = cmd;
    seen.arg = arg;
    return 1234;
}

const cuse_methods ioctl_only = {nullptr, nullptr, nullptr, nullptr, rec_ioctl, nullptr};

struct ioctl_case {
    const char *what;
    int fflags;
    int expect;
    int calls;
};

void PrintTo(const ioctl_case &c, std::ostream *os)
{
    *os << c.what;
}

class CuseIoctl : public CuseLayer, public ::testing::WithParamInterface<ioctl_case> {};

TEST_P(CuseIoctl, ReachesTheMethodUnlessTheClientIs32Bit)
{
    const ioctl_case &c = GetParam();
    seen = ioctl_seen();
    ASSERT_NE(cuse_dev_create(&ioctl_only, nullptr, nullptr, 0, 0, 0600, "ioc%d", 1), nullptr);
    int arg = 0;
    EXPECT_EQ(cuse_sim_ioctl("ioc1", c.fflags, 0xC0205515UL, &arg), c.expect);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.calls) {
        EXPECT_EQ(seen.fflags, c.fflags);
        EXPECT_EQ(seen.cmd, 0xC0205515UL);
        EXPECT_EQ(seen.arg, &arg);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, CuseIoctl,
    ::testing::Values(ioctl_case{"read_write", CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 1234, 1},
                      ioctl_case{"non_blocking", CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK, 1234, 1},
                      ioctl_case{"compat32", CUSE_FFLAG_READ | CUSE_FFLAG_COMPAT32, CUSE_ERR_INVALID, 0},
                      ioctl_case{"compat32_non_blocking",
                                 CUSE_FFLAG_READ | CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK | CUSE_FFLAG_COMPAT32,
                                 CUSE_ERR_INVALID, 0}),
    [](const ::testing::TestParamInfo<ioctl_case> &i) { return std::string(i.param.what); });

// --- nodes taken away, workers stopped --------------------------------------------

// Reads that hold their worker in cuse_cond_wait until released.
struct hold_state {
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool release = false;
    int calls = 0;
    std::vector<pthread_t> holders;  // the workers in a read now
};
hold_state hold;

int hold_read(cuse_dev *, int, void *, int)
{
    pthread_mutex_lock(&hold.mtx);
    hold.calls++;
    hold.holders.push_back(pthread_self());
    int r = 0;
    while (!hold.release && r == 0)
        r = cuse_cond_wait(&hold.cv, &hold.mtx);
    for (auto it = hold.holders.begin(); it != hold.holders.end(); ++it)
        if (pthread_equal(*it, pthread_self())) {
            hold.holders.erase(it);
            break;
        }
    pthread_mutex_unlock(&hold.mtx);
    return r != 0 ? r : 7;
}

const cuse_methods hold_methods = {nullptr, nullptr, hold_read, nullptr, nullptr, nullptr};

size_t holding()
{
    pthread_mutex_lock(&hold.mtx);
    size_t n = hold.holders.size();
    pthread_mutex_unlock(&hold.mtx);
    return n;
}

bool held_by(pthread_t td)
{
    pthread_mutex_lock(&hold.mtx);
    bool found = false;
    for (pthread_t h : hold.holders)
        found = found || pthread_equal(h, td);
    pthread_mutex_unlock(&hold.mtx);
    return found;
}

// A worker of the test's own: the value that ended its loop.
void *recording_worker(void *arg)
{
    auto *last = static_cast<std::atomic<int> *>(arg);
    int r;
    while ((r = cuse_wait_and_process()) == 0) {
    }
    *last = r;
    return nullptr;
}

class CuseLifetimes : public CuseLayer {
protected:
    void SetUp() override
    {
        CuseLayer::SetUp();
        pthread_mutex_lock(&hold.mtx);
        hold.release = false;
        hold.calls = 0;
        pthread_mutex_unlock(&hold.mtx);
    }
    void TearDown() override
    {
        release_clients();
        CuseLayer::TearDown();
    }
    // Lets every held method return and joins the clients.
    void release_clients()
    {
        pthread_mutex_lock(&hold.mtx);
        hold.release = true;
        pthread_cond_broadcast(&hold.cv);
        pthread_mutex_unlock(&hold.mtx);
        for (std::thread &c : clients)
            c.join();
        clients.clear();
    }
    // A client read of the node, its result in *code.
    void read_in_background(const char *name, int *code)
    {
        clients.emplace_back([name, code] {
            char buf[4];
            *code = cuse_sim_read(name, CUSE_FFLAG_READ, buf, sizeof buf);
        });
    }
    std::vector<std::thread> clients;
};

TEST_F(CuseLifetimes, DestroyEndsTheWaitsOfItsMethodsAndServesNothingAfter)
{
    cuse_dev *d = cuse_dev_create(&hold_methods, nullptr, nullptr, 0, 0, 0600, "hold%d", 1);
    ASSERT_NE(d, nullptr);
    int code = 1;
    read_in_background("hold1", &code);
    ASSERT_TRUE(kt::eventually([] { return holding() == 1; }));

    cuse_dev_destroy(d);
    // Returned only once the method had.
    EXPECT_EQ(holding(), 0u);
    clients.back().join();
    clients.pop_back();
    EXPECT_EQ(code, CUSE_ERR_SIGNAL);
    EXPECT_EQ(cuse_sim_node_count(), 0);
    char buf[4];
    EXPECT_EQ(cuse_sim_read("hold1", CUSE_FFLAG_READ, buf, sizeof buf), CUSE_ERR_INVALID);
    EXPECT_EQ(hold.calls, 1);
}

TEST_F(CuseLifetimes, StoppedWorkerEndsWithItsOwnResultAndIsJoined)
{
    std::atomic<int> last{0};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, recording_worker, &last), 0);
    // Perhaps before its first call: the mark waits for it there.
    EXPECT_EQ(cuse_worker_stop(t), 0);
    EXPECT_EQ(last.load(), CUSE_WORKER_STOPPED);

    // The other workers still serve.
    ASSERT_NE(cuse_dev_create(&no_methods, nullptr, nullptr, 0, 0, 0600, "plain%d", 1), nullptr);
    EXPECT_EQ(cuse_sim_open("plain1", CUSE_FFLAG_READ), 0);
}

TEST_F(CuseLifetimes, StopEndsTheWaitOfTheMethodItsWorkerRuns)
{
    std::atomic<int> last{0};
    pthread_t mine;
    ASSERT_EQ(pthread_create(&mine, nullptr, recording_worker, &last), 0);
    // One read per worker (the program's two and this one): each holds one.
    int codes[3] = {1, 1, 1};
    const char *names[3] = {"hold1", "hold2", "hold3"};
    for (int k = 0; k < 3; k++) {
        ASSERT_NE(cuse_dev_create(&hold_methods, nullptr, nullptr, 0, 0, 0600, "%s", names[k]), nullptr);
        read_in_background(names[k], &codes[k]);
    }
    ASSERT_TRUE(kt::eventually([] { return holding() == 3; }));
    ASSERT_TRUE(held_by(mine));

    EXPECT_EQ(cuse_worker_stop(mine), 0);
    EXPECT_EQ(last.load(), CUSE_WORKER_STOPPED);
    EXPECT_EQ(holding(), 2u);
    release_clients();
    std::sort(codes, codes + 3);
    EXPECT_EQ(codes[0], CUSE_ERR_SIGNAL);
    EXPECT_EQ(codes[1], 7);
    EXPECT_EQ(codes[2], 7);
}

// --- waits that ask whether their client was signalled ---------------------------

// One method's wait as a FreeBSD worker runs it: the record's own mutex and
// condition variable, the worker's slot, and the library's answer for this
// worker's request.
struct asking_waiter {
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    cuse_wait_slot *slot = nullptr;
    std::atomic<int> result{1};  // 1 while the wait runs
    std::thread t;

    void start(bool (*signalled)(void))
    {
        t = std::thread([this, signalled] {
            pthread_mutex_lock(&mtx);
            int r = cuse_slot_wait_asking(slot, &cv, &mtx, signalled);
            pthread_mutex_unlock(&mtx);
            result = r;
        });
    }
    // The result once the wait ended, or 1 if it has not within ms.
    int ended_within(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (result == 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return result;
    }
    void wake()
    {
        pthread_mutex_lock(&mtx);
        pthread_cond_broadcast(&cv);
        pthread_mutex_unlock(&mtx);
    }
    ~asking_waiter()
    {
        // A mark ends the wait even if it has not begun yet.
        if (t.joinable()) {
            cuse_slot_interrupt(slot);
            t.join();
        }
    }
};

// The library's answer for the three workers of the tests below.
std::atomic<bool> answer[3];
bool signalled0()
{
    return answer[0];
}
bool signalled1()
{
    return answer[1];
}
bool signalled2()
{
    return answer[2];
}

class CuseAskingWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &a : answer)
            a = false;
    }
};

TEST_F(CuseAskingWait, ClientSignalledBeforeTheWaitEndsItAtOnce)
{
    cuse_wait_slot slot;
    asking_waiter w;
    w.slot = &slot;
    answer[0] = true;
    w.start(signalled0);
    EXPECT_EQ(w.ended_within(5000), CUSE_ERR_SIGNAL);
}

TEST_F(CuseAskingWait, MarkForAnotherClientIsASpuriousWakeUp)
{
    cuse_wait_slot slot;
    asking_waiter w;
    w.slot = &slot;
    w.start(signalled0);
    EXPECT_EQ(w.ended_within(50), 1);  // sleeps
    cuse_slot_interrupt(&slot);
    EXPECT_EQ(w.ended_within(5000), 0);
    w.t.join();
    // The mark is gone: the next wait sleeps until it is woken.
    w.result = 1;
    w.start(signalled0);
    EXPECT_EQ(w.ended_within(50), 1);
    w.wake();
    EXPECT_EQ(w.ended_within(5000), 0);
}

TEST_F(CuseAskingWait, MarkSetBeforeTheWaitSleepsIsNotLost)
{
    // The notice came between the worker's first look and its sleep: the
    // mark makes it look again instead of sleeping.
    cuse_wait_slot slot;
    cuse_slot_interrupt(&slot);
    static std::atomic<int> asked;
    asked = 0;
    bool (*second_look_says_yes)(void) = [] { return ++asked >= 2; };
    asking_waiter w;
    w.slot = &slot;
    w.start(second_look_says_yes);
    EXPECT_EQ(w.ended_within(5000), CUSE_ERR_SIGNAL);
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(CuseAskingWait, NoticeWakesEveryOtherWorkerAndEndsOnlyTheSignalledWait)
{
    cuse_worker_slots slots;
    asking_waiter w[3];
    bool (*ask[3])(void) = {signalled0, signalled1, signalled2};
    for (int i = 0; i < 3; i++) {
        w[i].slot = slots.add();
        w[i].start(ask[i]);
    }
    for (auto &x : w)
        EXPECT_EQ(x.ended_within(20), 1);
    // Worker 1's client is signalled; worker 0 took the notice, and is not
    // in a wait of its own.
    answer[1] = true;
    slots.interrupt_all_but(w[0].slot);
    EXPECT_EQ(w[1].ended_within(5000), CUSE_ERR_SIGNAL);
    EXPECT_EQ(w[2].ended_within(5000), 0);  // looked, was not its client
    EXPECT_EQ(w[0].ended_within(50), 1);    // its own slot was left alone
}

// --- the backend of the process ------------------------------------------------

TEST(CuseChoice, ScenarioMeansSimulatedNodesElseTheSystems)
{
    const char *old = std::getenv("KELMO_SCENARIO");
    const std::string saved = old ? old : "";
    setenv("KELMO_SCENARIO", "/nonexistent.scn", 1);
    cuse_set_backend(nullptr);
    EXPECT_STREQ(cuse_backend_name(), "sim");
    unsetenv("KELMO_SCENARIO");
    cuse_set_backend(nullptr);
#if defined(__FreeBSD__)
    EXPECT_STREQ(cuse_backend_name(), "freebsd");
#else
    EXPECT_STREQ(cuse_backend_name(), "fuse3");
#endif
    if (old)
        setenv("KELMO_SCENARIO", saved.c_str(), 1);
    cuse_set_backend(&cuse_sim_ops);
}

// --- the module loader -----------------------------------------------------------

TEST(CuseLoader, ProgramAtItsPathElseFromPath)
{
    static const char *const exit3[] = {"sh", "-c", "exit 3", nullptr};
    int st = cuse_run_loader("/bin/sh", exit3);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 3);
    // Judged as system()'s result is: a failing loader is 256 or more.
    EXPECT_GE(static_cast<unsigned>(st), 256u);

    static const char *const exit4[] = {"sh", "-c", "exit 4", nullptr};
    st = cuse_run_loader("/nonexistent/loader", exit4);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 4);

    static const char *const none[] = {"kelmo-no-such-loader", nullptr};
    errno = 0;
    EXPECT_EQ(cuse_run_loader("/nonexistent/loader", none), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(CuseLoader, RunsWithTheDefaultSignals)
{
    // The daemon blocks SIGTERM on every thread but one and ignores others;
    // a loader that could not be stopped by them would outlive it.
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    struct sigaction ign = {}, old_act;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, &old_act);

    static const char *const term_self[] = {"sh", "-c", "kill -TERM $$; exit 0", nullptr};
    int st_term = cuse_run_loader("/bin/sh", term_self);
    static const char *const hup_self[] = {"sh", "-c", "kill -HUP $$; exit 0", nullptr};
    int st_hup = cuse_run_loader("/bin/sh", hup_self);

    sigaction(SIGHUP, &old_act, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    ASSERT_TRUE(WIFSIGNALED(st_term)) << st_term;
    EXPECT_EQ(WTERMSIG(st_term), SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(st_hup)) << st_hup;
    EXPECT_EQ(WTERMSIG(st_hup), SIGHUP);
}

}  // namespace
