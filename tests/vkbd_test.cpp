// Virtual keyboard layer: the backend choice and the checks before it, the
// capture lines and status source of the simulated keyboards, the native
// node against a stand-in, the set-1 to evdev translation, and the uinput
// keyboard read back through its event node.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/cc.h"
#include "daemon_runner.h"
#include "driver_testutil.h"
#include "evdev_testutil.h"
#include "drivers/config.h"
#include "drivers/kbd.h"
#include "hid/hidcore.h"
#include "hid_testutil.h"
#include "paths.h"
#include "platform/vkbd.h"
#include "platform/vkbd_backend.h"
#include "vkbd_testutil.h"

using kt::env_var;

namespace {

// A status record as a read gave it: the bytes copied and the mask.
struct status {
    // The return value of vkbd_read. Below 8 the record does not reach the end of the mask, and
    // leds stays 0.
    ssize_t len;
    int err;  // errno when len is -1
    int32_t leds;
};

// Reads one status record. Besides the length it keeps the errno of a failed read, taken at once
// before another call can change it. size may be at most 8 above VKBD_STATUS_MAX, the room in buf.
status read_status(int h, size_t size = VKBD_STATUS_MAX)
{
    unsigned char buf[VKBD_STATUS_MAX + 8];
    // A non-zero filling, so a mask the read claims but never wrote shows up as 0xAAAAAAAA and not
    // as "no LEDs lit".
    std::memset(buf, 0xAA, sizeof buf);
    errno = 0;
    status s = {vkbd_read(h, buf, size), 0, 0};
    if (s.len < 0)
        s.err = errno;
    // The mask takes bytes 4 to 7, so only a record of 8 bytes or more holds all of it.
    if (s.len >= 8)
        std::memcpy(&s.leds, buf + 4, 4);
    return s;
}

// The array length is deduced from the braces, so the byte count always fits the codes: {0xE0,
// 0x48} is a write of 8 bytes, and that is also the result expected on success.
template <size_t N>
ssize_t put(int h, const int32_t (&codes)[N])
{
    return vkbd_write(h, codes, sizeof codes);
}

}  // namespace

// --- backend choice and the checks before it -------------------------------

class VkbdChoice : public ::testing::Test {
protected:
    // Drops the backend a test picked, so that the next use chooses anew from the environment.
    void TearDown() override { vkbd_set_backend(nullptr); }
};

TEST_F(VkbdChoice, ScenarioMeansSimulatedKeyboards)
{
    // The file does not exist: the variable being set is enough for the choice, and the scenario
    // is not opened for it.
    env_var scn("KELMO_SCENARIO", "/nonexistent/any.scn");
    // Needed after the variable is set, because a choice made earlier in the process would
    // otherwise still stand.
    vkbd_set_backend(nullptr);
    EXPECT_STREQ(vkbd_backend_name(), "sim");
}

TEST_F(VkbdChoice, WithoutScenarioNodeWhereItExistsElseUinput)
{
    // The expected name depends on the machine, so the test looks for the node itself and holds on
    // systems with and without it.
    const bool native = access("/dev/vkbdctl", F_OK) == 0;
    // A null pointer stands for the variable being unset and "" for set but empty; both have to
    // count as no scenario.
    for (const char *scn : {static_cast<const char *>(nullptr), ""}) {
        env_var e("KELMO_SCENARIO", scn);
        vkbd_set_backend(nullptr);
        EXPECT_STREQ(vkbd_backend_name(), native ? "node" : "uinput") << (scn ? "empty" : "unset");
    }
}

TEST_F(VkbdChoice, MadeOncePerProcess)
{
    env_var scn("KELMO_SCENARIO", "x.scn");
    vkbd_set_backend(nullptr);
    ASSERT_STREQ(vkbd_backend_name(), "sim");
    // Removed without another vkbd_set_backend(nullptr), so the name asked for next must come from
    // the choice already made.
    unsetenv("KELMO_SCENARIO");
    EXPECT_STREQ(vkbd_backend_name(), "sim");
}

TEST_F(VkbdChoice, BadArgumentsRefusedBeforeTheBackend)
{
    // The simulated backend is used because its capture file can show afterwards whether a refused
    // write got through.
    vkbd_set_backend(&vkbd_sim_ops);
    kt::TempDir dir;
    env_var cap("KELMO_SIM_VKBD", dir.file("kbd.log").c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    const int32_t rec[66] = {0x1e};
    struct {
        int handle;
        size_t len;
        int err;
    } cases[] = {
        {-1, 4, EBADF},
        {h, 0, EINVAL},
        {h, 3, EINVAL},
        {h, 6, EINVAL},
        {h, VKBD_RECORD_MAX + 4, EINVAL},
    };
    // Each case breaks one rule: a bad handle with a good length, an empty record, lengths 3 and 6
    // that are no multiple of the 4-byte code, and a whole number of codes beyond the largest
    // record.
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(vkbd_write(c.handle, rec, c.len), -1) << c.len;
        EXPECT_EQ(errno, c.err) << c.len;
    }
    char name[16];
    // A buffer of size 0 has no room even for the terminating null, so it is an error and not a
    // name cut short.
    EXPECT_EQ(vkbd_name(h, name, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vkbd_read(-1, name, sizeof name), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vkbd_close(-1), -1);
    EXPECT_EQ(errno, EBADF);
    // The refused calls must have left the keyboard open, so the real close still succeeds.
    EXPECT_EQ(vkbd_close(h), 0);
    EXPECT_TRUE(kt::file_lines(dir.file("kbd.log")).empty()) << "nothing refused may reach the keyboard";
}

// --- simulated keyboards: the capture ---------------------------------------

class VkbdSim : public ::testing::Test {
protected:
    // Installing the backend explicitly makes these tests independent of KELMO_SCENARIO and of the
    // devices of the machine.
    void SetUp() override { vkbd_set_backend(&vkbd_sim_ops); }
    void TearDown() override { vkbd_set_backend(nullptr); }
    kt::TempDir dir;
};

TEST_F(VkbdSim, OneLinePerRecord)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0) << strerror(errno);
    // Asked for while the keyboard is open, since a closed handle has no number any more. The
    // value is not assumed to be 0: other tests in the process may have opened keyboards before.
    const int n = vkbd_sim_number(h);
    ASSERT_GE(n, 0);

    struct {
        std::vector<int32_t> codes;
        const char *line;
    } cases[] = {
        {{0x1E}, "0x1e"},
        {{0x9E}, "0x9e"},
        {{0xE0, 0x1D}, "0xe0 0x1d"},
        {{0x00}, "0x00"},
        {{0xF2}, "0xf2"},
        {{0x1D, 0x2A, 0x1E}, "0x1d 0x2a 0x1e"},  // several codes in one write stay one line
        {{-1}, "0xffffffff"},                     // any integer is written as it came
    };
    // The result is in bytes, not codes: the record of three codes has to return 12.
    for (const auto &c : cases)
        ASSERT_EQ(vkbd_write(h, c.codes.data(), c.codes.size() * 4), static_cast<ssize_t>(c.codes.size() * 4))
            << c.line;
    EXPECT_EQ(vkbd_close(h), 0);

    std::vector<std::string> want;
    for (const auto &c : cases)
        want.push_back(c.line);
    // vkbd_records gives the lines of keyboard n without their prefix; the prefix is checked on
    // the raw line below.
    EXPECT_EQ(kt::vkbd_records(path, n), want);
    // The whole line, keyboard number included.
    EXPECT_EQ(kt::file_lines(path)[0], "vkbd " + std::to_string(n) + " 0x1e");
}

