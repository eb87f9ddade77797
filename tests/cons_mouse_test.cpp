// Console mouse layer: the record and request code, the backend choice,
// the capture lines of the simulated console, the native node against a
// stand-in, and the uinput pointer read back through its event node.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "evdev_testutil.h"
#include "paths.h"
#include "platform/cons_mouse.h"
#include "platform/cons_mouse_backend.h"

// --- a stand-in for the console control node -------------------------------
//
// The native backend issues ioctl on its descriptor. This program's own
// ioctl takes precedence over the C library's, so requests on the
// descriptor a test registers are recorded (and answered as the test
// says); every other request goes to the kernel unchanged.

namespace {

int standin_fd = -1;
int standin_errno;  // 0 = the stand-in accepts the request
// Holds the latest request alone; an earlier one is overwritten.
unsigned long standin_request;
// A copy of the bytes at the time of the call, so tests can compare the exact layout the console
// would get.
unsigned char standin_record[sizeof(mouse_info)];
// Counts refused requests too, which lets a test see that a failed one was not tried again.
int standin_calls;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (standin_fd >= 0 && fd == standin_fd) {
        standin_calls++;
        standin_request = request;
        // Copied before the answer is chosen, so a refused request is recorded as well. It reads a
        // whole mouse_info, so the registered descriptor may be given just requests whose argument
        // points to at least that much.
        std::memcpy(standin_record, arg, sizeof standin_record);
        if (standin_errno) {
            errno = standin_errno;
            return -1;
        }
        return 0;
    }
    // syscall sets errno and returns -1 on failure just as the C library's ioctl does, so the
    // uinput tests and their backend notice no difference.
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

namespace {

// Builds the console's record. z is the wheel in the console's sense, where -1 is a turn forward,
// and the default operation shows up as 7 in the captured lines and bytes.
mouse_info request(int x, int y, int z, int buttons, int op = MOUSE_ACTION)
{
    mouse_info mi = {};
    mi.operation = op;
    mi.u.data.x = x;
    mi.u.data.y = y;
    mi.u.data.z = z;
    mi.u.data.buttons = buttons;
    return mi;
}

// Builds the record that goes beside the console's. abs tells which of x and y count: with
// MOUSE_EXTRA_ABS_X alone, y is ignored whatever it holds.
mouse_extra extra(uint32_t buttons, int32_t hwheel, uint32_t abs = 0, int32_t x = 0, int32_t y = 0)
{
    return {buttons, hwheel, abs, x, y};
}

constexpr uint32_t ABS_XY = MOUSE_EXTRA_ABS_X | MOUSE_EXTRA_ABS_Y;

using kt::env_var;
using kt::file_lines;

}  // namespace

// --- record layout ----------------------------------------------------------

TEST(ConsMouseRecord, LayoutAndRequestCode)
{
    // Requests hand this structure to the console as raw bytes, so five packed 32-bit integers are
    // part of the interface and not a detail of the compiler.
    EXPECT_EQ(sizeof(mouse_info), 20u);
    EXPECT_EQ(offsetof(mouse_info, operation), 0u);
    EXPECT_EQ(offsetof(mouse_info, u.data.x), 4u);
    EXPECT_EQ(offsetof(mouse_info, u.data.y), 8u);
    EXPECT_EQ(offsetof(mouse_info, u.data.z), 12u);
    EXPECT_EQ(offsetof(mouse_info, u.data.buttons), 16u);
    // Read-write direction, the record's length, group 'c', number 10.
    const unsigned long composed = 0xC0000000UL | (sizeof(mouse_info) << 16) | ('c' << 8) | 10;
    // Worked out: 20 bytes is 0x14 and gives 0x00140000, 'c' is 0x63 and gives 0x6300, and 10 is
    // 0x0A, which together with the direction bits make 0xC014630A. A record of another size would
    // therefore change the request code too.
    EXPECT_EQ(CONS_MOUSECTL, composed);
    EXPECT_EQ(CONS_MOUSECTL, 0xC014630AUL);
}

// --- backend choice ---------------------------------------------------------

class ConsMouseChoice : public ::testing::Test {
protected:
    // Drops the backend in use, so that the next test chooses afresh.
    void TearDown() override { cons_mouse_set_backend(nullptr); }
};

TEST_F(ConsMouseChoice, ScenarioMeansSimulatedConsole)
{
    // The file does not exist: the choice goes by the variable and does not need the scenario
    // itself.
    env_var scn("KELMO_SCENARIO", "/nonexistent/any.scn");
    cons_mouse_set_backend(nullptr);
    EXPECT_STREQ(cons_mouse_backend_name(), "sim");
}

TEST_F(ConsMouseChoice, EmptyScenarioIsNoScenario)
{
    // Set but empty must count the same as not set.
    env_var scn("KELMO_SCENARIO", "");
    cons_mouse_set_backend(nullptr);
    // The right answer depends on the machine the test runs on, so it is looked up here and not
    // fixed.
    const bool native = access("/dev/consolectl", F_OK) == 0;
    EXPECT_STREQ(cons_mouse_backend_name(), native ? "node" : "uinput");
}

TEST_F(ConsMouseChoice, WithoutScenarioNodeWhereItExistsElseUinput)
{
    env_var scn("KELMO_SCENARIO", nullptr);
    cons_mouse_set_backend(nullptr);
    const bool native = access("/dev/consolectl", F_OK) == 0;
    EXPECT_STREQ(cons_mouse_backend_name(), native ? "node" : "uinput");
}

TEST_F(ConsMouseChoice, MadeOncePerProcess)
{
    env_var scn("KELMO_SCENARIO", "x.scn");
    cons_mouse_set_backend(nullptr);
    // Asking for the name makes the choice, from the variable as it is now.
    ASSERT_STREQ(cons_mouse_backend_name(), "sim");
    // With the variable gone a fresh choice would give another name. The old one stays until
    // cons_mouse_set_backend(nullptr) drops it.
    unsetenv("KELMO_SCENARIO");
    EXPECT_STREQ(cons_mouse_backend_name(), "sim");
}

TEST_F(ConsMouseChoice, BadArgumentsRefusedBeforeTheBackend)
{
    cons_mouse_set_backend(&cons_mouse_sim_ops);
    // A valid record, so the handle is the one thing that can be refused.
    mouse_info mi = request(0, 0, 0, 0);
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(-1, &mi), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(cons_mouse_close(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

// --- simulated console ------------------------------------------------------

class ConsMouseSim : public ::testing::Test {
protected:
    // Names the backend outright, so neither the environment nor the machine's device nodes
    // decide.
    void SetUp() override { cons_mouse_set_backend(&cons_mouse_sim_ops); }
    void TearDown() override { cons_mouse_set_backend(nullptr); }
    kt::TempDir dir;
};

TEST_F(ConsMouseSim, OneLinePerRequest)
{
    const std::string path = dir.file("mouse.log");
    // Set before the open, since that is when the capture file is opened.
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    int h = cons_mouse_open();
    ASSERT_GE(h, 0) << strerror(errno);

    // Numbers are written signed and in decimal, buttons unsigned and in hex with at least three
    // digits: 5 gives 0x005, while -1 gives 0xffffffff. The extreme values show that nothing is
    // cut or clamped on the way.
    struct {
        mouse_info mi;
        const char *line;
    } cases[] = {
        {request(0, 0, 0, 0), "mouse 7 0 0 0 0x000"},
        {request(5, -3, -1, 0x005), "mouse 7 5 -3 -1 0x005"},
        {request(-2047, 2047, 1, 0x102), "mouse 7 -2047 2047 1 0x102"},
        {request(0, 0, 0, 0x20000000), "mouse 7 0 0 0 0x20000000"},
        {request(INT32_MIN, INT32_MAX, 0, -1), "mouse 7 -2147483648 2147483647 0 0xffffffff"},
        {request(1, 2, 3, 4, 2), "mouse 2 1 2 3 0x004"},  // any operation is written as it is
    };
    for (const auto &c : cases)
        ASSERT_EQ(cons_mouse_submit(h, &c.mi), 0) << c.line;
    EXPECT_EQ(cons_mouse_close(h), 0);

    std::vector<std::string> got = file_lines(path);
    // Ends the test on a wrong count, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].line);
}

// An absolute pointer writes its axes when it opens and the positions of
// each report after the record; a relative pointer's lines stay the record
// alone, whatever comes beside it.
TEST_F(ConsMouseSim, AbsolutePointerLines)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    // After the identity and the flag come the lowest and highest x, then the lowest and highest
    // y, the order in which the opening line writes them.
    const cons_mouse_desc abs_desc = {nullptr, true, 0, 32767, -10, 10};
    int h = cons_mouse_open(&abs_desc);
    ASSERT_GE(h, 0) << strerror(errno);
    // A relative pointer on the same capture file. It adds no opening line, so the log starts with
    // the single mouse-abs line.
    int rel = cons_mouse_open();
    ASSERT_GE(rel, 0);

    const mouse_info mi = request(4, -2, 0, 0x001);
    const mouse_extra both = extra(0x001, 0, ABS_XY, 16384, -3), only_x = extra(0, 0, MOUSE_EXTRA_ABS_X, 7),
                      none = extra(0, 0);
    ASSERT_EQ(cons_mouse_submit(h, &mi, &both), 0);
    ASSERT_EQ(cons_mouse_submit(h, &mi, &only_x), 0);
    ASSERT_EQ(cons_mouse_submit(h, &mi, &none), 0);
    // No extra record at all reads like one without positions: both give "abs - -".
    ASSERT_EQ(cons_mouse_submit(h, &mi), 0);
    // Full positions on the relative handle, which must still write the bare record.
    ASSERT_EQ(cons_mouse_submit(rel, &mi, &both), 0);
    cons_mouse_close(h);
    cons_mouse_close(rel);
    EXPECT_EQ(file_lines(path), (std::vector<std::string>{
                                    "mouse-abs 0 32767 -10 10",
                                    "mouse 7 4 -2 0 0x001 abs 16384 -3",
                                    "mouse 7 4 -2 0 0x001 abs 7 -",
                                    "mouse 7 4 -2 0 0x001 abs - -",
                                    "mouse 7 4 -2 0 0x001 abs - -",
                                    "mouse 7 4 -2 0 0x001",
                                }));
}

TEST_F(ConsMouseSim, AbsoluteAxesTheWrongWayRoundAreRefused)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    // Each has one axis whose minimum exceeds its maximum, x from 10 to 0 and y from 1 to -1, so
    // both axes are shown to be checked.
    const cons_mouse_desc bad_x = {nullptr, true, 10, 0, 0, 10}, bad_y = {nullptr, true, 0, 10, 1, -1};
    for (const cons_mouse_desc *d : {&bad_x, &bad_y}) {
        // Cleared on each pass, so the second refusal has to set errno itself.
        errno = 0;
        EXPECT_EQ(cons_mouse_open(d), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    const cons_mouse_desc point = {nullptr, true, 5, 5, -3, -3};  // one position only: still an axis
    int h = cons_mouse_open(&point);
    EXPECT_GE(h, 0);
    cons_mouse_close(h);
    // The two refused opens left no line behind; the axes are checked before anything is written.
    EXPECT_EQ(file_lines(path), std::vector<std::string>{"mouse-abs 5 5 -3 -3"});
}

TEST_F(ConsMouseSim, AppendsAcrossHandlesAndRuns)
{
    // The line stands for an earlier run. It has to survive, so opening the file must append and
    // not truncate.
    const std::string path = dir.write("mouse.log", "mouse 7 9 9 9 0x000\n");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    int a = cons_mouse_open();
    int b = cons_mouse_open();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    mouse_info m1 = request(1, 0, 0, 0), m2 = request(2, 0, 0, 0);
    EXPECT_EQ(cons_mouse_submit(a, &m1), 0);
    EXPECT_EQ(cons_mouse_submit(b, &m2), 0);
    // Back to the first handle after the second has written: lines follow the order of the
    // requests, not of the handles.
    EXPECT_EQ(cons_mouse_submit(a, &m2), 0);
    cons_mouse_close(a);
    cons_mouse_close(b);
    EXPECT_EQ(file_lines(path), (std::vector<std::string>{"mouse 7 9 9 9 0x000", "mouse 7 1 0 0 0x000",
                                                        "mouse 7 2 0 0 0x000", "mouse 7 2 0 0 0x000"}));
}

TEST_F(ConsMouseSim, WithoutCaptureFileRequestsStillWork)
{
    // Without the variable nothing is captured, yet requests are still accepted.
    env_var cap("KELMO_SIM_MOUSE", nullptr);
    int h = cons_mouse_open();
    ASSERT_GE(h, 0);
    mouse_info mi = request(1, 1, 1, 1);
    EXPECT_EQ(cons_mouse_submit(h, &mi), 0);
    EXPECT_EQ(cons_mouse_close(h), 0);
}

TEST_F(ConsMouseSim, CaptureFileThatCannotBeOpenedFailsTheOpen)
{
    // The file itself would be created, as in the tests above, but not the directories leading to
    // it.
    const std::string path = dir.file("no/such/dir/mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    errno = 0;
    EXPECT_EQ(cons_mouse_open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ConsMouseSim, UnknownOrClosedHandleIsRefused)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    mouse_info mi = request(1, 0, 0, 0);
    // A descriptor of this process that the console never handed out.
    int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // This descriptor is open and writable, so a write to it would succeed. The refusal has to
    // come from the backend knowing which handles it gave out.
    ASSERT_GE(other, 0);
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(other, &mi), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(cons_mouse_close(other), -1);
    // The refused close left the descriptor open, so the test still has to close it.
    close(other);

    int h = cons_mouse_open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(cons_mouse_close(h), 0);
    errno = 0;
    // The handle was good a moment ago; after its close the same number is refused like a foreign
    // one.
    EXPECT_EQ(cons_mouse_submit(h, &mi), -1);
    EXPECT_EQ(errno, EBADF);
    // The open created the file, and none of the refused requests wrote into it.
    EXPECT_TRUE(file_lines(path).empty());
}

TEST_F(ConsMouseSim, WriteFailureIsReported)
{
    // /dev/full takes the open and refuses every write.
    env_var cap("KELMO_SIM_MOUSE", "/dev/full");
    int h = cons_mouse_open();
    // The open must succeed, or the failure below would not be that of the write.
    ASSERT_GE(h, 0);
    mouse_info mi = request(1, 0, 0, 0);
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(h, &mi), -1);
    EXPECT_EQ(errno, ENOSPC);
    cons_mouse_close(h);
}

TEST_F(ConsMouseSim, LinesStayWholeUnderConcurrentSubmits)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    // Makes 2000 lines from four handles on one file, enough for the writes to overlap.
    constexpr int THREADS = 4, PER_THREAD = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            int h = cons_mouse_open();
            // A failed ASSERT leaves just this thread's function; the line count below then comes
            // out short and fails the test.
            ASSERT_GE(h, 0);
            for (int i = 0; i < PER_THREAD; i++) {
                // The record can be checked on its own: x is the thread, y its running number and
                // z the negative of y. Pieces of two lines run together would not agree.
                mouse_info mi = request(t, i, -i, 0x3fffffff);
                ASSERT_EQ(cons_mouse_submit(h, &mi), 0);
            }
            cons_mouse_close(h);
        });
    for (auto &th : threads)
        th.join();

    std::vector<std::string> got = file_lines(path);
    ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * PER_THREAD));
    // The number expected next from each thread. Threads may mix in the file, but the lines of one
    // thread have to keep their sequence.
    std::vector<int> next(THREADS, 0);
    for (const std::string &l : got) {
        int t, i, mi;
        char tail[32];
        // All four fields must be read. The width of 31 leaves room for the terminator in tail.
        ASSERT_EQ(sscanf(l.c_str(), "mouse 7 %d %d %d %31s", &t, &i, &mi, tail), 4) << l;
        // Must hold before t is used as an index.
        ASSERT_TRUE(t >= 0 && t < THREADS) << l;
        EXPECT_EQ(i, next[t]) << "lines of one thread keep their order: " << l;
        EXPECT_EQ(mi, -i) << l;
        EXPECT_STREQ(tail, "0x3fffffff") << l;
        // Goes on from the number just read, so one gap is reported once and not again for each
        // later line.
        next[t] = i + 1;
    }
}

