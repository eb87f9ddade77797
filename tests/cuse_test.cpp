// CUSE layer through libfuse3: nodes made by the kernel and used by real
// clients (threads of this program doing open, read, write, ioctl and poll
// on /dev/<name>), served by worker threads through the layer. The tests
// that need CUSE skip when /dev/cuse cannot be opened, even after trying to
// load its module. Unit numbers, shared between processes through lock
// files, need no kernel support.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/config.h"
#include "daemon_runner.h"
#include "driver_testutil.h"
#include "drivers/hid_interface.h"
#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "platform/cuse.h"
#include "platform/cuse_backend.h"
#include "hid/trace.h"
#include "drivers/vhid_cuse.h"

using bytes = std::vector<uint8_t>;

namespace {

using kt::eventually;

// Whether the kernel serves CUSE here, loading its module once if needed.
bool cuse_available()
{
    static const bool available = [] {
        cuse_set_backend(&cuse_fuse3_ops);
        if (cuse_init() == 0)
            return true;
        cuse_load_module();
        return cuse_init() == 0;
    }();
    return available;
}

// Lock files and made nodes of this program go to a directory of its own.
const std::string &run_dir()
{
    static kt::TempDir *dir = new kt::TempDir;  // kept: the lock files live as long as the program
    return dir->path();
}

// A name prefix no other running test program uses.
std::string prefix()
{
    return "kt" + std::to_string(getpid());
}

// A node name of this program not used before (nodes stay until it ends).
std::string fresh_name(const char *what)
{
    static int n = 0;
    return prefix() + what + std::to_string(n++);
}

void *worker_body(void *)
{
    while (cuse_wait_and_process() == 0) {
    }
    return nullptr;
}

void start_workers(int n)
{
    for (int i = 0; i < n; i++) {
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, worker_body, nullptr), 0);
        pthread_detach(t);
    }
}

// --- unit numbers -----------------------------------------------------------

class CuseUnits : public ::testing::Test {
protected:
    void SetUp() override { cuse_set_backend(&cuse_fuse3_ops); }
    void TearDown() override { unsetenv("KELMO_RUNDIR"); }

    // A family no earlier test of this process has used: the process keeps
    // every number it was given.
    static int new_family()
    {
        static int next = 0x4b540000;
        return ++next;
    }
    static std::string lock_file(int id, int unit)
    {
        char name[64];
        snprintf(name, sizeof name, "kelmo.cuse.%08x.%d.lock", static_cast<unsigned>(id), unit);
        return name;
    }
};