TEST_F(VkbdSim, KeyboardsNumberedInOpenOrderAndAppended)
{
    // The file already holds a line of another keyboard, which must still come first at the end: a
    // capture is appended to, never truncated.
    const std::string path = dir.write("kbd.log", "vkbd 99 0x01\n");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    int a = vkbd_open(), b = vkbd_open();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int na = vkbd_sim_number(a), nb = vkbd_sim_number(b);
    EXPECT_EQ(nb, na + 1);
    char name[32];
    ASSERT_EQ(vkbd_name(b, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "vkbdctl" + std::to_string(nb));
    // Five bytes hold "vkbd" and the null. The cut is not an error, so the result is still 0.
    ASSERT_EQ(vkbd_name(b, name, 5), 0);
    EXPECT_STREQ(name, "vkbd") << "a name is cut to the buffer";

    // The writes alternate between the two keyboards, so the shared file must show the order of
    // the writes and not group the lines by keyboard.
    put(a, {0x1E});
    put(b, {0xE0, 0x48});
    put(a, {0x9E});
    vkbd_close(a);
    vkbd_close(b);
    const std::string A = "vkbd " + std::to_string(na), B = "vkbd " + std::to_string(nb);
    EXPECT_EQ(kt::file_lines(path),
              (std::vector<std::string>{"vkbd 99 0x01", A + " 0x1e", B + " 0xe0 0x48", A + " 0x9e"}));
    EXPECT_EQ(vkbd_sim_number(a), -1) << "a closed keyboard has no number";
}

TEST_F(VkbdSim, WithoutCaptureFileRecordsStillWork)
{
    // A null value takes the variable away. Records are then accepted with their full length
    // although nothing stores them.
    env_var cap("KELMO_SIM_VKBD", nullptr);
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    EXPECT_EQ(put(h, {0x1E}), 4);
    EXPECT_EQ(vkbd_close(h), 0);
}

TEST_F(VkbdSim, CaptureFileThatCannotBeOpenedFailsTheOpen)
{
    // The directories do not exist, so the file cannot be created. The error has to come from the
    // open itself and not wait for the first record.
    env_var cap("KELMO_SIM_VKBD", dir.file("no/such/dir/kbd.log").c_str());
    errno = 0;
    EXPECT_EQ(vkbd_open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VkbdSim, UnknownOrClosedHandleIsRefused)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    // A live, writable descriptor that vkbd_open did not give out. If the layer took any
    // descriptor as a handle, the write below would succeed.
    int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    char name[16];
    errno = 0;
    EXPECT_EQ(put(other, {0x1E}), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vkbd_name(other, name, sizeof name), -1);
    EXPECT_EQ(read_status(other).err, EBADF);
    EXPECT_EQ(vkbd_close(other), -1);
    // vkbd_close refused the descriptor, so it is still the test's own to close.
    close(other);

    int h = vkbd_open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(vkbd_close(h), 0);
    errno = 0;
    EXPECT_EQ(put(h, {0x1E}), -1);
    EXPECT_EQ(errno, EBADF);
    // The open created the capture file or left it absent; either way the write after the close
    // may add no line.
    EXPECT_TRUE(kt::file_lines(path).empty());
}

TEST_F(VkbdSim, WriteFailureIsReported)
{
    // /dev/full opens normally and fails every write with ENOSPC, which gives a write error
    // without a full disk.
    env_var cap("KELMO_SIM_VKBD", "/dev/full");
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    errno = 0;
    EXPECT_EQ(put(h, {0x1E}), -1);
    EXPECT_EQ(errno, ENOSPC);
    vkbd_close(h);
}

TEST_F(VkbdSim, LinesStayWholeUnderConcurrentWrites)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    // 4 keyboards with 400 records each make 1600 lines in one file, each written by its own open
    // handle.
    constexpr int THREADS = 4, PER_THREAD = 400;
    std::vector<int> handles;
    for (int t = 0; t < THREADS; t++)
        handles.push_back(vkbd_open());
    std::vector<std::thread> threads;
    // The handle is copied into the lambda, so the thread does not depend on the loop variable. An
    // ASSERT that fails inside ends only that thread's function, and the count below then comes
    // out short.
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([h = handles[t]] {
            for (int i = 0; i < PER_THREAD; i++) {
                // The third code is the negative of the second, so a line mixed from two records
                // does not match. For i = 5 the line reads "0xe0 0x05 0xfffffffb".
                const int32_t rec[3] = {0xE0, i, -i};
                ASSERT_EQ(vkbd_write(h, rec, sizeof rec), 12);
            }
        });
    for (auto &th : threads)
        th.join();
    for (int h : handles) {
        std::vector<std::string> got = kt::vkbd_records(path, vkbd_sim_number(h));
        // Checked before indexing, since the loop below reads got[0] to got[399].
        ASSERT_EQ(got.size(), static_cast<size_t>(PER_THREAD));
        for (int i = 0; i < PER_THREAD; i++) {
            char want[64];
            snprintf(want, sizeof want, "0xe0 0x%02x 0x%02x", static_cast<unsigned>(i), static_cast<unsigned>(-i));
            // Comparing by index also demands that the records of one keyboard stay in the order
            // written, however the threads interleave.
            EXPECT_EQ(got[i], want);
        }
        vkbd_close(h);
    }
    // The total catches lines that belong to none of the four keyboards, such as fragments the
    // per-keyboard filter would pass over.
    EXPECT_EQ(kt::file_lines(path).size(), static_cast<size_t>(THREADS * PER_THREAD));
}

// --- simulated keyboards: the status source ---------------------------------

class VkbdSimLeds : public VkbdSim {
protected:
    void SetUp() override
    {
        // The base SetUp runs first to install the simulated backend; overriding it would
        // otherwise skip that.
        VkbdSim::SetUp();
        fifo = std::make_unique<kt::led_fifo>(dir.file("leds"));
    }
    int open_with(const std::string &source)
    {
        // The variable object lives only for this call, so the keyboard has to take its source
        // path at open. Later reads happen without the setting in place.
        env_var leds("KELMO_SIM_VKBD_LEDS", source.c_str());
        return vkbd_open();
    }
    std::unique_ptr<kt::led_fifo> fifo;
};

TEST_F(VkbdSimLeds, LinesGoToTheKeyboardTheyName)
{
    // Both keyboards read from the same FIFO, so a line one of them takes in may be meant for the
    // other.
    int a = open_with(fifo->path()), b = open_with(fifo->path());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string A = std::to_string(vkbd_sim_number(a)), B = std::to_string(vkbd_sim_number(b));
    // The line for b comes first but is read last. Reading a must step over it and keep it for b.
    fifo->send(B + " 4");
    // Shows two allowed forms at once: a hexadecimal mask and a comment after it.
    fifo->send(A + " 0x01   # caps lock");
    fifo->send("# a comment line");
    fifo->send("");
    fifo->send(A + " 3");
    fifo->send("nonsense here");  // skipped, as are the malformed lines below
    // The second number is the record length. 33 is refused, while RecordLengthAndBuffer gets a
    // record of 32.
    fifo->send(A + " 1 33");
    fifo->send(A + " x");
    fifo->send(A + " 1 2 3");
    // All 32 bits are accepted and come back as -1 in the signed field.
    fifo->send(A + " 0xffffffff");

    // The three good lines for a are masks 1, 3 and 0xffffffff. Getting them in three reads in a
    // row shows that the comment, the blank and the malformed lines produced no record.
    status s = read_status(a);
    EXPECT_EQ(s.len, 8);
    EXPECT_EQ(s.leds, VKBD_LED_CAPS);
    s = read_status(a);
    EXPECT_EQ(s.leds, VKBD_LED_CAPS | VKBD_LED_NUM);
    s = read_status(a);
    EXPECT_EQ(s.len, 8);
    EXPECT_EQ(s.leds, -1);
    s = read_status(b);
    EXPECT_EQ(s.len, 8);
    EXPECT_EQ(s.leds, VKBD_LED_SCROLL);
    vkbd_close(a);
    vkbd_close(b);
}

TEST_F(VkbdSimLeds, RecordLengthAndBuffer)
{
    int h = open_with(fifo->path());
    ASSERT_GE(h, 0);
    const std::string N = std::to_string(vkbd_sim_number(h));
    struct {
        const char *line;  // after the keyboard number
        size_t size;       // the reader's buffer
        ssize_t len;
        bool has_mask;
    } cases[] = {
        {"2", VKBD_STATUS_MAX, 8, true},    // the default record: 8 bytes
        {"2 32", VKBD_STATUS_MAX, 32, true},
        {"2 4", VKBD_STATUS_MAX, 4, false},  // too short to hold the mask
        {"2 8", 6, 6, true},                 // cut to the buffer
        {"2 0", VKBD_STATUS_MAX, 0, false},  // the end of the status
    };
    // All lines are queued first and then read one by one, so each read must take exactly one line
    // even with more waiting.
    for (const auto &c : cases)
        fifo->send(N + " " + c.line);
    for (const auto &c : cases) {
        // Filled with 0xAA so that bytes the read should have cleared, and bytes it should not
        // have touched, can both be told apart.
        unsigned char buf[VKBD_STATUS_MAX];
        std::memset(buf, 0xAA, sizeof buf);
        ASSERT_EQ(vkbd_read(h, buf, c.size), c.len) << c.line;
        for (ssize_t i = 0; i < c.len; i++) {
            // The mask 2 lies lowest byte first at offset 4, so byte 4 is 2 and all others are 0.
            // The 4-byte record ends just before it; the one cut to 6 bytes still has it.
            const unsigned char want = c.has_mask && i == 4 ? 2 : 0;
            EXPECT_EQ(buf[i], want) << c.line << " byte " << i;
        }
        // A record as long as the whole buffer has no byte after it to look at.
        if (c.len < static_cast<ssize_t>(sizeof buf)) {
            EXPECT_EQ(buf[c.len], 0xAA) << c.line << ": nothing past the record";
        }
    }
    vkbd_close(h);
}

TEST_F(VkbdSimLeds, InterruptedAndFailingReads)
{
    int h = open_with(fifo->path());
    ASSERT_GE(h, 0);
    const std::string N = std::to_string(vkbd_sim_number(h));
    // "eintr" and "fail" in place of a mask make one read fail with EINTR or EIO. Good lines
    // between them show that the source goes on working afterwards.
    fifo->send(N + " eintr");
    fifo->send(N + " 1");
    fifo->send(N + " fail");
    fifo->send(N + " 2");
    EXPECT_EQ(read_status(h).err, EINTR);
    EXPECT_EQ(read_status(h).leds, 1);
    EXPECT_EQ(read_status(h).err, EIO);
    EXPECT_EQ(read_status(h).leds, 2) << "a failed read takes only its own line";
    vkbd_close(h);
}