// --- native node ------------------------------------------------------------

class ConsMouseNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        cons_mouse_set_backend(&cons_mouse_node_ops);
        standin_fd = -1;
        standin_errno = 0;
        standin_calls = 0;
    }
    void TearDown() override
    {
        // Also needed when a failed ASSERT ended the test early with a descriptor still
        // registered.
        standin_fd = -1;
        cons_mouse_node_set_path(nullptr);
        cons_mouse_set_backend(nullptr);
    }
    kt::TempDir dir;
};

TEST_F(ConsMouseNode, MissingNodeFailsWithErrno)
{
    cons_mouse_node_set_path(dir.file("consolectl").c_str());
    errno = 0;
    EXPECT_EQ(cons_mouse_open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ConsMouseNode, NodeIsOpenedReadWrite)
{
    const std::string path = dir.write("consolectl", "");
    chmod(path.c_str(), 0444);  // root opens it anyway; others must be refused
    cons_mouse_node_set_path(path.c_str());
    int h = cons_mouse_open();
    // The mode 0444 permits reading alone, so for an ordinary user the refusal shows that writing
    // was asked for. Root passes the permission check and has to look at the descriptor's flags.
    if (geteuid() != 0) {
        EXPECT_EQ(h, -1);
        EXPECT_EQ(errno, EACCES);
        return;
    }
    ASSERT_GE(h, 0);
    // With this backend the handle is the node's descriptor itself, so its flags can be read
    // directly.
    int fl = fcntl(h, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
    // Programs started later must not inherit the console.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    cons_mouse_close(h);
}

TEST_F(ConsMouseNode, RequestCarriesCodeAndRecord)
{
    const std::string path = dir.write("consolectl", "");
    cons_mouse_node_set_path(path.c_str());
    int h = cons_mouse_open();
    ASSERT_GE(h, 0) << strerror(errno);
    standin_fd = h;

    mouse_info mi = request(-5, 300, -1, 0x105);
    ASSERT_EQ(cons_mouse_submit(h, &mi), 0);
    EXPECT_EQ(standin_calls, 1);
    EXPECT_EQ(standin_request, 0xC014630AUL);
    // Five little-endian 32-bit integers: 7, -5, 300, -1, 0x105.
    const unsigned char want[20] = {7, 0, 0, 0, 0xfb, 0xff, 0xff, 0xff, 0x2c, 0x01, 0, 0,
                                    0xff, 0xff, 0xff, 0xff, 0x05, 0x01, 0, 0};
    // Compares the raw bytes: -5 is 0xfffffffb and starts with fb, and 300 is 0x012c and is stored
    // as 2c 01.
    EXPECT_EQ(std::memcmp(standin_record, want, sizeof want), 0);

    standin_errno = EINVAL;
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(h, &mi), -1);
    EXPECT_EQ(errno, EINVAL);
    // One more call than before: the refused request was issued once and not repeated.
    EXPECT_EQ(standin_calls, 2);
    standin_fd = -1;
    EXPECT_EQ(cons_mouse_close(h), 0);
}

// The console knows motion only: an absolute pointer's positions and the
// buttons beside the tilt stay out of its record.
TEST_F(ConsMouseNode, ExtraRecordDoesNotReachTheConsole)
{
    const std::string path = dir.write("consolectl", "");
    cons_mouse_node_set_path(path.c_str());
    const cons_mouse_desc desc = {nullptr, true, 0, 32767, 0, 32767};
    int h = cons_mouse_open(&desc);
    ASSERT_GE(h, 0) << strerror(errno);
    standin_fd = h;
    mouse_info mi = request(16, -192, 0, 0x101);
    // Differs from the record on purpose, with positions, another button mask and a tilt of its
    // own, so anything that leaked into the request would change the bytes.
    const mouse_extra ex = extra(0x001, -1, ABS_XY, 16400, 8000);
    ASSERT_EQ(cons_mouse_submit(h, &mi, &ex), 0);
    const unsigned char want[20] = {7, 0, 0, 0, 16, 0, 0, 0, 0x40, 0xff, 0xff, 0xff,
                                    0, 0, 0, 0, 0x01, 0x01, 0, 0};
    // The motion is that of the record: -192 is 0xffffff40, stored as 40 ff ff ff. The buttons
    // stay 0x101, with the tilt bit that the extra record leaves out.
    EXPECT_EQ(std::memcmp(standin_record, want, sizeof want), 0);
    standin_fd = -1;
    EXPECT_EQ(cons_mouse_close(h), 0);
}

TEST_F(ConsMouseNode, FileThatIsNoConsoleRefusesTheRequest)
{
    // Without the stand-in the kernel answers: a plain file has no such request.
    const std::string path = dir.write("consolectl", "");
    cons_mouse_node_set_path(path.c_str());
    int h = cons_mouse_open();
    ASSERT_GE(h, 0);
    mouse_info mi = request(1, 0, 0, 0);
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(h, &mi), -1);
    EXPECT_EQ(errno, ENOTTY);
    cons_mouse_close(h);
}

