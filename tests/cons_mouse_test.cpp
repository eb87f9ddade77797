// Console mouse layer: the record and request code, the backend choice,
// the console's record of a report's events, the capture lines of the
// simulated console, the native node against a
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
#include <algorithm>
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

// One report as (usage, value) pairs, and its events, which point at the values.
using events = std::vector<std::pair<uint32_t, int32_t>>;

std::vector<cons_mouse_event> events_of(const events &e)
{
    std::vector<cons_mouse_event> out;
    for (const auto &uv : e)
        out.push_back({uv.first, &uv.second});
    return out;
}

int submit(cons_mouse *m, const events &e)
{
    const std::vector<cons_mouse_event> ev = events_of(e);
    return cons_mouse_submit(m, ev.data(), static_cast<int>(ev.size()));
}

// Usages of a relative wheel mouse, of an absolute pointer, of a pen.
constexpr uint32_t REL = CONS_MOUSE_RELATIVE;
constexpr uint32_t B1 = 0x90001, B2 = 0x90002, B3 = 0x90003, B4 = 0x90004, B5 = 0x90005, B9 = 0x90009,
                   B10 = 0x9000a;
constexpr uint32_t X = 0x10030, Y = 0x10031, Z = 0x10032, WHEEL = 0x10038, WHEEL_48 = 0x10048, PAN = 0xC0238;
constexpr uint32_t TIP_PRESSURE = 0xD0030, IN_RANGE = 0xD0032, X_TILT = 0xD003D, Y_TILT = 0xD003E,
                   TIP_SWITCH = 0xD0042, BARREL = 0xD0044, ERASER = 0xD0045;

cons_mouse_desc desc_of(const std::vector<cons_mouse_usage> &u, const input_identity *id = nullptr)
{
    return {id, u.data(), static_cast<int>(u.size())};
}