TEST_F(VkbdSimLeds, ReadWaitsUntilALineComes)
{
    int h = open_with(fifo->path());
    ASSERT_GE(h, 0);
    // Atomic because the test looks at it while the reader still runs; got is a plain variable and
    // is read only after the join.
    std::atomic<bool> done{false};
    status got = {};
    std::thread reader([&] {
        got = read_status(h);
        done = true;
    });
    // A line for another keyboard does not end the wait.
    fifo->send(std::to_string(vkbd_sim_number(h) + 1000) + " 7");
    // Gives a wrongly returning read time to show itself. On a slow machine the pause can only
    // miss such an error, not report a false one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "the read returned before any line for its keyboard";
    fifo->send(std::to_string(vkbd_sim_number(h)) + " 5");
    reader.join();
    EXPECT_EQ(got.len, 8);
    EXPECT_EQ(got.leds, 5);
    vkbd_close(h);
}

TEST_F(VkbdSimLeds, CloseEndsAWaitingRead)
{
    // Covers a reader waiting on the FIFO and one with an empty source setting, where no line can
    // ever arrive and the close is the only way out.
    for (bool with_source : {true, false}) {
        int h = with_source ? open_with(fifo->path()) : open_with("");
        ASSERT_GE(h, 0);
        status got = {};
        std::thread reader([&] { got = read_status(h); });
        // Lets the reader get into its wait before the close, so that waking it is what gets
        // tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(vkbd_close(h), 0);
        reader.join();
        EXPECT_EQ(got.len, -1) << with_source;
        EXPECT_EQ(got.err, EBADF) << with_source;
    }
}

TEST_F(VkbdSimLeds, RegularFileIsAScriptThatEnds)
{
    // The keyboard's number is known only after the open, and the file is
    // read at the first read: write it in between.
    const std::string path = dir.file("leds.txt");
    // The file does not exist yet and the open succeeds all the same, because the source is first
    // touched by a read.
    int h = open_with(path);
    ASSERT_GE(h, 0);
    const std::string N = std::to_string(vkbd_sim_number(h));
    dir.write("leds.txt", N + " 1\n" + N + " 2\n" + N + " 4");  // the last line without newline counts
    EXPECT_EQ(read_status(h).leds, 1);
    EXPECT_EQ(read_status(h).leds, 2);
    EXPECT_EQ(read_status(h).leds, 4);
    // Unlike the FIFO, a regular file has an end. The read then fails with ENODATA instead of
    // waiting for lines that cannot come.
    status end = read_status(h);
    EXPECT_EQ(end.len, -1);
    EXPECT_EQ(end.err, ENODATA);
    EXPECT_EQ(read_status(h).err, ENODATA) << "an ended source stays ended";
    vkbd_close(h);
}

TEST_F(VkbdSimLeds, MissingSourceFailsTheRead)
{
    // Only the read reports the error, unlike a capture file, whose failure already fails the
    // open.
    int h = open_with(dir.file("no-such-source"));
    ASSERT_GE(h, 0);
    status s = read_status(h);
    EXPECT_EQ(s.len, -1);
    EXPECT_EQ(s.err, ENOENT);
    vkbd_close(h);
}

// --- native node ---------------------------------------------------------------

class VkbdNode : public ::testing::Test {
protected:
    void SetUp() override { vkbd_set_backend(&vkbd_node_ops); }
    void TearDown() override
    {
        vkbd_node_set_path(nullptr);
        vkbd_set_backend(nullptr);
    }
    kt::TempDir dir;
};