// --- uinput pointer ---------------------------------------------------------
//
// Needs /dev/uinput (root, module uinput); skipped elsewhere.

namespace {

using kt::ev;
using kt::has_bit;
using kt::read_frames;

// The event node of the input device that uinput created for fd.
std::string event_node(int fd)
{
    // Zeroed and filled to one byte less than its size, so the name is terminated in any case.
    char sys[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sys - 1), sys) < 0)
        return "";
    const std::string dir = std::string("/sys/class/input/") + sys;
    // The node appears some time after the device is created, so this looks up to 200 times, 10 ms
    // apart, for about two seconds in all.
    for (int tries = 0; tries < 200; tries++) {
        if (DIR *d = opendir(dir.c_str())) {
            std::string found;
            while (dirent *de = readdir(d))
                if (std::strncmp(de->d_name, "event", 5) == 0)
                    found = de->d_name;
            closedir(d);
            if (!found.empty()) {
                const std::string node = "/dev/input/" + found;
                // The kernel's entry can be there before the node in /dev exists or may be read;
                // until then the search goes on.
                if (access(node.c_str(), R_OK) == 0)
                    return node;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty means that no usable node turned up in time; create() turns this into a failure.
    return "";
}

}  // namespace

class ConsMouseUinput : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = kt::uinput_unavailable();
        // The skip leaves SetUp before a backend is chosen. TearDown still runs, which is why it
        // tests both descriptors before closing them.
        if (!why.empty())
            GTEST_SKIP() << why;
        cons_mouse_set_backend(&cons_mouse_uinput_ops);
    }
    void TearDown() override
    {
        if (evfd >= 0)
            close(evfd);
        if (h >= 0)
            cons_mouse_close(h);
        cons_mouse_set_backend(nullptr);
    }
    // Opens the pointer and then its event node. A failed ASSERT in here leaves just this
    // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The node has to be open before the
    // first request, since a reader gets no events from before its open.
    void create(const cons_mouse_desc *desc = nullptr)
    {
        h = cons_mouse_open(desc);
        ASSERT_GE(h, 0) << strerror(errno);
        std::string node = event_node(h);
        ASSERT_FALSE(node.empty()) << "no event node for the uinput pointer";
        evfd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(evfd, 0) << node << ": " << strerror(errno);
    }
    // One request with its extra record, and the events it must give
    // (without the closing SYN_REPORT; none: no frame at all).
    struct step {
        mouse_info mi;
        mouse_extra ex;
        std::vector<ev> events;
    };
    // Submits all steps first and then reads their frames in one go. A step without events adds
    // nothing to the expected list, so a frame it sent by mistake would shift what follows and
    // fail the comparison.
    void expect_frames(const std::vector<step> &steps)
    {
        std::vector<ev> want;
        int frames = 0;
        for (const step &s : steps) {
            ASSERT_EQ(cons_mouse_submit(h, &s.mi, &s.ex), 0) << strerror(errno);
            if (!s.events.empty()) {
                want.insert(want.end(), s.events.begin(), s.events.end());
                want.push_back({EV_SYN, SYN_REPORT, 0});
                frames++;
            }
        }
        // The count tells the reader how many closing SYN_REPORT events to expect.
        EXPECT_EQ(read_frames(evfd, frames), want);
    }
    // The value -1 marks both descriptors as not open, for TearDown.
    int h = -1;
    int evfd = -1;
};