const std::vector<cons_mouse_usage> tablet_usages = {
    {B1, 0, 1, 0}, {B2, 0, 1, 0}, {B3, 0, 1, 0}, {X, 0, 32767, 0}, {Y, -10, 10, 0}, {WHEEL, -127, 127, REL},
};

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
    const events one = {{X, 1}};
    const std::vector<cons_mouse_event> e = events_of(one);
    errno = 0;
    EXPECT_EQ(cons_mouse_submit(nullptr, e.data(), 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(cons_mouse_close(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    const std::vector<cons_mouse_usage> wrong_way = {{X, 10, 0, 0}};
    const cons_mouse_desc d = desc_of(wrong_way);
    errno = 0;
    EXPECT_EQ(cons_mouse_open(&d), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// --- the console's record ----------------------------------------------------

// One report's events and the request the console gets for them.
struct record_case {
    const char *name;
    events ev;
    int x, y, z;
    unsigned buttons;
};

const record_case record_cases[] = {
    {"Nothing", {}, 0, 0, 0, 0x000},
    {"MotionAndWheelForward", {{X, 5}, {Y, -3}, {WHEEL, 1}}, 5, -3, -1, 0x000},
    // HID buttons 2 and 3 are the console's right (bit 2) and middle (bit 1).
    {"Buttons1And2", {{B1, 1}, {B2, 1}, {B3, 0}}, 0, 0, 0, 0x005},
    {"Button3", {{B3, 1}}, 0, 0, 0, 0x002},
    {"Buttons4And5", {{B4, 1}, {B5, 1}}, 0, 0, 0, 0x018},
    {"Button30", {{0x9001e, 1}}, 0, 0, 0, 0x20000000},
    {"Button0And31AreNoButtons", {{0x90000, 1}, {0x9001f, 1}}, 0, 0, 0, 0x000},
    {"PanLeftIsTiltLeft", {{PAN, -1}}, 0, 0, 0, 0x100},
    {"PanRightIsTiltRight", {{PAN, 2}}, 0, 0, 0, 0x200},
    {"Button9BesidePanRight", {{B9, 1}, {PAN, 1}}, 0, 0, 0, 0x300},
    {"WheelBeforeZ", {{Z, 4}, {WHEEL, -2}}, 0, 0, 2, 0x000},
    {"Usage48BeforeZ", {{Z, 4}, {WHEEL_48, 3}}, 0, 0, -3, 0x000},
    {"ZAlone", {{Z, 4}}, 0, 0, -4, 0x000},
    {"LaterValueWins", {{X, 5}, {X, 7}}, 7, 0, 0, 0x000},
    {"WheelOfTheSmallestValue", {{WHEEL, INT32_MIN}}, 0, 0, INT32_MAX, 0x000},
    {"PenUsagesAreNotTheConsoles", {{TIP_PRESSURE, 511}, {IN_RANGE, 1}, {TIP_SWITCH, 1}}, 0, 0, 0, 0x000},
};

class ConsMouseRecordOf : public ::testing::TestWithParam<record_case> {};

TEST_P(ConsMouseRecordOf, Report)
{
    const record_case &c = GetParam();
    cons_mouse_console con;
    cons_mouse_console_init(&con, nullptr);
    cons_mouse_record r;
    const std::vector<cons_mouse_event> ev = events_of(c.ev);
    cons_mouse_console_record(&con, ev.data(), static_cast<int>(ev.size()), &r);
    EXPECT_EQ(r.mi.operation, 7);
    EXPECT_EQ(r.mi.u.data.x, c.x);
    EXPECT_EQ(r.mi.u.data.y, c.y);
    EXPECT_EQ(r.mi.u.data.z, c.z);
    EXPECT_EQ(static_cast<unsigned>(r.mi.u.data.buttons), c.buttons);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsMouseRecordOf, ::testing::ValuesIn(record_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// X and Y are positions only where neither is relative; a mixed
// collection is a relative pointer.
TEST(ConsMouseConsole, AbsoluteWhereXAndYArePositions)
{
    struct {
        std::vector<cons_mouse_usage> u;
        bool absolute;
    } cases[] = {
        {tablet_usages, true},
        {{{X, -127, 127, REL}, {Y, -127, 127, REL}}, false},
        {{{X, 0, 100, 0}, {Y, -127, 127, REL}}, false},
        {{{WHEEL, -127, 127, REL}}, false},
        {{{Y, 5, 5, 0}}, true},
    };
    for (const auto &c : cases) {
        cons_mouse_console con;
        const cons_mouse_desc d = desc_of(c.u);
        cons_mouse_console_init(&con, &d);
        EXPECT_EQ(con.absolute, c.absolute) << c.u.size();
    }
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

TEST_F(ConsMouseSim, OneLinePerReport)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    cons_mouse *m = cons_mouse_open();
    ASSERT_NE(m, nullptr) << strerror(errno);

    struct {
        events ev;
        const char *line;
    } cases[] = {
        {{}, "mouse 7 0 0 0 0x000"},
        {{{X, 5}, {Y, -3}, {WHEEL, 1}, {B1, 1}, {B2, 1}}, "mouse 7 5 -3 -1 0x005"},
        {{{X, -2047}, {Y, 2047}, {WHEEL, -1}, {B3, 1}, {PAN, -1}}, "mouse 7 -2047 2047 1 0x102"},
        {{{0x9001e, 1}}, "mouse 7 0 0 0 0x20000000"},
        {{{X, INT32_MIN}, {Y, INT32_MAX}}, "mouse 7 -2147483648 2147483647 0 0x000"},
    };
    for (const auto &c : cases)
        ASSERT_EQ(submit(m, c.ev), 0) << c.line;
    EXPECT_EQ(cons_mouse_close(m), 0);

    std::vector<std::string> got = file_lines(path);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].line);
}

// An absolute pointer writes its axes when it opens and the positions of
// each report after the record, the record's motion counted from position
// to position; a relative pointer's lines stay the record alone.
TEST_F(ConsMouseSim, AbsolutePointerLines)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    const cons_mouse_desc abs_desc = desc_of(tablet_usages);
    cons_mouse *m = cons_mouse_open(&abs_desc);
    ASSERT_NE(m, nullptr) << strerror(errno);
    cons_mouse *rel = cons_mouse_open();
    ASSERT_NE(rel, nullptr);

    ASSERT_EQ(submit(m, {{B1, 1}, {X, 16384}, {Y, -3}}), 0);
    ASSERT_EQ(submit(m, {{B1, 1}, {X, 16390}}), 0);
    ASSERT_EQ(submit(m, {{B1, 0}, {Y, 7}, {WHEEL, 1}}), 0);
    ASSERT_EQ(submit(m, {}), 0);
    ASSERT_EQ(submit(rel, {{B1, 1}, {X, 16384}, {Y, -3}}), 0);
    cons_mouse_close(m);
    cons_mouse_close(rel);
    EXPECT_EQ(file_lines(path), (std::vector<std::string>{
                                    "mouse-abs 0 32767 -10 10",
                                    "mouse 7 0 0 0 0x001 abs 16384 -3",
                                    "mouse 7 6 0 0 0x001 abs 16390 -",
                                    "mouse 7 0 10 -1 0x000 abs - 7",
                                    "mouse 7 0 0 0 0x000 abs - -",
                                    "mouse 7 16384 -3 0 0x001",
                                }));
}

TEST_F(ConsMouseSim, OnePositionIsStillAnAxis)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    const std::vector<cons_mouse_usage> point = {{X, 5, 5, 0}, {Y, -3, -3, 0}};
    const cons_mouse_desc d = desc_of(point);
    cons_mouse *m = cons_mouse_open(&d);
    ASSERT_NE(m, nullptr);
    cons_mouse_close(m);
    EXPECT_EQ(file_lines(path), std::vector<std::string>{"mouse-abs 5 5 -3 -3"});
}

TEST_F(ConsMouseSim, AppendsAcrossPointersAndRuns)
{
    const std::string path = dir.write("mouse.log", "mouse 7 9 9 9 0x000\n");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    cons_mouse *a = cons_mouse_open();
    cons_mouse *b = cons_mouse_open();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(cons_mouse_fd(a), cons_mouse_fd(b));
    EXPECT_EQ(submit(a, {{X, 1}}), 0);
    EXPECT_EQ(submit(b, {{X, 2}}), 0);
    EXPECT_EQ(submit(a, {{X, 2}}), 0);
    cons_mouse_close(a);
    cons_mouse_close(b);
    EXPECT_EQ(file_lines(path), (std::vector<std::string>{"mouse 7 9 9 9 0x000", "mouse 7 1 0 0 0x000",
                                                        "mouse 7 2 0 0 0x000", "mouse 7 2 0 0 0x000"}));
}

TEST_F(ConsMouseSim, WithoutCaptureFileReportsStillWork)
{
    env_var cap("KELMO_SIM_MOUSE", nullptr);
    cons_mouse *m = cons_mouse_open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(submit(m, {{X, 1}, {B1, 1}}), 0);
    EXPECT_EQ(cons_mouse_close(m), 0);
}

TEST_F(ConsMouseSim, CaptureFileThatCannotBeOpenedFailsTheOpen)
{
    const std::string path = dir.file("no/such/dir/mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    errno = 0;
    EXPECT_EQ(cons_mouse_open(), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ConsMouseSim, WriteFailureIsReported)
{
    // /dev/full takes the open and refuses every write.
    env_var cap("KELMO_SIM_MOUSE", "/dev/full");
    cons_mouse *m = cons_mouse_open();
    ASSERT_NE(m, nullptr);
    errno = 0;
    EXPECT_EQ(submit(m, {{X, 1}}), -1);
    EXPECT_EQ(errno, ENOSPC);
    cons_mouse_close(m);
    // An absolute pointer's first line is written at the open.
    const cons_mouse_desc d = desc_of(tablet_usages);
    errno = 0;
    EXPECT_EQ(cons_mouse_open(&d), nullptr);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(ConsMouseSim, LinesStayWholeUnderConcurrentSubmits)
{
    const std::string path = dir.file("mouse.log");
    env_var cap("KELMO_SIM_MOUSE", path.c_str());
    constexpr int THREADS = 4, PER_THREAD = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            cons_mouse *m = cons_mouse_open();
            ASSERT_NE(m, nullptr);
            for (int i = 0; i < PER_THREAD; i++)
                ASSERT_EQ(submit(m, {{X, t}, {Y, i}, {WHEEL, i}, {0x9001e, 1}}), 0);
            cons_mouse_close(m);
        });
    for (auto &th : threads)
        th.join();

    std::vector<std::string> got = file_lines(path);
    ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * PER_THREAD));
    std::vector<int> next(THREADS, 0);
    for (const std::string &l : got) {
        int t, i, mi;
        char tail[32];
        ASSERT_EQ(sscanf(l.c_str(), "mouse 7 %d %d %d %31s", &t, &i, &mi, tail), 4) << l;
        ASSERT_TRUE(t >= 0 && t < THREADS) << l;
        EXPECT_EQ(i, next[t]) << "lines of one thread keep their order: " << l;
        EXPECT_EQ(mi, -i) << l;
        EXPECT_STREQ(tail, "0x20000000") << l;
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
    EXPECT_EQ(cons_mouse_open(), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ConsMouseNode, NodeIsOpenedReadWrite)
{
    const std::string path = dir.write("consolectl", "");
    chmod(path.c_str(), 0444);  // root opens it anyway; others must be refused
    cons_mouse_node_set_path(path.c_str());
    cons_mouse *m = cons_mouse_open();
    if (geteuid() != 0) {
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(errno, EACCES);
        return;
    }
    ASSERT_NE(m, nullptr);
    int fl = fcntl(cons_mouse_fd(m), F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(cons_mouse_fd(m), F_GETFD) & FD_CLOEXEC, 0);
    cons_mouse_close(m);
}

TEST_F(ConsMouseNode, RequestCarriesCodeAndRecord)
{
    const std::string path = dir.write("consolectl", "");
    cons_mouse_node_set_path(path.c_str());
    cons_mouse *m = cons_mouse_open();
    ASSERT_NE(m, nullptr) << strerror(errno);
    standin_fd = cons_mouse_fd(m);

    const events e = {{X, -5}, {Y, 300}, {WHEEL, 1}, {B1, 1}, {B2, 1}, {PAN, -1}};
    ASSERT_EQ(submit(m, e), 0);
    EXPECT_EQ(standin_calls, 1);
    EXPECT_EQ(standin_request, 0xC014630AUL);
    // Five little-endian 32-bit integers: 7, -5, 300, -1, 0x105.
    const unsigned char want[20] = {7, 0, 0, 0, 0xfb, 0xff, 0xff, 0xff, 0x2c, 0x01, 0, 0,
                                    0xff, 0xff, 0xff, 0xff, 0x05, 0x01, 0, 0};
    EXPECT_EQ(std::memcmp(standin_record, want, sizeof want), 0);

    standin_errno = EINVAL;
    errno = 0;
    EXPECT_EQ(submit(m, e), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(standin_calls, 2);
    standin_fd = -1;
    EXPECT_EQ(cons_mouse_close(m), 0);
}

// The console knows motion only: an absolute pointer's record carries the
// motion from one position to the next, a pen's pressure nothing.
TEST_F(ConsMouseNode, AbsolutePointerSendsMotion)
{
    const std::string path = dir.write("consolectl", "");
    cons_mouse_node_set_path(path.c_str());
    std::vector<cons_mouse_usage> u = tablet_usages;
    u.push_back({TIP_PRESSURE, 0, 1023, 0});
    const cons_mouse_desc desc = desc_of(u);
    cons_mouse *m = cons_mouse_open(&desc);
    ASSERT_NE(m, nullptr) << strerror(errno);
    standin_fd = cons_mouse_fd(m);
    ASSERT_EQ(submit(m, {{X, 16384}, {Y, 8192}, {TIP_PRESSURE, 200}}), 0);
    ASSERT_EQ(submit(m, {{B1, 1}, {X, 16400}, {Y, 8000}, {TIP_PRESSURE, 511}, {PAN, -1}}), 0);
    const unsigned char want[20] = {7, 0, 0, 0, 16, 0, 0, 0, 0x40, 0xff, 0xff, 0xff,
                                    0, 0, 0, 0, 0x01, 0x01, 0, 0};
    EXPECT_EQ(std::memcmp(standin_record, want, sizeof want), 0);
    standin_fd = -1;
    EXPECT_EQ(cons_mouse_close(m), 0);
}

TEST_F(ConsMouseNode, FileThatIsNoConsoleRefusesTheRequest)
{
    // Without the stand-in the kernel answers: a plain file has no such request.
    const std::string path = dir.write("consolectl", "");
    cons_mouse_node_set_path(path.c_str());
    cons_mouse *m = cons_mouse_open();
    ASSERT_NE(m, nullptr);
    errno = 0;
    EXPECT_EQ(submit(m, {{X, 1}}), -1);
    EXPECT_EQ(errno, ENOTTY);
    cons_mouse_close(m);
}

// --- uinput pointer ---------------------------------------------------------
//
// Needs /dev/uinput (root, module uinput); skipped elsewhere. The events
// wanted are those the kernel's hid-input gives the same usages.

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
        if (!why.empty())
            GTEST_SKIP() << why;
        cons_mouse_set_backend(&cons_mouse_uinput_ops);
    }
    void TearDown() override
    {
        if (evfd >= 0)
            close(evfd);
        if (m)
            cons_mouse_close(m);
        cons_mouse_set_backend(nullptr);
    }
    void create(const cons_mouse_desc *desc = nullptr)
    {
        m = cons_mouse_open(desc);
        ASSERT_NE(m, nullptr) << strerror(errno);
        std::string node = event_node(cons_mouse_fd(m));
        ASSERT_FALSE(node.empty()) << "no event node for the uinput pointer";
        evfd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(evfd, 0) << node << ": " << strerror(errno);
    }
    void create(const std::vector<cons_mouse_usage> &u)
    {
        const cons_mouse_desc d = desc_of(u);
        create(&d);
    }
    // One report and the events it must give, SYN_REPORT included (none:
    // no frame at all).
    struct step {
        events report;
        std::vector<ev> want;
    };
    void expect_frames(const std::vector<step> &steps)
    {
        std::vector<ev> want;
        int frames = 0;
        for (const step &s : steps) {
            ASSERT_EQ(submit(m, s.report), 0) << strerror(errno);
            for (const ev &e : s.want) {
                want.push_back(e);
                frames += e.type == EV_SYN;
            }
        }
        EXPECT_EQ(read_frames(evfd, frames), want);
    }
    // The bits of one event type (EV_KEY, EV_REL, EV_ABS) or, with 0, the properties.
    std::vector<int> bits(int type, int max)
    {
        std::vector<unsigned char> b((max + 8) / 8);
        const int rc = type ? ioctl(evfd, EVIOCGBIT(type, b.size()), b.data())
                            : ioctl(evfd, EVIOCGPROP(b.size()), b.data());
        std::vector<int> on;
        if (rc < 0)
            return on;
        for (int i = 0; i <= max; i++)
            if (has_bit(b.data(), i))
                on.push_back(i);
        return on;
    }
    cons_mouse *m = nullptr;
    int evfd = -1;
};

const ev SYN = {EV_SYN, SYN_REPORT, 0};

// The EV_MSC MSC_SCAN before a key that changes for its own usage.
ev scan(int usage)
{
    return {EV_MSC, MSC_SCAN, usage};
}

TEST_F(ConsMouseUinput, WheelMouseDeclaresWhatItsUsagesGive)
{
    ASSERT_NO_FATAL_FAILURE(create({{B1, 0, 1, 0}, {B2, 0, 1, 0}, {B3, 0, 1, 0}, {X, -127, 127, REL},
                                    {Y, -127, 127, REL}, {WHEEL, -127, 127, REL}, {PAN, -127, 127, REL}}));
    char name[64] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGNAME(sizeof name - 1), name), 0);
    EXPECT_STREQ(name, "kelmo mouse");
    EXPECT_EQ(bits(EV_REL, REL_MAX),
              (std::vector<int>{REL_X, REL_Y, REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}));
    EXPECT_EQ(bits(EV_KEY, KEY_MAX), (std::vector<int>{BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}));
    EXPECT_EQ(bits(EV_MSC, MSC_MAX), std::vector<int>{MSC_SCAN});
    EXPECT_TRUE(bits(EV_ABS, ABS_MAX).empty()) << "a relative pointer has no absolute axes";
    EXPECT_TRUE(bits(0, INPUT_PROP_MAX).empty()) << "as the kernel makes a mouse";
}

TEST_F(ConsMouseUinput, ReportsBecomeEvdevFrames)
{
    ASSERT_NO_FATAL_FAILURE(create());
    expect_frames({
        // Motion, a wheel turned forward, left pressed; the kernel's hi-res
        // wheel is 120 a step.
        {{{B1, 1}, {X, 5}, {Y, -3}, {WHEEL, 1}},
         {scan(0x90001), {EV_KEY, BTN_LEFT, 1}, {EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}, {EV_REL, REL_WHEEL, 1},
          {EV_REL, REL_WHEEL_HI_RES, 120}, SYN}},
        // Nothing moved, left still held: nothing to tell.
        {{{B1, 1}, {X, 0}, {Y, 0}, {WHEEL, 0}}, {}},
        // HID button 2 is the right button, 3 the middle one.
        {{{B1, 0}, {B2, 1}, {B3, 1}},
         {scan(0x90001), {EV_KEY, BTN_LEFT, 0}, scan(0x90002), {EV_KEY, BTN_RIGHT, 1}, scan(0x90003),
          {EV_KEY, BTN_MIDDLE, 1}, SYN}},
        // AC Pan is the horizontal wheel, positive to the right.
        {{{PAN, -1}}, {{EV_REL, REL_HWHEEL, -1}, {EV_REL, REL_HWHEEL_HI_RES, -120}, SYN}},
        {{{PAN, 2}, {B2, 0}, {B3, 0}},
         {{EV_REL, REL_HWHEEL, 2}, {EV_REL, REL_HWHEEL_HI_RES, 240}, scan(0x90002), {EV_KEY, BTN_RIGHT, 0},
          scan(0x90003), {EV_KEY, BTN_MIDDLE, 0}, SYN}},
        // A wheel turned backwards two steps, side and extra buttons.
        {{{WHEEL, -2}, {B4, 1}, {B5, 1}},
         {{EV_REL, REL_WHEEL, -2}, {EV_REL, REL_WHEEL_HI_RES, -240}, scan(0x90004), {EV_KEY, BTN_SIDE, 1},
          scan(0x90005), {EV_KEY, BTN_EXTRA, 1}, SYN}},
        // A button that the report does not hold keeps its state.
        {{{B4, 0}}, {scan(0x90004), {EV_KEY, BTN_SIDE, 0}, SYN}},
        {{{B5, 0}}, {scan(0x90005), {EV_KEY, BTN_EXTRA, 0}, SYN}},
    });
}

TEST_F(ConsMouseUinput, EachOpenIsItsOwnPointer)
{
    ASSERT_NO_FATAL_FAILURE(create());
    cons_mouse *second = cons_mouse_open();
    ASSERT_NE(second, nullptr);
    std::string node2 = event_node(cons_mouse_fd(second));
    int ev2 = open(node2.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ev2, 0);
    EXPECT_NE(event_node(cons_mouse_fd(m)), node2);

    // The second pointer's buttons do not depend on the first one's.
    ASSERT_EQ(submit(m, {{B1, 1}}), 0);
    ASSERT_EQ(submit(second, {{B1, 1}}), 0);
    const std::vector<ev> want = {scan(0x90001), {EV_KEY, BTN_LEFT, 1}, SYN};
    EXPECT_EQ(read_frames(evfd, 1), want);
    EXPECT_EQ(read_frames(ev2, 1), want);
    close(ev2);
    EXPECT_EQ(cons_mouse_close(second), 0);
}

// Buttons 9 and 10 are buttons and the tilt is the horizontal wheel, even
// where the console's mask shares their bits.
TEST_F(ConsMouseUinput, ButtonsNineAndTenBesideTheTilt)
{
    ASSERT_NO_FATAL_FAILURE(create());
    expect_frames({
        {{{B9, 1}, {PAN, 0}}, {scan(0x90009), {EV_KEY, 0x118, 1}, SYN}},
        {{{B9, 1}, {PAN, 1}}, {{EV_REL, REL_HWHEEL, 1}, {EV_REL, REL_HWHEEL_HI_RES, 120}, SYN}},
        {{{B9, 1}, {B10, 1}}, {scan(0x9000a), {EV_KEY, 0x119, 1}, SYN}},
        {{{B9, 0}, {B10, 0}, {PAN, -2}},
         {scan(0x90009), {EV_KEY, 0x118, 0}, scan(0x9000a), {EV_KEY, 0x119, 0}, {EV_REL, REL_HWHEEL, -2},
          {EV_REL, REL_HWHEEL_HI_RES, -240}, SYN}},
        {{{B9, 0}, {B10, 0}, {PAN, 0}}, {}},
    });
}

// Button n is BTN_MOUSE + n - 1 up to 16, then the extra-button codes;
// its scan code is the usage, 0x9000n.
TEST_F(ConsMouseUinput, EveryButtonHasItsCode)
{
    ASSERT_NO_FATAL_FAILURE(create());
    const uint16_t codes[30] = {
        BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK,
        0x118, 0x119, 0x11a, 0x11b, 0x11c, 0x11d, 0x11e, 0x11f,  // buttons 9-16
        BTN_TRIGGER_HAPPY1, BTN_TRIGGER_HAPPY2, BTN_TRIGGER_HAPPY3, BTN_TRIGGER_HAPPY4, BTN_TRIGGER_HAPPY5,
        BTN_TRIGGER_HAPPY6, BTN_TRIGGER_HAPPY7, BTN_TRIGGER_HAPPY8, BTN_TRIGGER_HAPPY9, BTN_TRIGGER_HAPPY10,
        BTN_TRIGGER_HAPPY11, BTN_TRIGGER_HAPPY12, BTN_TRIGGER_HAPPY13, BTN_TRIGGER_HAPPY14,  // buttons 17-30
    };
    std::vector<int> want_bits(codes, codes + 30);
    std::sort(want_bits.begin(), want_bits.end());
    EXPECT_EQ(bits(EV_KEY, KEY_MAX), want_bits);
    for (uint32_t n = 1; n <= 30; n++) {
        ASSERT_EQ(submit(m, {{0x90000 | n, 1}}), 0);
        ASSERT_EQ(submit(m, {{0x90000 | n, 0}}), 0);
        const int usage = 0x90000 + static_cast<int>(n);
        const std::vector<ev> want = {scan(usage), {EV_KEY, codes[n - 1], 1}, SYN,
                                      scan(usage), {EV_KEY, codes[n - 1], 0}, SYN};
        EXPECT_EQ(read_frames(evfd, 2), want) << "button " << n;
    }
}

TEST_F(ConsMouseUinput, AbsolutePointerHasTheAxesOfItsOpen)
{
    ASSERT_NO_FATAL_FAILURE(create({{B1, 0, 1, 0}, {X, 0, 32767, 0}, {Y, -100, 4095, 0}, {WHEEL, -127, 127, REL}}));
    EXPECT_EQ(bits(EV_ABS, ABS_MAX), (std::vector<int>{ABS_X, ABS_Y}));
    input_absinfo ax = {}, ay = {};
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_X), &ax), 0);
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_Y), &ay), 0);
    EXPECT_EQ(ax.minimum, 0);
    EXPECT_EQ(ax.maximum, 32767);
    EXPECT_EQ(ay.minimum, -100);
    EXPECT_EQ(ay.maximum, 4095);
    EXPECT_EQ(bits(EV_REL, REL_MAX), (std::vector<int>{REL_WHEEL, REL_WHEEL_HI_RES}));
    EXPECT_EQ(bits(EV_KEY, KEY_MAX), std::vector<int>{BTN_LEFT});
    EXPECT_TRUE(bits(0, INPUT_PROP_MAX).empty()) << "as the kernel makes a tablet's mouse";
}