TEST_F(VkbdNode, MissingNodeFailsWithEnoent)
{
    // The temporary directory is empty, so the path is certain not to exist even on a system with
    // the real node.
    vkbd_node_set_path(dir.file("vkbdctl").c_str());
    errno = 0;
    EXPECT_EQ(vkbd_open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VkbdNode, RecordsGoToTheNodeAsHostOrderIntegers)
{
    const std::string path = dir.write("vkbdctl", "");
    vkbd_node_set_path(path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0) << strerror(errno);
    // The handle is the descriptor itself here. It has to be open both ways, since records are
    // written and status is read through it.
    EXPECT_EQ(fcntl(h, F_GETFL) & O_ACCMODE, O_RDWR);
    // Close-on-exec keeps the node from leaking into programs the process starts.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(put(h, {0x1E}), 4);
    EXPECT_EQ(put(h, {0xE0, 0x9D}), 8);
    EXPECT_EQ(vkbd_close(h), 0);

    // The two writes lie end to end with nothing between them: 4 and 8 bytes make the 12 bytes of
    // the three integers.
    const std::string got = kt::read_file(path);
    const int32_t want[3] = {0x1E, 0xE0, 0x9D};
    ASSERT_EQ(got.size(), sizeof want);
    EXPECT_EQ(std::memcmp(got.data(), want, sizeof want), 0);
}

TEST_F(VkbdNode, StatusIsReadAsTheNodeGivesIt)
{
    // Longer than the 8 bytes the simulated keyboards give by default, to show that the node's
    // length is passed on as it is.
    std::string rec(20, '\0');
    rec[4] = 0x05;  // the mask at offset 4; the rest is the node's own
    rec[16] = 0x7F;
    const std::string path = dir.write("vkbdctl", rec);
    vkbd_node_set_path(path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    unsigned char buf[VKBD_STATUS_MAX];
    // The bytes come back unchanged, the 0x7F at offset 16 included; the layer does not rebuild
    // the record around the mask.
    ASSERT_EQ(vkbd_read(h, buf, sizeof buf), 20);
    EXPECT_EQ(std::memcmp(buf, rec.data(), rec.size()), 0);
    // The file is used up. The end is a result of 0 and not an error.
    EXPECT_EQ(vkbd_read(h, buf, sizeof buf), 0);
    vkbd_close(h);
}

TEST_F(VkbdNode, CloseWakesAReadWaitingForStatus)
{
    const std::string path = dir.file("vkbdctl");
    // A FIFO stands in because reading an empty regular file would return at once. Opened for
    // reading and writing it has a writer of its own, so a read waits and sees no end of file.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
    vkbd_node_set_path(path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0) << strerror(errno);
    // Starts at a value that is neither an error nor an end, so a reader that never stored its
    // result would be noticed.
    ssize_t got = 1;
    int err = 0;
    std::thread reader([&] {
        unsigned char buf[VKBD_STATUS_MAX];
        got = vkbd_read(h, buf, sizeof buf);
        err = errno;
    });
    // There is no pause before this close, so it may come before, during or after the start of the
    // read. EBADF is required in each case.
    EXPECT_EQ(vkbd_close(h), 0);
    reader.join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EBADF);
    errno = 0;
    // The handle is forgotten with the first close; closing it twice is an error and must not
    // touch a descriptor that has since got the same number.
    EXPECT_EQ(vkbd_close(h), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(VkbdNode, NameOfTheDevice)
{
    // A character device is named as the kernel named it; a stand-in that
    // is a plain file by its device numbers.
    vkbd_node_set_path("/dev/null");
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    char name[64];
    ASSERT_EQ(vkbd_name(h, name, sizeof name), 0);
    // The name comes from sysfs, where /dev/null is character device 1:3. Without that entry the
    // check is left out.
    if (access("/sys/dev/char/1:3", F_OK) == 0) {
        EXPECT_STREQ(name, "null");
    }
    vkbd_close(h);

    vkbd_node_set_path(dir.write("vkbdctl", "").c_str());
    h = vkbd_open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(vkbd_name(h, name, sizeof name), 0);
    // A plain file has device number 0, hence major 0 and minor 0 in the name.
    EXPECT_STREQ(name, "#C:0:0");
    // The descriptor itself gone: the name cannot be looked up.
    ASSERT_EQ(close(h), 0);
    errno = 0;
    EXPECT_EQ(vkbd_name(h, name, sizeof name), -1);
    EXPECT_EQ(errno, EBADF);
}

// --- events to set-1 records (the node and the simulated keyboards) ---------

namespace {

// A code translation written out for the tests: usage -> code word.
const std::map<uint32_t, int32_t> test_codes = {
    {0x70004, 0x1E},                         // a: plain
    {0x700E4, int32_t(KBD_EXTENDED | 0x1D)},  // Right Control: extended
    {0x70048, int32_t(KBD_NO_BREAK | 0x00)},  // Pause: no break
    {0x70090, int32_t(KBD_NO_BREAK | 0xF2)},  // Lang1: a code with bit 7, no break
    {0xC00E9, 0x54},                         // a spare code
};

// An unknown usage gives KBD_NO_KEY and not 0, because 0x00 is a real code here: it is the one for
// Pause.
int32_t test_code(void *, uint32_t usage)
{
    auto it = test_codes.find(usage);
    return it == test_codes.end() ? KBD_NO_KEY : it->second;
}

// Holds only the code translation. The usage list is empty, as the records made from it depend on
// the callback alone.
const vkbd_collection test_col = {nullptr, 0, test_code, nullptr, nullptr};

struct record_case {
    const char *name;
    vkbd_event ev;
    // The codes expected in the record; empty when the event sends nothing.
    std::vector<int32_t> rec;
};

// A release is the make code with bit 7 set, 0x1E becoming 0x9E, and an extended key puts 0xE0
// before either. A code marked KBD_NO_BREAK has no release record; 0xF2 has bit 7 set already, so
// a break could not be told from its make.
const record_case record_cases[] = {
    {"press", {0x70004, 1}, {0x1E}},
    {"repeat is the make code again", {0x70004, 2}, {0x1E}},
    {"release", {0x70004, 0}, {0x9E}},
    {"extended press", {0x700E4, 1}, {0xE0, 0x1D}},
    {"extended release", {0x700E4, 0}, {0xE0, 0x9D}},
    {"no break: press", {0x70048, 1}, {0x00}},
    {"no break: release sends nothing", {0x70048, 0}, {}},
    {"bit 7 code: press", {0x70090, 1}, {0xF2}},
    {"bit 7 code: release sends nothing", {0x70090, 0}, {}},
    {"spare code", {0xC00E9, 1}, {0x54}},
    {"no code: press", {0x70005, 1}, {}},
    {"no code: release", {0x70005, 0}, {}},
};

}  // namespace

TEST(VkbdSet1, RecordOfEachEvent)
{
    for (const record_case &c : record_cases) {
        // A record is at most two codes. The odd filling shows up in the comparison if the
        // function returns a count larger than what it wrote.
        int32_t rec[2] = {0x7777, 0x7777};
        const int n = vkbd_set1_record(&test_col, c.ev, rec);
        EXPECT_EQ(std::vector<int32_t>(rec, rec + n), c.rec) << c.name;
    }
}

TEST_F(VkbdSim, EventsBecomeOneLinePerRecord)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    int h = vkbd_open(&test_col);
    ASSERT_GE(h, 0) << strerror(errno);
    const int n = vkbd_sim_number(h);
    // Seven events give five lines: 0x70005 has no code, and the release of 0x70048 has no break
    // record. The others keep their order.
    const vkbd_event ev[] = {{0x700E4, 1}, {0x70004, 1}, {0x70005, 1}, {0x70048, 1}, {0x70048, 0},
                             {0x70004, 0}, {0x700E4, 0}};
    ASSERT_EQ(vkbd_send(h, &test_col, ev, 7), 0);
    // Zero events is a valid call that writes nothing, while a negative count is refused in
    // SendChecksItsArguments.
    ASSERT_EQ(vkbd_send(h, &test_col, ev, 0), 0);
    EXPECT_EQ(vkbd_close(h), 0);
    EXPECT_EQ(kt::vkbd_records(path, n),
              (std::vector<std::string>{"0xe0 0x1d", "0x1e", "0x00", "0x9e", "0xe0 0x9d"}));
}

TEST_F(VkbdSim, SendChecksItsArguments)
{
    int h = vkbd_open(&test_col);
    ASSERT_GE(h, 0);
    const vkbd_event ev = {0x70004, 1};
    // Each row spoils one argument and leaves the others good, so the errno can be traced to that
    // argument.
    struct {
        int handle;
        const vkbd_collection *col;
        const vkbd_event *ev;
        int n;
        int err;
    } cases[] = {
        {-1, &test_col, &ev, 1, EBADF},
        {h, nullptr, &ev, 1, EINVAL},
        {h, &test_col, nullptr, 1, EINVAL},
        {h, &test_col, &ev, -1, EINVAL},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(vkbd_send(c.handle, c.col, c.ev, c.n), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(vkbd_close(h), 0);
    errno = 0;
    // The same call would have been valid before the close, so only the state of the handle can be
    // the reason for EBADF.
    EXPECT_EQ(vkbd_send(h, &test_col, &ev, 1), -1) << "closed";
    EXPECT_EQ(errno, EBADF);
}

// --- HID usages to Linux keys -----------------------------------------------
//
// The keys of drivers/hid/hid-input.c (hid_keyboard[] for the Keyboard page,
// the Consumer and System Control cases of hidinput_configure_usage),
// written out per usage.

namespace {

struct usage_key_case {
    // The usage page in the upper 16 bits and the ID in the lower: 0x70004 is ID 4 of the Keyboard
    // page 7.
    uint32_t usage;
    // 0 is different from KEY_UNKNOWN, which is a key of its own that a keyboard has and reports.
    uint16_t key;  // 0: the kernel gives none (ignored, or an axis)
    const char *what;
};

// Several usages may share a key, such as 0x7004C, 0x7009C and 0x700D8, which all give KEY_DELETE.
// The mapping therefore cannot be turned round to find the usage; the scan code carries that.
const usage_key_case usage_key_cases[] = {
    // Keyboard page
    {0x70000, 0, "Reserved"},
    {0x70001, 0, "ErrorRollOver"},
    {0x70003, 0, "Undefined"},
    {0x70004, KEY_A, "a"},
    {0x7001D, KEY_Z, "z"},
    {0x7001E, KEY_1, "1"},
    {0x70027, KEY_0, "0"},
    {0x70028, KEY_ENTER, "Return"},
    {0x70029, KEY_ESC, "Escape"},
    {0x7002C, KEY_SPACE, "Space"},
    {0x70031, KEY_BACKSLASH, "\\ and |"},
    {0x70032, KEY_BACKSLASH, "Non-US # and ~"},
    {0x70035, KEY_GRAVE, "Grave Accent"},
    {0x70039, KEY_CAPSLOCK, "Caps Lock"},
    {0x7003A, KEY_F1, "F1"},
    {0x70045, KEY_F12, "F12"},
    {0x70046, KEY_SYSRQ, "PrintScreen"},
    {0x70048, KEY_PAUSE, "Pause"},
    {0x7004C, KEY_DELETE, "Delete Forward"},
    {0x7004F, KEY_RIGHT, "Right Arrow"},
    {0x70052, KEY_UP, "Up Arrow"},
    {0x70053, KEY_NUMLOCK, "Num Lock"},
    {0x70054, KEY_KPSLASH, "Keypad /"},
    {0x70058, KEY_KPENTER, "Keypad Enter"},
    {0x70063, KEY_KPDOT, "Keypad ."},
    {0x70064, KEY_102ND, "Non-US \\ and |"},
    {0x70065, KEY_COMPOSE, "Application"},
    {0x70066, KEY_POWER, "Power"},
    {0x70067, KEY_KPEQUAL, "Keypad ="},
    {0x70068, KEY_F13, "F13"},
    {0x70073, KEY_F24, "F24"},
    {0x70074, KEY_OPEN, "Execute"},
    {0x70075, KEY_HELP, "Help"},
    {0x70076, KEY_PROPS, "Menu"},
    {0x70077, KEY_FRONT, "Select"},
    {0x70078, KEY_STOP, "Stop"},
    {0x70079, KEY_AGAIN, "Again"},
    {0x7007A, KEY_UNDO, "Undo"},
    {0x7007B, KEY_CUT, "Cut"},
    {0x7007C, KEY_COPY, "Copy"},
    {0x7007D, KEY_PASTE, "Paste"},
    {0x7007E, KEY_FIND, "Find"},
    {0x7007F, KEY_MUTE, "Mute"},
    {0x70080, KEY_VOLUMEUP, "Volume Up"},
    {0x70081, KEY_VOLUMEDOWN, "Volume Down"},
    {0x70082, KEY_UNKNOWN, "Locking Caps Lock"},
    {0x70085, KEY_KPCOMMA, "Keypad Comma"},
    {0x70086, KEY_UNKNOWN, "Keypad Equal Sign"},
    {0x70087, KEY_RO, "International1"},
    {0x70088, KEY_KATAKANAHIRAGANA, "International2"},
    {0x70089, KEY_YEN, "International3"},
    {0x7008A, KEY_HENKAN, "International4"},
    {0x7008B, KEY_MUHENKAN, "International5"},
    {0x7008C, KEY_KPJPCOMMA, "International6"},
    {0x7008D, KEY_UNKNOWN, "International7"},
    {0x70090, KEY_HANGEUL, "LANG1"},
    {0x70091, KEY_HANJA, "LANG2"},
    {0x70092, KEY_KATAKANA, "LANG3"},
    {0x70093, KEY_HIRAGANA, "LANG4"},
    {0x70094, KEY_ZENKAKUHANKAKU, "LANG5"},
    {0x70095, KEY_UNKNOWN, "LANG6"},
    {0x7009C, KEY_DELETE, "Clear"},
    {0x7009D, KEY_UNKNOWN, "Prior"},
    {0x700B6, KEY_KPLEFTPAREN, "Keypad ("},
    {0x700B7, KEY_KPRIGHTPAREN, "Keypad )"},
    {0x700B8, KEY_UNKNOWN, "Keypad {"},
    {0x700D8, KEY_DELETE, "Keypad Clear"},
    {0x700E0, KEY_LEFTCTRL, "Left Control"},
    {0x700E1, KEY_LEFTSHIFT, "Left Shift"},
    {0x700E2, KEY_LEFTALT, "Left Alt"},
    {0x700E3, KEY_LEFTMETA, "Left GUI"},
    {0x700E4, KEY_RIGHTCTRL, "Right Control"},
    {0x700E5, KEY_RIGHTSHIFT, "Right Shift"},
    {0x700E6, KEY_RIGHTALT, "Right Alt"},
    {0x700E7, KEY_RIGHTMETA, "Right GUI"},
    {0x700E8, KEY_PLAYPAUSE, "0xE8 (reserved, the kernel's media keys)"},
    {0x700ED, KEY_VOLUMEUP, "0xED"},
    {0x700F0, KEY_WWW, "0xF0"},
    {0x700FB, KEY_CALC, "0xFB"},
    {0x700FC, KEY_UNKNOWN, "0xFC"},
    {0x700FF, KEY_UNKNOWN, "0xFF"},
    {0x70100, KEY_UNKNOWN, "beyond the table"},
    {0x7FFFF, KEY_UNKNOWN, "the last id"},
    // Consumer page
    {0xC0000, 0, "Unassigned"},
    {0xC0001, KEY_UNKNOWN, "Consumer Control"},
    {0xC0030, KEY_POWER, "Power"},
    {0xC0040, KEY_MENU, "Menu"},
    {0xC006F, KEY_BRIGHTNESSUP, "Display Brightness Increment"},
    {0xC0070, KEY_BRIGHTNESSDOWN, "Display Brightness Decrement"},
    {0xC008A, KEY_WWW, "Media Select WWW"},
    {0xC00B0, KEY_PLAY, "Play"},
    {0xC00B1, KEY_PAUSE, "Pause"},
    {0xC00B5, KEY_NEXTSONG, "Scan Next Track"},
    {0xC00B6, KEY_PREVIOUSSONG, "Scan Previous Track"},
    {0xC00B7, KEY_STOPCD, "Stop"},
    {0xC00B8, KEY_EJECTCD, "Eject"},
    {0xC00CD, KEY_PLAYPAUSE, "Play/Pause"},
    {0xC00E0, 0, "Volume (an axis)"},
    {0xC00E2, KEY_MUTE, "Mute"},
    {0xC00E9, KEY_VOLUMEUP, "Volume Increment"},
    {0xC00EA, KEY_VOLUMEDOWN, "Volume Decrement"},
    {0xC0183, KEY_CONFIG, "AL Consumer Control Configuration"},
    {0xC018A, KEY_MAIL, "AL Email Reader"},
    {0xC0192, KEY_CALC, "AL Calculator"},
    {0xC0194, KEY_FILE, "AL Local Machine Browser"},
    {0xC0196, KEY_WWW, "AL Internet Browser"},
    {0xC019C, KEY_LOGOFF, "AL Logoff"},
    {0xC019E, KEY_COFFEE, "AL Terminal Lock/Screensaver"},
    {0xC01A7, KEY_DOCUMENTS, "AL Documents"},
    {0xC01AE, KEY_KEYBOARD, "AL Keyboard Layout"},
    {0xC0201, KEY_NEW, "AC New"},
    {0xC0207, KEY_SAVE, "AC Save"},
    {0xC0208, KEY_PRINT, "AC Print"},
    {0xC021F, KEY_FIND, "AC Find"},
    {0xC0221, KEY_SEARCH, "AC Search"},
    {0xC0223, KEY_HOMEPAGE, "AC Home"},
    {0xC0224, KEY_BACK, "AC Back"},
    {0xC0225, KEY_FORWARD, "AC Forward"},
    {0xC0226, KEY_STOP, "AC Stop"},
    {0xC0227, KEY_REFRESH, "AC Refresh"},
    {0xC022A, KEY_BOOKMARKS, "AC Bookmarks"},
    {0xC022D, KEY_ZOOMIN, "AC Zoom In"},
    {0xC0238, 0, "AC Pan (an axis)"},
    {0xC0279, KEY_REDO, "AC Redo/Repeat"},
    {0xC029F, KEY_SCALE, "AC Desktop Show All Windows"},
    {0xC02A2, KEY_ALL_APPLICATIONS, "AC Desktop Show All Applications"},
    {0xC0400, KEY_UNKNOWN, "beyond the page's keys"},
    // Generic Desktop page: the system keys
    {0x10080, 0, "System Control"},
    {0x10081, KEY_POWER, "System Power Down"},
    {0x10082, KEY_SLEEP, "System Sleep"},
    {0x10083, KEY_WAKEUP, "System Wake Up"},
    {0x10084, KEY_CONTEXT_MENU, "System Context Menu"},
    {0x10085, KEY_MENU, "System Main Menu"},
    {0x10086, KEY_PROG1, "System App Menu"},
    {0x10087, KEY_HELP, "System Menu Help"},
    {0x10088, KEY_EXIT, "System Menu Exit"},
    {0x10089, KEY_SELECT, "System Menu Select"},
    {0x1008A, KEY_RIGHT, "System Menu Right"},
    {0x1008B, KEY_LEFT, "System Menu Left"},
    {0x1008C, KEY_UP, "System Menu Up"},
    {0x1008D, KEY_DOWN, "System Menu Down"},
    {0x1008E, KEY_POWER2, "System Cold Restart"},
    {0x1008F, KEY_RESTART, "System Warm Restart"},
    {0x10090, 0, "D-pad Up"},
    {0x100A9, KEY_MICMUTE, "System Microphone Mute"},
    {0x100B5, KEY_SWITCHVIDEOMODE, "System Display Toggle Int/Ext"},
    {0x10030, 0, "X (an axis)"},
    // other pages
    {0x90001, 0, "Button 1"},
    {0x80001, 0, "LED Num Lock"},
};

}  // namespace

TEST(VkbdUsageKeys, AsTheKernelsHidInputMapsThem)
{
    // EXPECT lets the loop go on, so one run lists every usage that differs.
    for (const usage_key_case &c : usage_key_cases)
        EXPECT_EQ(vkbd_usage_key(c.usage), c.key) << std::hex << "usage 0x" << c.usage << " " << c.what;
}

// --- uinput keyboard ----------------------------------------------------------
//
// Needs /dev/uinput (root, module uinput); skipped elsewhere.

namespace {

using kt::ev;
using kt::has_bit;
using kt::read_frames;

}  // namespace

// Works in two ways: create() opens a keyboard that the test owns, while attach() lets a driver
// open it and only borrows the handle. TearDown has to tell the two apart to close each descriptor
// once.
class VkbdUinput : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = kt::uinput_unavailable();
        // TearDown runs after a skip as well, so the members' starting values have to mean
        // "nothing to release".
        if (!why.empty())
            GTEST_SKIP() << why;
        vkbd_set_backend(&vkbd_uinput_ops);
    }
    void TearDown() override
    {
        if (hp) {
            hid_parser_detach_drivers(hp);  // closes the keyboard and joins its tasks
            // The handle belonged to the driver, which closed it in the detach. Without this reset
            // the close further down would use a stale handle.
            h = -1;
            hid_parser_free(hp);
        }
        // Set only by attach(). The repeat tasks are let go after the detach, and the settings,
        // including a key map a test may have put into default_config, go back for later tests.
        if (parked) {
            kt::release_repeat_tasks();
            option_config.kbd_attach = 0;
            option_config.cc_attach = 0;
            std::memset(&default_config, 0, sizeof default_config);
            config_init();
        }
        if (evfd >= 0)
            close(evfd);
        if (h >= 0)
            vkbd_close(h);
        vkbd_set_backend(nullptr);
    }
    // A fatal failure in here returns only from this helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with an invalid evfd.
    void create(const vkbd_collection *col, const input_identity *id = nullptr)
    {
        h = vkbd_open(col, id);
        ASSERT_GE(h, 0) << strerror(errno);
        open_node();
    }
    // The event node of keyboard h as evfd, once the kernel has made it.
    void open_node()
    {
        char name[64];
        ASSERT_EQ(vkbd_name(h, name, sizeof name), 0);
        node = name;
        // The first 16 characters are exactly "/dev/input/event"; any other name means there is no
        // event node to read from.
        ASSERT_EQ(node.compare(0, 16, "/dev/input/event"), 0) << "no event node: " << node;
        // The node appears some time after the device is created, with its permissions possibly
        // later still. 200 tries of 10 ms wait about two seconds; after that the open below
        // reports the error.
        for (int tries = 0; tries < 200 && access(node.c_str(), R_OK) != 0; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Writable because set_led writes to it, and non-blocking so that looking for events that
        // must not come does not hang.
        evfd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(evfd, 0) << node << ": " << strerror(errno);
    }
    // rdesc parsed as hp for a new interface (name, vendor 0x1209, product)
    // and its one collection attached to the driver the settings switch on
    // (repeat tasks parked): the driver's keyboard as h, its event node as
    // evfd. TearDown detaches it and puts the settings back.
    void attach(const std::vector<uint8_t> &rdesc, const char *name, int32_t product)
    {
        kt::park_repeat_tasks();
        // Set at once, before anything can fail, so that TearDown releases the tasks after any
        // early return.
        parked = true;
        // The parser keeps a plain pointer to this record, so it is a member that lives until
        // after TearDown has freed hp.
        rec = kt::make_interface(name, 0, 0x1209, product);
        hp = kt::parse(rdesc);
        ASSERT_NE(hp, nullptr);
        hid_parser_set_private(hp, rec.get());
        hid_parser_attach_drivers(hp);
        ASSERT_EQ(hp->hp_attached, 1);
        // The consumer-control tests come through here too, and their private data is read as a
        // kbd_dev as well.
        kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(hp->hp_appcols));
        kt::wait_parked(kd);
        // Borrowed from the driver, which stays the owner; TearDown forgets it after the detach.
        h = kd->fd;
        open_node();
    }
    // Does what a program using the keyboard does to switch a lamp: it writes the LED event and
    // the SYN_REPORT that completes the frame in a single write.
    void set_led(int led, int value)
    {
        input_event ie[2];
        std::memset(ie, 0, sizeof ie);
        ie[0].type = EV_LED;
        ie[0].code = static_cast<uint16_t>(led);
        ie[0].value = value;
        ie[1].type = EV_SYN;
        ie[1].code = SYN_REPORT;
        // A short write would leave the frame open and no status would follow, so the full size is
        // required.
        ASSERT_EQ(write(evfd, ie, sizeof ie), static_cast<ssize_t>(sizeof ie));
    }
    int h = -1;
    int evfd = -1;
    std::string node;
    std::unique_ptr<hid_interface> rec;
    hid_parser *hp = nullptr;
    bool parked = false;
};

namespace {

// A keyboard's usages: a, b, Left Control, Mute and Lang5.
const vkbd_usage keyboard_usages[] = {
    {0x70004, 0, 1, 0}, {0x70005, 0, 1, 0}, {0x700E0, 0, 1, VKBD_USAGE_VARIABLE},
    {0x7007F, 0, 1, 0}, {0x70094, 0, 1, 0},
};
// The count is written by hand and has to match the array above. No code callback is given, since
// a uinput keyboard is sent events and refuses codes.
const vkbd_collection keyboard_col = {keyboard_usages, 5, nullptr, nullptr, nullptr};

// A consumer keyboard's usages: Volume Increment, Play/Pause, AL Email
// Reader, System Sleep and one the kernel gives KEY_UNKNOWN (Consumer
// Control).
const vkbd_usage consumer_usages[] = {
    {0xC00E9, 0, 0x3FF, 0}, {0xC00CD, 0, 0x3FF, 0}, {0xC018A, 0, 0x3FF, 0}, {0x10082, 0, 1, 0}, {0xC0001, 0, 0x3FF, 0},
};

// An administrator's map: Play/Pause has no code, the rest keep their keys.
uint32_t test_remap(void *, uint32_t usage)
{
    // 0 means the usage is given nothing to send; any other result is the usage to go on with,
    // here unchanged.
    return usage == 0xC00CD ? 0 : usage;
}
const vkbd_collection consumer_col = {consumer_usages, 5, nullptr, nullptr, nullptr};
// The same usages as consumer_col with only the map added, so a difference between the two can
// only come from the map.
const vkbd_collection mapped_col = {consumer_usages, 5, nullptr, test_remap, nullptr};

// All key bits the device announces, as a set, so that tests compare the exact keys and notice
// surplus ones too.
std::set<int> keys_of(int evfd)
{
    // One bit per key, rounded up so that KEY_MAX itself fits: 767 gives (767 + 8) / 8 = 96 bytes,
    // or bits 0 to 767.
    unsigned char bits[(KEY_MAX + 8) / 8] = {};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof bits), bits), 0);
    std::set<int> out;
    for (int k = 0; k <= KEY_MAX; k++)
        if (has_bit(bits, k))
            out.insert(k);
    return out;
}