TEST_F(ConsMouseUinput, DeviceIsARelativePointer)
{
    ASSERT_NO_FATAL_FAILURE(create());
    char name[64] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGNAME(sizeof name - 1), name), 0);
    EXPECT_STREQ(name, "kelmo mouse");

    // One bit for each code from 0 to REL_MAX, rounded up to whole bytes: for a highest code of
    // 15, (15 + 8) / 8 gives 2 bytes. The key, axis and property arrays are sized the same way.
    unsigned char rel[(REL_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_REL, sizeof rel), rel), 0);
    for (int r : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL})
        EXPECT_TRUE(has_bit(rel, r)) << "REL " << r;
    unsigned char key[(KEY_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof key), key), 0);
    for (int k : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK})
        EXPECT_TRUE(has_bit(key, k)) << "KEY " << k;
    unsigned char abs[(ABS_MAX + 8) / 8] = {};
    ioctl(evfd, EVIOCGBIT(EV_ABS, sizeof abs), abs);
    for (unsigned char b : abs)
        EXPECT_EQ(b, 0) << "a relative pointer has no absolute axes";
}

TEST_F(ConsMouseUinput, RequestsBecomeEvdevFrames)
{
    ASSERT_NO_FATAL_FAILURE(create());
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    // Takes the place of the fixture's step in this test. No extra record goes with these
    // requests, so the tilt has to be taken from the console's bits 0x100 and 0x200.
    struct step {
        mouse_info mi;
        std::vector<ev> events;  // without the closing SYN_REPORT; empty = no frame at all
    } steps[] = {
        // Motion, a wheel turned forward (console dz -1 = evdev +1), left pressed.
        {request(5, -3, -1, 0x001),
         {{EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}, {EV_REL, REL_WHEEL, 1}, {EV_KEY, BTN_LEFT, 1}}},
        // Nothing moved, left still held: nothing to tell.
        {request(0, 0, 0, 0x001), {}},
        // Left released; console bit 1 is middle, bit 2 right.
        {request(0, 0, 0, 0x006), {{EV_KEY, BTN_LEFT, 0}, {EV_KEY, BTN_MIDDLE, 1}, {EV_KEY, BTN_RIGHT, 1}}},
        // Tilt left: one step of the horizontal wheel to the left; the tilt bit is no button.
        {request(0, 0, 0, 0x106), {{EV_REL, REL_HWHEEL, -1}}},
        // Tilt right while middle and right are released.
        {request(0, 0, 0, 0x200), {{EV_REL, REL_HWHEEL, 1}, {EV_KEY, BTN_MIDDLE, 0}, {EV_KEY, BTN_RIGHT, 0}}},
        // A wheel turned backwards two steps, side and extra buttons.
        {request(0, 0, 2, 0x018), {{EV_REL, REL_WHEEL, -2}, {EV_KEY, BTN_SIDE, 1}, {EV_KEY, BTN_EXTRA, 1}}},
        // Everything released.
        {request(0, 0, 0, 0), {{EV_KEY, BTN_SIDE, 0}, {EV_KEY, BTN_EXTRA, 0}}},
    };
    // The backend compares each request with the buttons of the one before, so the steps depend on
    // their order. In the fourth, 0x106 still holds middle and right, and nothing but the tilt is
    // reported.
    std::vector<ev> want;
    int frames = 0;
    for (const step &s : steps) {
        ASSERT_EQ(cons_mouse_submit(h, &s.mi), 0) << strerror(errno);
        if (!s.events.empty()) {
            want.insert(want.end(), s.events.begin(), s.events.end());
            want.push_back(syn);
            frames++;
        }
    }
    EXPECT_EQ(read_frames(evfd, frames), want);
}