TEST_F(CuseUnits, NumbersAreHeldByLockFiles)
{
    kt::TempDir dir;
    setenv("KELMO_RUNDIR", dir.path().c_str(), 1);
    const int id = new_family();
    // A file left by a process that has ended guards nothing.
    dir.write(lock_file(id, 0), "");
    int u0 = -1, u1 = -1;
    ASSERT_EQ(cuse_alloc_unit_number_by_id(&u0, id), 0);
    ASSERT_EQ(cuse_alloc_unit_number_by_id(&u1, id), 0);
    EXPECT_EQ(u0, 0);
    EXPECT_EQ(u1, 1);
    // Another process trying the same files finds them locked.
    for (const std::string &f : {lock_file(id, 0), lock_file(id, 1)}) {
        int fd = open(dir.file(f).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << f;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << f;
        EXPECT_EQ(errno, EWOULDBLOCK) << f;
        close(fd);
    }
    // Another family counts on its own.
    int v = -1;
    ASSERT_EQ(cuse_alloc_unit_number_by_id(&v, new_family()), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(CuseUnits, NumbersTakenByAnotherProcessAreSkipped)
{
    kt::TempDir dir;
    setenv("KELMO_RUNDIR", dir.path().c_str(), 1);
    const int id = new_family();
    const std::string held = dir.file(lock_file(id, 0));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(held.c_str(), O_RDWR | O_CREAT, 0644);
        char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        if (write(fds[1], &c, 1) != 1)
            _exit(1);
        pause();  // holds the lock until killed
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int u = -1;
    EXPECT_EQ(cuse_alloc_unit_number_by_id(&u, id), 0);
    EXPECT_EQ(u, 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    // The holder is gone: its number is free again for a later allocation.
    int w = -1;
    EXPECT_EQ(cuse_alloc_unit_number_by_id(&w, id), 0);
    EXPECT_EQ(w, 0);
}

TEST_F(CuseUnits, WithoutARunDirectoryTheNumbersAreThisProcesssOwn)
{
    setenv("KELMO_RUNDIR", "/nonexistent/kelmo", 1);
    const int id = new_family();
    int a = -1, b = -1;
    ASSERT_EQ(cuse_alloc_unit_number_by_id(&a, id), 0);
    ASSERT_EQ(cuse_alloc_unit_number_by_id(&b, id), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}

TEST(CuseLoader, RunsModprobeWithoutAShell)
{
    cuse_set_backend(&cuse_fuse3_ops);
    const bool have = access("/sbin/modprobe", X_OK) == 0 || system("command -v modprobe >/dev/null 2>&1") == 0;
    if (!have)
        GTEST_SKIP() << "no modprobe here";
    int status = cuse_load_module();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // 0 where the module could be loaded (or is built in); modprobe's own
    // failure status elsewhere.
    if (status != 0) {
        EXPECT_GE(static_cast<unsigned>(status), 256u);
    }
}

// --- a node of our own methods ----------------------------------------------

// An ioctl whose argument points at two more client buffers: the method
// reads src, writes its bytes upper-cased to dst and sets done.
struct xfer {
    uint64_t src;
    uint64_t dst;
    uint32_t len;
    uint32_t done;
};
constexpr unsigned long KT_XFER = 0xC0184B02UL;  // _IOWR('K', 2, struct xfer)

std::atomic<int> ioctl_runs;
std::mutex written_lock;
bytes written;  // what the write method got

int raw_open(cuse_dev *, int)
{
    return 0;
}

int raw_close(cuse_dev *, int)
{
    return 0;
}

// Fills only bytes 4 to 7 of the reply, and claims 8.
int raw_read(cuse_dev *, int, void *peer, int len)
{
    if (len < 8)
        return CUSE_ERR_INVALID;
    const uint8_t b[4] = {0xD1, 0xD2, 0xD3, 0xD4};
    int e = cuse_copy_out(b, static_cast<uint8_t *>(peer) + 4, 4);
    if (e)
        return e;
    // Past the client's buffer: out of reach.
    if (cuse_copy_out(b, static_cast<uint8_t *>(peer) + len, 1) != CUSE_ERR_FAULT)
        return CUSE_ERR_OTHER;
    return 8;
}

// Takes the bytes after the first two.
int raw_write(cuse_dev *, int, const void *peer, int len)
{
    if (len < 2)
        return CUSE_ERR_INVALID;
    bytes b(static_cast<size_t>(len - 2));
    int e = cuse_copy_in(static_cast<const uint8_t *>(peer) + 2, b.data(), len - 2);
    if (e)
        return e;
    std::lock_guard<std::mutex> g(written_lock);
    written = b;
    return len;
}

int raw_ioctl(cuse_dev *, int, unsigned long cmd, void *arg)
{
    if (cmd != KT_XFER)
        return CUSE_ERR_INVALID;
    ioctl_runs++;
    xfer x;
    int e = cuse_copy_in(arg, &x, sizeof x);
    if (e)
        return e;
    if (x.len > 256)
        return CUSE_ERR_INVALID;
    char b[256];
    e = cuse_copy_in(reinterpret_cast<void *>(x.src), b, static_cast<int>(x.len));
    if (e)
        return e;
    for (uint32_t i = 0; i < x.len; i++)
        if (b[i] >= 'a' && b[i] <= 'z')
            b[i] = static_cast<char>(b[i] - 'a' + 'A');
    e = cuse_copy_out(b, reinterpret_cast<void *>(x.dst), static_cast<int>(x.len));
    if (e)
        return e;
    const uint32_t done = 0xC0FFEE;
    return cuse_copy_out(&done, static_cast<uint8_t *>(arg) + offsetof(xfer, done), sizeof done);
}

int raw_poll(cuse_dev *, int, int events)
{
    return events & CUSE_POLL_WRITE;
}

const cuse_methods raw_methods = {raw_open, raw_close, raw_read, raw_write, raw_ioctl, raw_poll};

class CuseNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!cuse_available())
            GTEST_SKIP() << "/dev/cuse cannot be opened here";
        setenv("KELMO_RUNDIR", run_dir().c_str(), 1);
        cuse_set_backend(&cuse_fuse3_ops);
        static std::once_flag once;
        std::call_once(once, [] { start_workers(2); });
    }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        unsetenv("KELMO_RUNDIR");
    }
    int open_node(const std::string &path, int flags)
    {
        int fd = open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    std::vector<int> fds;
};

TEST_F(CuseNode, NodeWithOwnerAndMode)
{
    const std::string name = fresh_name("mode");
    cuse_dev *cdev = cuse_dev_create(&raw_methods, nullptr, nullptr, 0, 0, 0640, "%s", name.c_str());
    ASSERT_NE(cdev, nullptr) << strerror(errno);
    EXPECT_STREQ(cuse_dev_get_name(cdev), name.c_str());
    struct stat sb;
    ASSERT_EQ(stat(("/dev/" + name).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_gid, 0u);
}

TEST_F(CuseNode, SecondDeviceOfTheSameNameIsRefused)
{
    const std::string name = fresh_name("dup");
    ASSERT_NE(cuse_dev_create(&raw_methods, nullptr, nullptr, 0, 0, 0600, "%s", name.c_str()), nullptr);
    errno = 0;
    EXPECT_EQ(cuse_dev_create(&raw_methods, nullptr, nullptr, 0, 0, 0600, "%s", name.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(CuseNode, IoctlFollowsPointersThroughRetries)
{
    const std::string name = fresh_name("raw");
    ASSERT_NE(cuse_dev_create(&raw_methods, nullptr, nullptr, 0, 0, 0600, "%s", name.c_str()), nullptr);
    int fd = open_node("/dev/" + name, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);

    char src[] = "hello cuse";
    char dst[32];
    std::memset(dst, '#', sizeof dst);
    xfer x = {reinterpret_cast<uintptr_t>(src), reinterpret_cast<uintptr_t>(dst + 4), 10, 0};
    const xfer before = x;
    ioctl_runs = 0;
    ASSERT_EQ(ioctl(fd, KT_XFER, &x), 0) << strerror(errno);
    EXPECT_EQ(x.done, 0xC0FFEEu);
    EXPECT_EQ(x.src, before.src);
    EXPECT_EQ(x.dst, before.dst);
    EXPECT_EQ(x.len, before.len);
    EXPECT_EQ(std::string(dst, sizeof dst), "####HELLO CUSE##################");
    EXPECT_STREQ(src, "hello cuse");
    // One run per new client range (struct, src, dst, done) and the last.
    EXPECT_EQ(ioctl_runs.load(), 5);

    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x4B63, &x), -1);
    EXPECT_EQ(errno, EINVAL);
    x.src = 0;  // the kernel cannot fetch it
    errno = 0;
    EXPECT_EQ(ioctl(fd, KT_XFER, &x), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(CuseNode, ReadAndWriteWindows)
{
    const std::string name = fresh_name("rw");
    ASSERT_NE(cuse_dev_create(&raw_methods, nullptr, nullptr, 0, 0, 0600, "%s", name.c_str()), nullptr);
    int fd = open_node("/dev/" + name, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(read(fd, buf, sizeof buf), 8);
    // Bytes the method left alone arrive as zeros, never as anything an
    // earlier request left behind.
    EXPECT_EQ(bytes(buf, buf + 8), (bytes{0, 0, 0, 0, 0xD1, 0xD2, 0xD3, 0xD4}));
    EXPECT_EQ(buf[8], 0xEE);
    const uint8_t w[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(write(fd, w, sizeof w), 5);
    std::lock_guard<std::mutex> g(written_lock);
    EXPECT_EQ(written, (bytes{3, 4, 5}));
}

// --- the virtual HID device with real clients ------------------------------------

void on_signal(int)
{
}

class CuseVhid : public CuseNode {
protected:
    void SetUp() override
    {
        CuseNode::SetUp();
        if (IsSkipped())
            return;
        kt::hid_reset_hooks();
        config_init();
        static std::string base = prefix() + "vhid";
        option_config.vhid_attach = 1;
        option_config.vhid_cuse = 1;
        option_config.vhid_devname = const_cast<char *>(base.c_str());
        kt::clear_written_reports();
        hi = new hid_interface();
        hi->name = "ugen0.2";
        hi->ndx = 0;
        threads_before = kt::thread_count();
        hp = kt::parse(kt::vendor_rid1);
        ASSERT_NE(hp, nullptr);
        hid_parser_set_private(hp, hi);
        hid_parser_set_write_callback(hp, kt::record_write);
        hid_parser_attach_drivers(hp);
        ASSERT_EQ(hp->hp_attached, 1);
        ha = kt::nth_appcol(hp, 0);
        vd = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
        path = std::string("/dev/") + vd->name;
    }
    void TearDown() override
    {
        CuseNode::TearDown();
        option_config.vhid_attach = 0;
        option_config.vhid_devname = nullptr;
        config_init();
        if (hp && hp->hp_attached > 0) {
            // Every descriptor is closed: the close reached the node.
            EXPECT_TRUE(eventually([this] { return (flags() & VHID_OPEN) == 0; }));
            hid_parser_detach_drivers(hp);
        }
        if (threads_before >= 0)
            kt::expect_threads_ended(threads_before);
        // The node and its workers are gone: nothing uses the records now.
        if (vd) {
            pthread_mutex_destroy(&vd->mtx);
            pthread_cond_destroy(&vd->cv);
            std::free(vd);
        }
        if (hp)
            hid_parser_free(hp);
        delete hi;
    }
    void feed(const bytes &r) { vhid_recv_raw(ha, r.data(), static_cast<int>(r.size())); }
    uint32_t flags()
    {
        pthread_mutex_lock(&vd->mtx);
        uint32_t f = vd->flags;
        pthread_mutex_unlock(&vd->mtx);
        return f;
    }

    hid_interface *hi = nullptr;
    hid_parser *hp = nullptr;
    hid_appcol *ha = nullptr;
    vhid_dev *vd = nullptr;
    std::string path;
    int threads_before = -1;
};

TEST_F(CuseVhid, ClientSession)
{
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0660u);

    feed({1, 10, 11, 12, 13, 14, 15, 16, 17});
    feed({1, 20, 21});
    int fd = open_node(path, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);

    errno = 0;
    EXPECT_EQ(open_node(path, O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);

    uint8_t buf[64];
    ASSERT_EQ(read(fd, buf, 4), 4);  // the rest of that report is gone
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{1, 10, 11, 12}));
    ASSERT_EQ(read(fd, buf, sizeof buf), 3);
    EXPECT_EQ(bytes(buf, buf + 3), (bytes{1, 20, 21}));

    const uint8_t out[] = {1, 0x55, 0x66};
    ASSERT_EQ(write(fd, out, sizeof out), 3);
    errno = 0;
    const bytes big(256, 1);
    EXPECT_EQ(write(fd, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    // The collection has no output report 2.
    const uint8_t other[] = {2, 0x55};
    errno = 0;
    EXPECT_EQ(write(fd, other, sizeof other), -1);
    EXPECT_EQ(errno, EINVAL);
    {
        const std::vector<kt::written_report> sent = kt::written_reports();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, 1);
        EXPECT_EQ(sent[0].data, (bytes{0x55, 0x66}));
    }

    int32_t id = -1;
    ASSERT_EQ(ioctl(fd, USB_GET_REPORT_ID, &id), 0) << strerror(errno);
    EXPECT_EQ(id, 1);

    uint8_t desc[64];
    std::memset(desc, 0xAA, sizeof desc);
    usb_gen_descriptor ugd;
    std::memset(&ugd, 0, sizeof ugd);
    ugd.ugd_data = desc;
    ugd.ugd_maxlen = sizeof desc;
    ugd.ugd_offset = 0x1234;
    ASSERT_EQ(ioctl(fd, USB_GET_REPORT_DESC, &ugd), 0) << strerror(errno);
    ASSERT_EQ(ugd.ugd_actlen, ha->ha_rsz);
    EXPECT_EQ(bytes(desc, desc + ugd.ugd_actlen), bytes(ha->ha_rdesc, ha->ha_rdesc + ha->ha_rsz));
    EXPECT_EQ(desc[ugd.ugd_actlen], 0xAA);
    EXPECT_EQ(ugd.ugd_offset, 0x1234);
    EXPECT_EQ(ugd.ugd_data, desc);

    ugd.ugd_maxlen = 0;
    ugd.ugd_actlen = 77;
    std::memset(desc, 0xAA, sizeof desc);
    ASSERT_EQ(ioctl(fd, USB_GET_REPORT_DESC, &ugd), 0);
    EXPECT_EQ(ugd.ugd_actlen, 0);
    EXPECT_EQ(desc[0], 0xAA);

    ugd.ugd_data = nullptr;
    ugd.ugd_maxlen = 5;
    ASSERT_EQ(ioctl(fd, USB_GET_REPORT_DESC, &ugd), 0);
    EXPECT_EQ(ugd.ugd_actlen, 5);

    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x40045518UL, &id), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CuseVhid, PollAndNonBlockingReads)
{
    int fd = open_node(path, O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t buf[64];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    pollfd p = {fd, POLLIN | POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents & (POLLIN | POLLOUT), POLLOUT);
    p.events = POLLIN;
    EXPECT_EQ(poll(&p, 1, 50), 0);

    std::atomic<int> ready{-1};
    short revents = 0;
    std::thread poller([&] {
        pollfd q = {fd, POLLIN, 0};
        ready = poll(&q, 1, 10000);
        revents = q.revents;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely asleep in poll by now
    feed({1, 7});
    poller.join();
    EXPECT_EQ(ready.load(), 1);
    EXPECT_TRUE(revents & POLLIN);
    ASSERT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(buf[1], 7);

    // The flag is the file's as it is now, not as it was opened.
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    std::thread input([&] {
        EXPECT_TRUE(eventually([&] { return (flags() & VHID_READING) != 0; }));
        feed({1, 8});
    });
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    input.join();
}

TEST_F(CuseVhid, BlockingReadsBusyReadsAndWritesMeanwhile)
{
    int fd = open_node(path, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    bytes got;
    ssize_t n = -2;
    std::thread reader([&] {
        uint8_t buf[64];
        n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.assign(buf, buf + n);
    });
    ASSERT_TRUE(eventually([&] { return (flags() & VHID_READING) != 0; }));

    uint8_t buf[64];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBUSY);
    const uint8_t out[] = {1, 3};
    EXPECT_EQ(write(fd, out, sizeof out), 2);

    feed({1, 0x42});
    reader.join();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(got, (bytes{1, 0x42}));
    const std::vector<kt::written_report> sent = kt::written_reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (bytes{3}));
}

TEST_F(CuseVhid, DetachEndsABlockedReadAndTakesTheNodeAway)
{
    int fd = open_node(path, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ssize_t got = 0;
    int err = 0;
    std::thread reader([&] {
        uint8_t buf[64];
        got = read(fd, buf, sizeof buf);
        err = errno;
    });
    ASSERT_TRUE(eventually([this] { return (flags() & VHID_READING) != 0; }));
    hid_parser_detach_drivers(hp);
    reader.join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EINTR) << strerror(err);
    // The kernel has let go of the device: the open file gets nothing more,
    // and its node goes.
    uint8_t buf[64];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_NE(errno, EINTR);
    EXPECT_TRUE(eventually([this] { return !kt::path_exists(path); })) << path;
    EXPECT_EQ(vd->nworkers, 0);
}

TEST_F(CuseVhid, SignalEndsABlockedRead)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the read returns
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    int fd = open_node(path, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ssize_t n = -2;
    int err = 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t buf[64];
        n = read(fd, buf, sizeof buf);
        err = errno;
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return (flags() & VHID_READING) != 0; }));
    pthread_kill(reader.native_handle(), SIGUSR1);
    if (!eventually([&] { return done.load(); })) {
        ADD_FAILURE() << "the signal did not end the read";
        feed({1, 0});  // let the reader go
    }
    reader.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_TRUE(eventually([&] { return (flags() & VHID_READING) == 0; }));

    // Not busy afterwards, and nothing was lost.
    feed({1, 0x99});
    uint8_t buf[64];
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(buf[1], 0x99);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