// Ends a frame of events. The value 0 tells the keyboard's own frames from the input core's
// repeats, which end with 1.
const ev syn = {EV_SYN, SYN_REPORT, 0};

// The event that goes before a key and names the full usage, page included, so that two usages
// with the same key stay distinguishable.
ev scan(uint32_t usage)
{
    return {EV_MSC, MSC_SCAN, static_cast<int32_t>(usage)};
}

}  // namespace

TEST_F(VkbdUinput, KeyboardCarriesTheDeviceIdentity)
{
    const input_identity id = {INPUT_BUS_USB, 0x0627, 0x0001, 0x0000, "QEMU USB Keyboard", "usb-1-1/input0"};
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col, &id));
    // The bus type INPUT_BUS_USB reads back as 0003, followed by vendor, product and version, then
    // the name and the physical path.
    EXPECT_EQ(kt::identity_of(evfd), "0003:0627:0001:0000 QEMU USB Keyboard|usb-1-1/input0");
}

TEST_F(VkbdUinput, KeyboardHasTheKeysOfItsUsagesLedsAndEvdevRepeat)
{
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col));
    char name[64] = {};
    // One byte less than the zeroed buffer, so the name stays terminated whatever its length.
    // Without an identity the keyboard gets this default name.
    ASSERT_GE(ioctl(evfd, EVIOCGNAME(sizeof name - 1), name), 0);
    EXPECT_STREQ(name, "kelmo keyboard");
    unsigned char evbits[(EV_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(0, sizeof evbits), evbits), 0);
    for (int t : {EV_KEY, EV_MSC, EV_LED, EV_REP})
        EXPECT_TRUE(has_bit(evbits, t)) << t;
    unsigned char msc[(MSC_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_MSC, sizeof msc), msc), 0);
    EXPECT_TRUE(has_bit(msc, MSC_SCAN));
    unsigned char leds[(LED_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_LED, sizeof leds), leds), 0);
    for (int l : {LED_NUML, LED_CAPSL, LED_SCROLLL})
        EXPECT_TRUE(has_bit(leds, l)) << l;
    // An exact comparison: five usages, five keys. Further keys would make programs take the
    // device for something it is not.
    EXPECT_EQ(keys_of(evfd), (std::set<int>{KEY_A, KEY_B, KEY_LEFTCTRL, KEY_MUTE, KEY_ZENKAKUHANKAKU}));
    // The input core's default delay and period.
    unsigned int rep[2] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGREP, rep), 0);
    // Milliseconds: the first repeat comes after 250 and the following ones every 33.
    EXPECT_EQ(rep[0], 250u);
    EXPECT_EQ(rep[1], 33u);
}