// Positions as they come, once each: an unchanged one is no event.
TEST_F(ConsMouseUinput, AbsolutePointerSendsPositions)
{
    ASSERT_NO_FATAL_FAILURE(create(tablet_usages));
    expect_frames({
        {{{X, 16384}, {Y, 8}}, {{EV_ABS, ABS_X, 16384}, {EV_ABS, ABS_Y, 8}, SYN}},
        {{{X, 16384}, {Y, 8}}, {}},
        {{{B1, 1}, {X, 16384}, {Y, 8}}, {scan(0x90001), {EV_KEY, BTN_LEFT, 1}, SYN}},
        {{{B1, 1}, {X, 16400}, {Y, 8}}, {{EV_ABS, ABS_X, 16400}, SYN}},
        {{{B1, 0}, {Y, -10}, {WHEEL, 1}},
         {scan(0x90001), {EV_KEY, BTN_LEFT, 0}, {EV_ABS, ABS_Y, -10}, {EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 120}, SYN}},
    });
}

// Z is an axis of its own; an absolute wheel is ABS_WHEEL; usage 0x48 has
// no event.
TEST_F(ConsMouseUinput, OtherAxesAsTheKernelMapsThem)
{
    ASSERT_NO_FATAL_FAILURE(
        create({{X, -127, 127, REL}, {Z, -127, 127, REL}, {WHEEL, 0, 255, 0}, {WHEEL_48, -127, 127, REL}}));
    EXPECT_EQ(bits(EV_REL, REL_MAX), (std::vector<int>{REL_X, REL_Z}));
    EXPECT_EQ(bits(EV_ABS, ABS_MAX), std::vector<int>{ABS_WHEEL});
    EXPECT_TRUE(bits(EV_MSC, MSC_MAX).empty()) << "no key, no scan code";
    expect_frames({
        {{{X, 1}, {Z, -2}, {WHEEL, 9}, {WHEEL_48, 1}},
         {{EV_REL, REL_X, 1}, {EV_REL, REL_Z, -2}, {EV_ABS, ABS_WHEEL, 9}, SYN}},
        {{{WHEEL_48, 1}}, {}},
    });
}