TEST_F(ConsMouseUinput, OnlyMouseActionIsUnderstood)
{
    ASSERT_NO_FATAL_FAILURE(create());
    // Valid except for its operation. The simulated console writes any operation down, but this
    // backend has no event for it.
    mouse_info mi = request(1, 0, 0, 0, 2);
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(h, &mi), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ConsMouseUinput, EachOpenIsItsOwnPointer)
{
    ASSERT_NO_FATAL_FAILURE(create());
    int second = cons_mouse_open();
    ASSERT_GE(second, 0);
    std::string node2 = event_node(second);
    int ev2 = open(node2.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ev2, 0);
    // Asks for the first pointer's node again, to show that the two are separate devices.
    EXPECT_NE(event_node(h), node2);

    // The second pointer's buttons do not depend on the first one's.
    mouse_info press = request(0, 0, 0, 0x001);
    ASSERT_EQ(cons_mouse_submit(h, &press), 0);
    // The same press as on the first pointer. If the button state were shared, it would count as
    // already held and give no event.
    ASSERT_EQ(cons_mouse_submit(second, &press), 0);
    const std::vector<ev> want = {{EV_KEY, BTN_LEFT, 1}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(read_frames(evfd, 1), want);
    EXPECT_EQ(read_frames(ev2, 1), want);
    // The fixture cleans up the first pointer alone, so this pair is closed here, the reader
    // before its device.
    close(ev2);
    EXPECT_EQ(cons_mouse_close(second), 0);
}

// With the report's extra record buttons 9 and 10 are buttons and the tilt
// is the horizontal wheel, even where they share the console's bits.
TEST_F(ConsMouseUinput, ButtonsNineAndTenBesideTheTilt)
{
    ASSERT_NO_FATAL_FAILURE(create());
    // The record's 0x100 and 0x200 could mean a tilt or buttons 9 and 10; the extra record
    // decides. In the second step the record says 0x300, but the extra one holds button 9 and a
    // tilt of 1, so one wheel event comes out. In the fourth, the tilt of -2 is passed on as a
    // single event.
    expect_frames({
        {request(0, 0, 0, 0x100), extra(0x100, 0), {{EV_KEY, 0x118, 1}}},
        {request(0, 0, 0, 0x300), extra(0x100, 1), {{EV_REL, REL_HWHEEL, 1}}},
        {request(0, 0, 0, 0x300), extra(0x300, 0), {{EV_KEY, 0x119, 1}}},
        {request(0, 0, 0, 0x100), extra(0x000, -2), {{EV_REL, REL_HWHEEL, -2}, {EV_KEY, 0x118, 0}, {EV_KEY, 0x119, 0}}},
        {request(0, 0, 0, 0x000), extra(0x000, 0), {}},
    });
}

// Bit n of the mask is the code the kernel's HID input gives a mouse's HID
// button n + 1 (bits 1 and 2 being middle and right).
TEST_F(ConsMouseUinput, EveryButtonBitHasItsCode)
{
    ASSERT_NO_FATAL_FAILURE(create());
    // Bits 0 to 15 map to 0x110 plus the bit, except that 1 and 2 are swapped. From bit 16 on it
    // is 0x2c0 plus the bit less 16, so bit 20 gives 0x2c4.
    const uint16_t codes[30] = {
        0x110, 0x112, 0x111, 0x113, 0x114, 0x115, 0x116, 0x117,  // left, middle, right, side, extra, forward, back, task
        0x118, 0x119, 0x11a, 0x11b, 0x11c, 0x11d, 0x11e, 0x11f,  // buttons 9-16
        0x2c0, 0x2c1, 0x2c2, 0x2c3, 0x2c4, 0x2c5, 0x2c6, 0x2c7,  // buttons 17-24: BTN_TRIGGER_HAPPY1 ..
        0x2c8, 0x2c9, 0x2ca, 0x2cb, 0x2cc, 0x2cd,                // buttons 25-30
    };
    unsigned char key[(KEY_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof key), key), 0);
    const mouse_info up = request(0, 0, 0, 0);
    const mouse_extra none = extra(0, 0);
    for (int bit = 0; bit < 30; bit++) {
        EXPECT_TRUE(has_bit(key, codes[bit])) << "bit " << bit;
        mouse_info mi = request(0, 0, 0, 1 << bit);
        const mouse_extra ex = extra(1u << bit, 0);
        ASSERT_EQ(cons_mouse_submit(h, &mi, &ex), 0);
        // Released again before the next bit, so each pass starts with no button held and gives
        // exactly one press frame and one release frame.
        ASSERT_EQ(cons_mouse_submit(h, &up, &none), 0);
        const std::vector<ev> want = {{EV_KEY, codes[bit], 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, codes[bit], 0},
                                      {EV_SYN, SYN_REPORT, 0}};
        EXPECT_EQ(read_frames(evfd, 2), want) << "bit " << bit;
    }
    // Bits 30 and 31 are no buttons.
    mouse_info high = request(0, 0, 0, static_cast<int>(0xC0000000u));
    const mouse_extra high_ex = extra(0xC0000000u, 0);
    ASSERT_EQ(cons_mouse_submit(h, &high, &high_ex), 0);
    EXPECT_EQ(read_frames(evfd, 1, 200), std::vector<ev>{});
}