TEST_F(VkbdUinput, ConsumerKeyboardHasItsKeysAndNoRepeat)
{
    ASSERT_NO_FATAL_FAILURE(create(&consumer_col));
    // Consumer Control has no key of its own in the kernel's mapping, so it shows as KEY_UNKNOWN
    // and is not left out.
    EXPECT_EQ(keys_of(evfd), (std::set<int>{KEY_VOLUMEUP, KEY_PLAYPAUSE, KEY_MAIL, KEY_SLEEP, KEY_UNKNOWN}));
    unsigned char evbits[(EV_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(0, sizeof evbits), evbits), 0);
    EXPECT_FALSE(has_bit(evbits, EV_REP));
    EXPECT_FALSE(has_bit(evbits, EV_ABS)) << "no Volume, no axis";
}

TEST_F(VkbdUinput, VolumeIsTheAxisAbsVolume)
{
    // A variable Volume of -127 .. 127 beside a key.
    const vkbd_usage usages[] = {{0xC00E0, -127, 127, VKBD_USAGE_VARIABLE | VKBD_USAGE_RELATIVE},
                                 {0xC00CD, 0, 0x3FF, 0}};
    const vkbd_collection col = {usages, 2, nullptr, nullptr, nullptr};
    ASSERT_NO_FATAL_FAILURE(create(&col));
    // Volume is absent from the keys, because as an axis it is announced through EV_ABS with the
    // limits of its usage.
    EXPECT_EQ(keys_of(evfd), (std::set<int>{KEY_PLAYPAUSE}));
    input_absinfo ai = {};
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_VOLUME), &ai), 0);
    EXPECT_EQ(ai.minimum, -127);
    EXPECT_EQ(ai.maximum, 127);
    EXPECT_EQ(ai.value, 0);
    // The value of an axis event is passed on as it stands. 3 and then -2 read back as 3 and -2,
    // not as a running sum of 1, although the usage is flagged relative.
    const vkbd_event up[] = {{0xC00CD, 1}, {0xC00E0, 3}};
    const vkbd_event same[] = {{0xC00E0, 3}};
    const vkbd_event down[] = {{0xC00CD, 0}, {0xC00E0, -2}};
    // The middle call sends 3 a second time. The axis does not change, so only two frames come out
    // of the three calls.
    for (const auto &[e, n] : {std::pair<const vkbd_event *, int>{up, 2}, {same, 1}, {down, 2}})
        ASSERT_EQ(vkbd_send(h, &col, e, n), 0);
    EXPECT_EQ(read_frames(evfd, 2), (std::vector<ev>{scan(0xC00CD), {EV_KEY, KEY_PLAYPAUSE, 1}, {EV_ABS, ABS_VOLUME, 3},
                                                     syn, scan(0xC00CD), {EV_KEY, KEY_PLAYPAUSE, 0},
                                                     {EV_ABS, ABS_VOLUME, -2}, syn}));
    EXPECT_TRUE(read_frames(evfd, 1, 100).empty()) << "the same value again sent nothing";
}