// UC-Logic PF1209's pen in a Mouse collection (report 9): Tip Pressure
// and no Tip Switch, so the pressure past an eighth of its range touches.
TEST_F(ConsMouseUinput, PenPressureWithoutTipSwitch)
{
    ASSERT_NO_FATAL_FAILURE(create({{B1, 0, 1, 0}, {B2, 0, 1, 0}, {B3, 0, 1, 0}, {X, 0, 32767, 0},
                                    {Y, 0, 32767, 0}, {TIP_PRESSURE, 0, 1023, 0}}));
    EXPECT_EQ(bits(EV_KEY, KEY_MAX), (std::vector<int>{BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_TOUCH}));
    EXPECT_EQ(bits(EV_ABS, ABS_MAX), (std::vector<int>{ABS_X, ABS_Y, ABS_PRESSURE}));
    input_absinfo p = {};
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_PRESSURE), &p), 0);
    EXPECT_EQ(p.maximum, 1023);
    EXPECT_EQ(bits(0, INPUT_PROP_MAX), std::vector<int>{INPUT_PROP_DIRECT});
    // Report 09 00 00 00 00 00 ff 01.
    expect_frames({
        {{{B1, 0}, {B2, 0}, {B3, 0}, {X, 0}, {Y, 0}, {TIP_PRESSURE, 511}},
         {{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_PRESSURE, 511}, SYN}},
        {{{X, 5}, {TIP_PRESSURE, 100}}, {{EV_ABS, ABS_PRESSURE, 100}, {EV_ABS, ABS_X, 5}, SYN}},
    });
}