TEST_F(ConsMouseUinput, AbsolutePointerHasTheAxesOfItsOpen)
{
    // The two axes differ and y starts below zero, so swapped axes or a lost sign would show.
    const cons_mouse_desc desc = {nullptr, true, 0, 32767, -100, 4095};
    ASSERT_NO_FATAL_FAILURE(create(&desc));
    unsigned char abs[(ABS_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_ABS, sizeof abs), abs), 0);
    EXPECT_TRUE(has_bit(abs, ABS_X));
    EXPECT_TRUE(has_bit(abs, ABS_Y));
    input_absinfo ax = {}, ay = {};
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_X), &ax), 0);
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_Y), &ay), 0);
    EXPECT_EQ(ax.minimum, 0);
    EXPECT_EQ(ax.maximum, 32767);
    EXPECT_EQ(ay.minimum, -100);
    EXPECT_EQ(ay.maximum, 4095);
    unsigned char rel[(REL_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_REL, sizeof rel), rel), 0);
    // Motion comes as positions here, so relative x and y must be absent, while both wheels stay
    // relative.
    EXPECT_FALSE(has_bit(rel, REL_X));
    EXPECT_FALSE(has_bit(rel, REL_Y));
    EXPECT_TRUE(has_bit(rel, REL_WHEEL));
    EXPECT_TRUE(has_bit(rel, REL_HWHEEL));
    unsigned char props[(INPUT_PROP_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGPROP(sizeof props), props), 0);
    EXPECT_FALSE(has_bit(props, INPUT_PROP_POINTER)) << "as the kernel makes a tablet's mouse";
}