TEST_F(VkbdUinput, OneFramePerSendWithTheUsageAsScanCode)
{
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col));
    const vkbd_event press[] = {{0x700E0, 1}, {0x70004, 1}};
    // Accepted but not passed on: this keyboard has EV_REP, so the input core makes the repeats
    // itself, and forwarding them would double them.
    const vkbd_event repeat[] = {{0x70004, 2}};
    // The release of b must leave out its scan code as well, or the frame would name a key without
    // an event for it.
    const vkbd_event release[] = {{0x700E0, 0}, {0x70004, 0}, {0x70005, 0}};  // b was never down
    // ErrorUndefined has no key, 0x70100 lies beyond the keyboard table, and Volume Increment has
    // a key that this collection does not list.
    const vkbd_event nothing[] = {{0x70003, 1}, {0x70100, 1}, {0xC00E9, 1}};  // no key of this keyboard
    ASSERT_EQ(vkbd_send(h, &keyboard_col, press, 2), 0);
    ASSERT_EQ(vkbd_send(h, &keyboard_col, repeat, 1), 0);
    ASSERT_EQ(vkbd_send(h, &keyboard_col, nothing, 3), 0);
    ASSERT_EQ(vkbd_send(h, &keyboard_col, release, 3), 0);
    const std::vector<ev> want = {
        scan(0x700E0), {EV_KEY, KEY_LEFTCTRL, 1}, scan(0x70004), {EV_KEY, KEY_A, 1}, syn,
        scan(0x700E0), {EV_KEY, KEY_LEFTCTRL, 0}, scan(0x70004), {EV_KEY, KEY_A, 0}, syn,
    };
    // The two frames are adjacent although two other calls lie between press and release, so
    // neither of those left even an empty frame.
    EXPECT_EQ(read_frames(evfd, 2), want);
    EXPECT_TRUE(read_frames(evfd, 1, 100).empty()) << "the repeat and the keys it lacks sent nothing";
}

TEST_F(VkbdUinput, HeldKeyIsRepeatedByEvdev)
{
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col));
    const vkbd_event press = {0x70005, 1}, release = {0x70005, 0};
    ASSERT_EQ(vkbd_send(h, &keyboard_col, &press, 1), 0);
    ASSERT_EQ(read_frames(evfd, 1), (std::vector<ev>{scan(0x70005), {EV_KEY, KEY_B, 1}, syn}));
    // The input core's repeat, in a frame of its own (SYN_REPORT 1).
    EXPECT_EQ(read_frames(evfd, 1), (std::vector<ev>{{EV_KEY, KEY_B, 2}, {EV_SYN, SYN_REPORT, 1}}));
    // Ends the repeating, which would otherwise go on until the keyboard is closed.
    ASSERT_EQ(vkbd_send(h, &keyboard_col, &release, 1), 0);
}

TEST_F(VkbdUinput, ConfiguredMapDecidesWhichConsumerKeysAreSent)
{
    // The device has every key of the usages, for a map that a reload
    // takes away.
    ASSERT_NO_FATAL_FAILURE(create(&mapped_col));
    // Play/Pause is announced although the map gives it nothing. A device's keys are fixed when it
    // is created, so a key left out here could not be used after a reload.
    EXPECT_EQ(keys_of(evfd), (std::set<int>{KEY_VOLUMEUP, KEY_PLAYPAUSE, KEY_MAIL, KEY_SLEEP, KEY_UNKNOWN}));
    // test_remap turns 0xC00CD into 0 and leaves 0xC00E9 alone, so each call yields a frame with
    // Volume Up only, and no scan code for the dropped usage.
    const vkbd_event ev1[] = {{0xC00CD, 1}, {0xC00E9, 1}};
    const vkbd_event ev2[] = {{0xC00CD, 0}, {0xC00E9, 0}};
    ASSERT_EQ(vkbd_send(h, &mapped_col, ev1, 2), 0);
    ASSERT_EQ(vkbd_send(h, &mapped_col, ev2, 2), 0);
    EXPECT_EQ(read_frames(evfd, 2), (std::vector<ev>{scan(0xC00E9), {EV_KEY, KEY_VOLUMEUP, 1}, syn, scan(0xC00E9),
                                                     {EV_KEY, KEY_VOLUMEUP, 0}, syn}));
}

TEST_F(VkbdUinput, AcPanIsTheHorizontalWheel)
{
    const vkbd_usage usages[] = {{0xC00E9, 0, 0x3FF, 0}, {0xC0238, 0, 0x3FF, 0}};
    const vkbd_collection col = {usages, 2, nullptr, nullptr, nullptr};
    ASSERT_NO_FATAL_FAILURE(create(&col));
    unsigned char rel[(REL_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_REL, sizeof rel), rel), 0);
    EXPECT_TRUE(has_bit(rel, REL_HWHEEL));
    EXPECT_TRUE(has_bit(rel, REL_HWHEEL_HI_RES));
    const vkbd_event press = {0xC0238, 1}, release = {0xC0238, 0};
    ASSERT_EQ(vkbd_send(h, &col, &press, 1), 0);
    ASSERT_EQ(vkbd_send(h, &col, &release, 1), 0);
    // One press is one notch, and a notch is 120 in the high-resolution unit. Both events go out
    // so that old and new readers scroll by the same amount.
    EXPECT_EQ(read_frames(evfd, 1), (std::vector<ev>{{EV_REL, REL_HWHEEL, 1}, {EV_REL, REL_HWHEEL_HI_RES, 120}, syn}));
    // A relative axis has no state to return to, so a release has nothing to say.
    EXPECT_TRUE(read_frames(evfd, 1, 100).empty()) << "nothing for the release";
}