// A pen of In Range and Tip Pressure alone: its keys are the tool and the
// touch of the pressure, which the kernel sets without a scan code, so the
// device has none to declare.
TEST_F(ConsMouseUinput, PenWithoutKeysOfItsOwnHasNoScanCode)
{
    ASSERT_NO_FATAL_FAILURE(
        create({{IN_RANGE, 0, 1, 0}, {X, 0, 4095, 0}, {Y, 0, 4095, 0}, {TIP_PRESSURE, 0, 1023, 0}}));
    EXPECT_EQ(bits(EV_KEY, KEY_MAX), (std::vector<int>{BTN_TOOL_PEN, BTN_TOUCH}));
    EXPECT_TRUE(bits(EV_MSC, MSC_MAX).empty());
    expect_frames({
        {{{IN_RANGE, 1}, {X, 100}, {Y, 0}, {TIP_PRESSURE, 600}},
         {{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_PRESSURE, 600}, {EV_KEY, BTN_TOOL_PEN, 1}, {EV_ABS, ABS_X, 100}, SYN}},
        {{{IN_RANGE, 0}, {X, 100}, {Y, 0}, {TIP_PRESSURE, 0}},
         {{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_TOOL_PEN, 0}, SYN}},
    });
}

// A pen with In Range, Tip Switch, Barrel Switch, Eraser and tilt.
TEST_F(ConsMouseUinput, PenToolsAsTheKernelGivesThem)
{
    ASSERT_NO_FATAL_FAILURE(create({{TIP_SWITCH, 0, 1, 0}, {BARREL, 0, 1, 0}, {ERASER, 0, 1, 0},
                                    {IN_RANGE, 0, 1, 0}, {X, 0, 4095, 0}, {Y, 0, 4095, 0},
                                    {TIP_PRESSURE, 0, 255, 0}, {X_TILT, -60, 60, 0}, {Y_TILT, -60, 60, 0}}));
    EXPECT_EQ(bits(EV_KEY, KEY_MAX), (std::vector<int>{BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS}));
    EXPECT_EQ(bits(EV_ABS, ABS_MAX), (std::vector<int>{ABS_X, ABS_Y, ABS_PRESSURE, ABS_TILT_X, ABS_TILT_Y}));
    EXPECT_EQ(bits(0, INPUT_PROP_MAX), std::vector<int>{INPUT_PROP_DIRECT});
    const auto report = [](int tip, int barrel, int eraser, int range, int x, int pressure) {
        return events{{TIP_SWITCH, tip}, {BARREL, barrel}, {ERASER, eraser}, {IN_RANGE, range},
                      {X, x}, {Y, 0}, {TIP_PRESSURE, pressure}, {X_TILT, 0}, {Y_TILT, 0}};
    };
    expect_frames({
        // In range alone: the pen comes.
        {report(0, 0, 0, 1, 10, 0),
         {{EV_KEY, BTN_TOOL_PEN, 1}, {EV_ABS, ABS_X, 10}, {EV_ABS, ABS_TILT_X, 0}, {EV_ABS, ABS_TILT_Y, 0}, SYN}},
        // The tip touches with the barrel button held: their keys come
        // with their scan codes, the tool's never.
        {report(1, 1, 0, 1, 10, 200),
         {scan(0xd0042), {EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_PRESSURE, 200}, scan(0xd0044), {EV_KEY, BTN_STYLUS, 1},
          SYN}},
        // Out of range: the tool goes in a frame of its own, before the
        // usages that are not the pen's state.
        {report(0, 0, 0, 0, 10, 0),
         {scan(0xd0042), {EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOOL_PEN, 0}, SYN,
          scan(0xd0044), {EV_KEY, BTN_STYLUS, 0}, SYN}},
        // The eraser touching is the rubber tool; its BTN_TOUCH has the
        // Eraser's scan code.
        {report(0, 0, 1, 1, 10, 50),
         {{EV_KEY, BTN_TOOL_RUBBER, 1}, scan(0xd0045), {EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_PRESSURE, 50}, SYN}},
        // The eraser lifted, still in range: the touch goes with the
        // Eraser's scan code (Tip Switch is ignored while the rubber is the tool).
        {report(0, 0, 0, 1, 10, 0), {scan(0xd0045), {EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_PRESSURE, 0}, SYN}},
    });
}

TEST_F(ConsMouseUinput, PointerCarriesTheDeviceIdentity)
{
    const input_identity id = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x1201, "Logitech USB Receiver Mouse",
                               "usb-1-2.3/input1"};
    const std::vector<cons_mouse_usage> u = {{X, -127, 127, REL}, {Y, -127, 127, REL}};
    const cons_mouse_desc desc = desc_of(u, &id);
    ASSERT_NO_FATAL_FAILURE(create(&desc));
    EXPECT_EQ(kt::identity_of(evfd), "0003:046d:c52b:1201 Logitech USB Receiver Mouse|usb-1-2.3/input1");
}

TEST_F(ConsMouseUinput, PointerOfItsOwnIsOnTheVirtualBus)
{
    ASSERT_NO_FATAL_FAILURE(create());
    // Without a description the pointer gets defaults of its own: bus 6, which is the virtual one,
    // version 1 and no physical path, hence nothing after the bar.
    EXPECT_EQ(kt::identity_of(evfd), "0006:0000:0000:0001 kelmo mouse|");
}