// Positions as they come, once each: an unchanged one is no event, and
// the record's motion (for the console) plays no part.
TEST_F(ConsMouseUinput, AbsolutePointerSendsPositions)
{
    const cons_mouse_desc desc = {nullptr, true, 0, 32767, 0, 32767};
    ASSERT_NO_FATAL_FAILURE(create(&desc));
    // Within a frame positions come first, then the wheel, then buttons. In the fourth step the
    // record's motion of 16 gives no relative event, just the new x. The fifth marks y alone as
    // valid, so its x of 0 is ignored, and the last has motion but no positions and gives no
    // frame.
    expect_frames({
        {request(0, 0, 0, 0), extra(0, 0, ABS_XY, 16384, 8192), {{EV_ABS, ABS_X, 16384}, {EV_ABS, ABS_Y, 8192}}},
        {request(0, 0, 0, 0), extra(0, 0, ABS_XY, 16384, 8192), {}},
        {request(0, 0, 0, 1), extra(1, 0, ABS_XY, 16384, 8192), {{EV_KEY, BTN_LEFT, 1}}},
        {request(16, 0, 0, 1), extra(1, 0, ABS_XY, 16400, 8192), {{EV_ABS, ABS_X, 16400}}},
        {request(0, 0, -1, 0), extra(0, 0, MOUSE_EXTRA_ABS_Y, 0, 100),
         {{EV_ABS, ABS_Y, 100}, {EV_REL, REL_WHEEL, 1}, {EV_KEY, BTN_LEFT, 0}}},
        {request(5, 5, 0, 0), extra(0, 0), {}},
    });
}

TEST_F(ConsMouseUinput, PointerCarriesTheDeviceIdentity)
{
    const input_identity id = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x1201, "Logitech USB Receiver Mouse",
                               "usb-1-2.3/input1"};
    // The flag is false, so this is a relative pointer and its four axis limits go unused.
    const cons_mouse_desc desc = {&id, false, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(create(&desc));
    // The text reads bus, vendor, product and version in hex, then the name, and after the bar the
    // physical path; each has to arrive as given.
    EXPECT_EQ(kt::identity_of(evfd), "0003:046d:c52b:1201 Logitech USB Receiver Mouse|usb-1-2.3/input1");
}

TEST_F(ConsMouseUinput, PointerOfItsOwnIsOnTheVirtualBus)
{
    ASSERT_NO_FATAL_FAILURE(create());
    // Without a description the pointer gets defaults of its own: bus 6, which is the virtual one,
    // version 1 and no physical path, hence nothing after the bar.
    EXPECT_EQ(kt::identity_of(evfd), "0006:0000:0000:0001 kelmo mouse|");
}