TEST_F(VkbdUinput, TakesNoCodes)
{
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col));
    errno = 0;
    // A uinput keyboard works from usages. Set-1 codes are refused with ENOTSUP, so a caller has
    // to use vkbd_send here.
    EXPECT_EQ(put(h, {0x1E}), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(VkbdUinput, KeyboardDriverTypesTheKernelsKeys)
{
    // The keyboard driver on a uinput keyboard: the boot keyboard's 8-byte
    // reports, Left Shift with a, then b in the slot of a.
    config_init();
    option_config.kbd_attach = 1;
    ASSERT_NO_FATAL_FAILURE(attach(kt::boot_keyboard, "ugen0.8", 0x0003));
    // Byte 0 holds the modifiers, 0x02 being Left Shift, and byte 2 is the first key slot. The
    // second report drops the Shift and replaces a (4) by b (5) in one step, and the third
    // releases b.
    const std::vector<std::vector<uint8_t>> reports = {
        {0x02, 0, 0x04, 0, 0, 0, 0, 0},
        {0x00, 0, 0x05, 0, 0, 0, 0, 0},
        {0x00, 0, 0x00, 0, 0, 0, 0, 0},
    };
    for (const auto &r : reports)
        hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
    const std::vector<ev> want = {
        scan(0x700E1), {EV_KEY, KEY_LEFTSHIFT, 1}, scan(0x70004), {EV_KEY, KEY_A, 1}, syn,
        scan(0x700E1), {EV_KEY, KEY_LEFTSHIFT, 0}, scan(0x70004), {EV_KEY, KEY_A, 0}, scan(0x70005), {EV_KEY, KEY_B, 1}, syn,
        scan(0x70005), {EV_KEY, KEY_B, 0}, syn,
    };
    // One frame per report. In the second, the releases of Shift and a come before the press of b,
    // so b is not typed while Shift is held.
    EXPECT_EQ(read_frames(evfd, 3), want);
}

TEST_F(VkbdUinput, ConsumerControlSendsTheKernelsKeysWithoutAKeyMap)
{
    // The consumer-control driver on a uinput keyboard, no key map: report
    // 3 holds one 16-bit key. More distinct usages than the spare codes,
    // each its own key, and nothing learned.
    config_init();
    option_config.cc_attach = 1;
    ASSERT_NO_FATAL_FAILURE(attach(kt::consumer_rid3, "ugen0.9", 0x0001));
    // Pairs of consumer usage ID and expected key. 0x018A and those after it need the second byte
    // of the report's 16-bit field.
    const std::vector<std::pair<uint16_t, uint16_t>> keys = {
        {0x00E9, KEY_VOLUMEUP}, {0x00EA, KEY_VOLUMEDOWN}, {0x00E2, KEY_MUTE}, {0x00CD, KEY_PLAYPAUSE},
        {0x018A, KEY_MAIL},     {0x0192, KEY_CALC},       {0x0223, KEY_HOMEPAGE}, {0x0224, KEY_BACK},
    };
    for (int round = 0; round < 5; round++)  // 40 presses
        for (const auto &k : keys) {
            // The ID goes low byte first: 0x018A is sent as 03 8A 01. An array field of 0 means
            // that no key is down, which is the release.
            const std::vector<uint8_t> press = {0x03, static_cast<uint8_t>(k.first), static_cast<uint8_t>(k.first >> 8)},
                                       none = {0x03, 0x00, 0x00};
            hid_parser_recv_data(hp, press.data(), static_cast<int>(press.size()));
            hid_parser_recv_data(hp, none.data(), static_cast<int>(none.size()));
            const uint32_t usage = 0xC0000u | k.first;
            // Read back inside the loop, so the event queue cannot fill up and a failure names its
            // usage.
            EXPECT_EQ(read_frames(evfd, 2), (std::vector<ev>{scan(usage), {EV_KEY, k.second, 1}, syn, scan(usage),
                                                             {EV_KEY, k.second, 0}, syn}))
                << std::hex << usage;
        }
    // Codes are learned for usages that need a spare one. Here each usage has its own Linux key,
    // so 40 presses must not use up any.
    EXPECT_EQ(rec->cc_learned_count, 0);
}

TEST_F(VkbdUinput, ConsumerControlArrayHoldingVolumeIsAbsVolumeOneThenZero)
{
    // The consumer-control driver on a uinput keyboard: report 3's array
    // of 0 .. 0x29C holds Volume (0xE0), which the kernel makes ABS_VOLUME
    // with the array's range; no Volume Increment comes of it.
    config_init();
    option_config.cc_attach = 1;
    ASSERT_NO_FATAL_FAILURE(attach(kt::consumer_rid3, "ugen0.9", 0x0001));
    input_absinfo ai = {};
    ASSERT_GE(ioctl(evfd, EVIOCGABS(ABS_VOLUME), &ai), 0);
    EXPECT_EQ(ai.minimum, 0);
    // The maximum is that of the whole array, 0x29C, although the axis only ever takes the values
    // 0 and 1 here.
    EXPECT_EQ(ai.maximum, 0x29C);
    const std::vector<uint8_t> volume = {0x03, 0xE0, 0x00}, none = {0x03, 0x00, 0x00};
    // Each report is sent twice. Volume in the array sets the axis to 1 and its absence to 0; the
    // second of each pair changes nothing and gives no frame.
    for (const auto *r : {&volume, &volume, &none, &none})
        hid_parser_recv_data(hp, r->data(), static_cast<int>(r->size()));
    EXPECT_EQ(read_frames(evfd, 2), (std::vector<ev>{{EV_ABS, ABS_VOLUME, 1}, syn, {EV_ABS, ABS_VOLUME, 0}, syn}));
    EXPECT_TRUE(read_frames(evfd, 1, 100).empty());
}

TEST_F(VkbdUinput, ConsumerControlWithAConfiguredMap)
{
    // The key map of the old sample configuration: Volume Increment = 0x30
    // (the letter b of a PC keyboard). The usage keeps its own key; a usage
    // the map leaves out has none.
    config_init();
    option_config.cc_attach = 1;
    default_config.cc_keymap_set = 1;
    // The index is the consumer usage ID and the value a code for a PC keyboard. With a uinput
    // keyboard the entry only decides that the usage is sent; the key stays KEY_VOLUMEUP and does
    // not become b.
    default_config.cc_keymap[0xE9] = 0x30;
    ASSERT_NO_FATAL_FAILURE(attach(kt::consumer_rid3, "ugen0.9", 0x0001));

    // 0xE9 is in the map and 0xEA is not. Both are pressed and released, so four reports give only
    // the two frames of the first.
    for (uint8_t id : {0xE9, 0xEA}) {
        const std::vector<uint8_t> press = {0x03, id, 0x00}, none = {0x03, 0x00, 0x00};
        hid_parser_recv_data(hp, press.data(), static_cast<int>(press.size()));
        hid_parser_recv_data(hp, none.data(), static_cast<int>(none.size()));
    }
    EXPECT_EQ(read_frames(evfd, 2), (std::vector<ev>{scan(0xC00E9), {EV_KEY, KEY_VOLUMEUP, 1}, syn, scan(0xC00E9),
                                                     {EV_KEY, KEY_VOLUMEUP, 0}, syn}));
    EXPECT_TRUE(read_frames(evfd, 1, 100).empty()) << "Volume Decrement has no code in the map";
}

TEST_F(VkbdUinput, RelativeConsumerKeyIsAPressAndAReleasePerReport)
{
    // A volume wheel: Volume Increment and Decrement as a relative
    // 2-bit field of their own report; every report "0c 01" is a step.
    config_init();
    option_config.cc_attach = 1;
    ASSERT_NO_FATAL_FAILURE(attach(kt::consumer_relative_wheel, "ugen0.11", 0x0004));
    // The report ID 0x0C comes first, then the field: 1 is Volume Increment and 2 is Volume
    // Decrement.
    const std::vector<uint8_t> up = {0x0C, 0x01}, down = {0x0C, 0x02};
    // No empty report lies between the steps. The two equal ones in a row must count as two steps,
    // where an absolute key would just stay down.
    for (const auto *r : {&up, &up, &down})
        hid_parser_recv_data(hp, r->data(), static_cast<int>(r->size()));
    std::vector<ev> want;
    // Every step is two frames, so the three reports are expected as six: press and release must
    // be in separate frames, or a reader could miss the change.
    for (auto [usage, key] : {std::pair<uint32_t, uint16_t>{0xC00E9, KEY_VOLUMEUP}, {0xC00E9, KEY_VOLUMEUP},
                              {0xC00EA, KEY_VOLUMEDOWN}})
        for (const ev &e : {scan(usage), ev{EV_KEY, key, 1}, syn, ev{EV_KEY, key, 0}, syn})
            want.push_back(e);
    // The release of a step without MSC_SCAN, as the kernel sends it.
    EXPECT_EQ(read_frames(evfd, 6), want);
}

TEST_F(VkbdUinput, SystemControlKeysAreTheKernelsKeys)
{
    // The consumer-control driver on a uinput keyboard serving a System
    // Control collection: one 8-bit array over Generic Desktop usages 0 to
    // 255.
    config_init();
    option_config.cc_attach = 1;
    ASSERT_NO_FATAL_FAILURE(attach(kt::system_control_array, "ugen0.10", 0x0002));
    // The array spans 256 usages, but the device gets only those with a key. Usages without one,
    // such as X or the buttons of other controls, add neither a key nor an axis.
    EXPECT_EQ(keys_of(evfd), (std::set<int>{KEY_POWER, KEY_SLEEP, KEY_WAKEUP, KEY_CONTEXT_MENU, KEY_MENU, KEY_PROG1,
                                            KEY_HELP, KEY_EXIT, KEY_SELECT, KEY_RIGHT, KEY_LEFT, KEY_UP, KEY_DOWN,
                                            KEY_POWER2, KEY_RESTART, KEY_MICMUTE, KEY_SWITCHVIDEOMODE}));

    // Each usage pressed and released; System Control itself (0x80) and
    // D-pad Up (0x90) give nothing.
    const std::vector<std::pair<uint8_t, uint16_t>> usages = {
        {0x81, KEY_POWER}, {0x80, 0},          {0x84, KEY_CONTEXT_MENU}, {0x85, KEY_MENU},    {0x86, KEY_PROG1},
        {0x87, KEY_HELP},  {0x88, KEY_EXIT},   {0x89, KEY_SELECT},       {0x8A, KEY_RIGHT},   {0x8B, KEY_LEFT},
        {0x8C, KEY_UP},    {0x8D, KEY_DOWN},   {0x8E, KEY_POWER2},       {0x8F, KEY_RESTART}, {0x90, 0},
        {0xA9, KEY_MICMUTE}, {0xB5, KEY_SWITCHVIDEOMODE},
    };
    for (auto [u, k] : usages) {
        // The report is a single byte without an ID: the usage itself while the key is down and 0
        // once it is up.
        const std::vector<uint8_t> press = {u}, none = {0x00};
        hid_parser_recv_data(hp, press.data(), static_cast<int>(press.size()));
        hid_parser_recv_data(hp, none.data(), static_cast<int>(none.size()));
        const uint32_t usage = 0x10000u | u;
        // A usage without a key needs the other check: a short wait that must end with no frame at
        // all, for the press as well as the release.
        if (k)
            EXPECT_EQ(read_frames(evfd, 2),
                      (std::vector<ev>{scan(usage), {EV_KEY, k, 1}, syn, scan(usage), {EV_KEY, k, 0}, syn}))
                << std::hex << usage;
        else
            EXPECT_TRUE(read_frames(evfd, 1, 100).empty()) << std::hex << usage;
    }
}

TEST_F(VkbdUinput, LedWrittenToTheEventNodeBecomesAStatusRecord)
{
    // LED events written to the node travel back through uinput to vkbd_read on h, the direction
    // opposite to the key tests.
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col));
    struct {
        int led, value;
        int32_t mask;
    } steps[] = {
        {LED_CAPSL, 1, VKBD_LED_CAPS},
        {LED_NUML, 1, VKBD_LED_CAPS | VKBD_LED_NUM},
        {LED_SCROLLL, 1, VKBD_LED_CAPS | VKBD_LED_NUM | VKBD_LED_SCROLL},
        {LED_CAPSL, 0, VKBD_LED_NUM | VKBD_LED_SCROLL},
    };
    // The steps build on one another, as each record holds the state of all LEDs and not just the
    // change. Switching Caps Lock off at the end must leave Num Lock and Scroll Lock in the mask.
    for (const auto &s : steps) {
        set_led(s.led, s.value);
        // Reading after every single step keeps records and steps paired. The read waits until the
        // LED event has come through.
        status got = read_status(h);
        EXPECT_EQ(got.len, 8);
        EXPECT_EQ(got.leds, s.mask) << "LED " << s.led << " = " << s.value;
    }
}

TEST_F(VkbdUinput, CloseEndsAWaitingRead)
{
    ASSERT_NO_FATAL_FAILURE(create(&keyboard_col));
    status got = {};
    std::thread reader([&] { got = read_status(h); });
    // Time for the reader to begin its wait, so that the close has a waiting read to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(evfd);
    // Both descriptors are marked as gone once closed, so TearDown does not close them a second
    // time.
    evfd = -1;
    ASSERT_EQ(vkbd_close(h), 0);
    h = -1;
    reader.join();
    EXPECT_EQ(got.len, -1);
    EXPECT_EQ(got.err, EBADF);
}
