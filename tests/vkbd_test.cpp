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
    // Return value of vkbd_read: the bytes copied, 0 at the end of the status, or -1 with the
    // reason in err.
    ssize_t len;
    int err;  // errno when len is -1
    // Mask taken from bytes 4 to 7 of the record. It stays 0 when fewer than 8 bytes came, so
    // check len as well wherever a mask of 0 would be a meaningful answer.
    int32_t leds;
};

// Reads one record from keyboard h and splits it into length, error and mask. The default size
// passes the full VKBD_STATUS_MAX; a larger size must stay within the 8 spare bytes of buf. The
// call blocks for as long as vkbd_read does, which is why the tests of a waiting read run it in a
// thread of its own.
status read_status(int h, size_t size = VKBD_STATUS_MAX)
{
    unsigned char buf[VKBD_STATUS_MAX + 8];
    // The pattern makes a wrong length visible: if the read claimed 8 bytes but wrote none, leds
    // would come out as 0xAAAAAAAA and not as a believable 0.
    std::memset(buf, 0xAA, sizeof buf);
    errno = 0;
    status s = {vkbd_read(h, buf, size), 0, 0};
    // errno means something only after a failure, and it is saved here before another call can
    // change it.
    if (s.len < 0)
        s.err = errno;
    // The mask is complete only from 8 bytes on. It is copied out because buf is a byte array with
    // no promise of alignment for an int32_t.
    if (s.len >= 8)
        std::memcpy(&s.leds, buf + 4, 4);
    return s;
}

// Writes a braced list of codes as one record. N is deduced from the list, so put(h, {0xE0, 0x1D})
// makes a single vkbd_write of 8 bytes. The result is that of vkbd_write: the byte count, or -1
// with errno set.
template <size_t N>
ssize_t put(int h, const int32_t (&codes)[N])
{
    return vkbd_write(h, codes, sizeof codes);
}

}  // namespace

// --- backend choice and the checks before it -------------------------------

class VkbdChoice : public ::testing::Test {
protected:
    // A null backend drops the one in force, so the next use chooses afresh from the environment
    // and no test inherits the choice of the one before.
    void TearDown() override { vkbd_set_backend(nullptr); }
};

// The scenario path does not exist, so the test also shows that the variable being set decides the
// choice, without the file having to be there.
TEST_F(VkbdChoice, ScenarioMeansSimulatedKeyboards)
{
    env_var scn("KELMO_SCENARIO", "/nonexistent/any.scn");
    vkbd_set_backend(nullptr);
    EXPECT_STREQ(vkbd_backend_name(), "sim");
}

TEST_F(VkbdChoice, WithoutScenarioNodeWhereItExistsElseUinput)
{
    // The expected name follows the machine the test runs on: with /dev/vkbdctl present both
    // passes expect "node", without it "uinput".
    const bool native = access("/dev/vkbdctl", F_OK) == 0;
    // The cast gives both list elements the type const char *. A bare nullptr beside a string
    // literal would leave the element type of the list undeducible.
    for (const char *scn : {static_cast<const char *>(nullptr), ""}) {
        env_var e("KELMO_SCENARIO", scn);
        // Needed in each pass after the variable has changed: the choice is kept once made, so
        // without the reset the second pass would only see the answer of the first.
        vkbd_set_backend(nullptr);
        EXPECT_STREQ(vkbd_backend_name(), native ? "node" : "uinput") << (scn ? "empty" : "unset");
    }
}

TEST_F(VkbdChoice, MadeOncePerProcess)
{
    env_var scn("KELMO_SCENARIO", "x.scn");
    vkbd_set_backend(nullptr);
    ASSERT_STREQ(vkbd_backend_name(), "sim");
    // The choice was made by the vkbd_backend_name call above. If the environment were looked at
    // again, the name would now be "node" or "uinput".
    unsetenv("KELMO_SCENARIO");
    EXPECT_STREQ(vkbd_backend_name(), "sim");
}

TEST_F(VkbdChoice, BadArgumentsRefusedBeforeTheBackend)
{
    // The simulated backend logs what reaches it, so an empty capture file at the end proves that
    // the refusals happened before the backend was called.
    vkbd_set_backend(&vkbd_sim_ops);
    kt::TempDir dir;
    env_var cap("KELMO_SIM_VKBD", dir.file("kbd.log").c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    const int32_t rec[66] = {0x1e};
    // The first row has a good length and a bad handle; the others have a good handle and a bad
    // length. A length must be above 0, a multiple of 4 and at most VKBD_RECORD_MAX: 3 and 6 fail
    // on the remainder, and VKBD_RECORD_MAX + 4 is one integer too many.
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
    for (const auto &c : cases) {
        // Several rows expect EINVAL in a row, so a value left over from the row before would hide
        // a refusal that did not set errno.
        errno = 0;
        EXPECT_EQ(vkbd_write(c.handle, rec, c.len), -1) << c.len;
        EXPECT_EQ(errno, c.err) << c.len;
    }
    // Name, read and close go through the same kind of checks as write: a buffer of size 0 gives
    // EINVAL, a negative handle EBADF.
    char name[16];
    EXPECT_EQ(vkbd_name(h, name, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vkbd_read(-1, name, sizeof name), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vkbd_close(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vkbd_close(h), 0);
    EXPECT_TRUE(kt::file_lines(dir.file("kbd.log")).empty()) << "nothing refused may reach the keyboard";
}

// --- simulated keyboards: the capture ---------------------------------------

class VkbdSim : public ::testing::Test {
protected:
    void SetUp() override { vkbd_set_backend(&vkbd_sim_ops); }
    void TearDown() override { vkbd_set_backend(nullptr); }
    // googletest builds a new fixture object for each test, so each test has its own directory and
    // starts without a capture file. As a member it outlives TearDown, which runs before the
    // fixture is destroyed.
    kt::TempDir dir;
};

TEST_F(VkbdSim, OneLinePerRecord)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0) << strerror(errno);
    // Taken while the keyboard is open, because a closed one no longer has a number, and the
    // capture lines can be told apart only by it.
    const int n = vkbd_sim_number(h);
    ASSERT_GE(n, 0);

    // The capture format: lower-case hex with at least two digits, one space between codes and one
    // line for each write. So 0 becomes "0x00", and -1 becomes "0xffffffff" since the 32 bits are
    // printed as unsigned.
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
    for (const auto &c : cases)
        ASSERT_EQ(vkbd_write(h, c.codes.data(), c.codes.size() * 4), static_cast<ssize_t>(c.codes.size() * 4))
            << c.line;
    EXPECT_EQ(vkbd_close(h), 0);

    // The expected records are built from the same table in the same order, so this checks the
    // order of the lines as well as their text.
    std::vector<std::string> want;
    for (const auto &c : cases)
        want.push_back(c.line);
    EXPECT_EQ(kt::vkbd_records(path, n), want);
    // The whole line, keyboard number included.
    EXPECT_EQ(kt::file_lines(path)[0], "vkbd " + std::to_string(n) + " 0x1e");
}

TEST_F(VkbdSim, KeyboardsNumberedInOpenOrderAndAppended)
{
    // The line already in the file must survive: opening a keyboard appends to the capture and
    // does not truncate it, which lets several keyboards share one file.
    const std::string path = dir.write("kbd.log", "vkbd 99 0x01\n");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    int a = vkbd_open(), b = vkbd_open();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int na = vkbd_sim_number(a), nb = vkbd_sim_number(b);
    // Only the step from one open to the next is checked. The number of the first keyboard is not
    // assumed, so the test does not depend on what was opened earlier in the process.
    EXPECT_EQ(nb, na + 1);
    char name[32];
    ASSERT_EQ(vkbd_name(b, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "vkbdctl" + std::to_string(nb));
    // Five bytes hold four characters and the terminator, so "vkbdctl" and its number are cut to
    // "vkbd". Cutting counts as success: the call still returns 0.
    ASSERT_EQ(vkbd_name(b, name, 5), 0);
    EXPECT_STREQ(name, "vkbd") << "a name is cut to the buffer";

    // The writes alternate between the two keyboards. The file must show them in the order of the
    // writes, not grouped by keyboard, after the line that was there before.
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

// Without a capture path the write still reports its full length, 4 bytes for one code, so a
// caller sees no difference between a logged and an unlogged keyboard.
TEST_F(VkbdSim, WithoutCaptureFileRecordsStillWork)
{
    env_var cap("KELMO_SIM_VKBD", nullptr);
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    EXPECT_EQ(put(h, {0x1E}), 4);
    EXPECT_EQ(vkbd_close(h), 0);
}

// The capture file is opened by vkbd_open itself, so a bad path shows up at once, with the errno
// of the failed open, and not at the first write.
TEST_F(VkbdSim, CaptureFileThatCannotBeOpenedFailsTheOpen)
{
    env_var cap("KELMO_SIM_VKBD", dir.file("no/such/dir/kbd.log").c_str());
    errno = 0;
    EXPECT_EQ(vkbd_open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VkbdSim, UnknownOrClosedHandleIsRefused)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    // A valid descriptor that is no keyboard. A plain write to /dev/null would succeed, so the -1
    // below shows that the handle is looked up among the open keyboards and not just passed to the
    // system.
    int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    char name[16];
    errno = 0;
    EXPECT_EQ(put(other, {0x1E}), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vkbd_name(other, name, sizeof name), -1);
    EXPECT_EQ(read_status(other).err, EBADF);
    // The refused close must leave the foreign descriptor open; the test still owns it and closes
    // it on the next line.
    EXPECT_EQ(vkbd_close(other), -1);
    close(other);

    // Second half: a handle that was a keyboard and has been closed is refused in the same way as
    // one that never was.
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(vkbd_close(h), 0);
    errno = 0;
    EXPECT_EQ(put(h, {0x1E}), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(kt::file_lines(path).empty());
}

// /dev/full can be opened but fails writes with ENOSPC. That separates this case from a capture
// file that cannot be opened: here the open works and the error belongs to vkbd_write.
TEST_F(VkbdSim, WriteFailureIsReported)
{
    env_var cap("KELMO_SIM_VKBD", "/dev/full");
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    errno = 0;
    EXPECT_EQ(put(h, {0x1E}), -1);
    EXPECT_EQ(errno, ENOSPC);
    vkbd_close(h);
}

// Four keyboards, each with its own thread, append 400 records to one file. A line torn or mixed
// by another thread would show up as a wrong record, a wrong count for a keyboard, or a wrong
// total of lines.
TEST_F(VkbdSim, LinesStayWholeUnderConcurrentWrites)
{
    const std::string path = dir.file("kbd.log");
    env_var cap("KELMO_SIM_VKBD", path.c_str());
    constexpr int THREADS = 4, PER_THREAD = 400;
    std::vector<int> handles;
    for (int t = 0; t < THREADS; t++)
        handles.push_back(vkbd_open());
    std::vector<std::thread> threads;
    // The handle is copied into the closure when the thread is made, so the thread does not read
    // t, which the loop goes on changing, or the vector.
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([h = handles[t]] {
            for (int i = 0; i < PER_THREAD; i++) {
                // The counter and its negative make each record distinct and vary the line length:
                // i = 0 gives "0xe0 0x00 0x00", i = 1 gives "0xe0 0x01 0xffffffff". An assertion
                // that fails here ends only this thread's function; the size check after the join
                // then catches the missing records.
                const int32_t rec[3] = {0xE0, i, -i};
                ASSERT_EQ(vkbd_write(h, rec, sizeof rec), 12);
            }
        });
    // The file is read back only after the writers have finished, so the counts below are final.
    for (auto &th : threads)
        th.join();
    for (int h : handles) {
        // Filtering by keyboard number gives back each thread's own sequence. Order is promised
        // within one keyboard; how the threads interleave is left open.
        std::vector<std::string> got = kt::vkbd_records(path, vkbd_sim_number(h));
        // This has to be an ASSERT, since the loop below indexes got up to PER_THREAD.
        ASSERT_EQ(got.size(), static_cast<size_t>(PER_THREAD));
        for (int i = 0; i < PER_THREAD; i++) {
            char want[64];
            snprintf(want, sizeof want, "0xe0 0x%02x 0x%02x", static_cast<unsigned>(i), static_cast<unsigned>(-i));
            EXPECT_EQ(got[i], want);
        }
        vkbd_close(h);
    }
    // A fragment that no longer names its keyboard would slip through the filter above, so the raw
    // line count is checked too: 4 * 400 = 1600.
    EXPECT_EQ(kt::file_lines(path).size(), static_cast<size_t>(THREADS * PER_THREAD));
}

// --- simulated keyboards: the status source ---------------------------------

class VkbdSimLeds : public VkbdSim {
protected:
    void SetUp() override
    {
        // The base SetUp comes first because it puts the simulated backend in force. Without it
        // the opens of this fixture would go to whatever backend the environment chooses.
        VkbdSim::SetUp();
        fifo = std::make_unique<kt::led_fifo>(dir.file("leds"));
    }
    // Opens a keyboard with the given status source, which has to be named before the open. The
    // contents can come later: a source that does not exist still opens, and only the read fails.
    // Two keyboards may be given the same source.
    int open_with(const std::string &source)
    {
        env_var leds("KELMO_SIM_VKBD_LEDS", source.c_str());
        return vkbd_open();
    }
    // Held by pointer because it can be made only once dir exists and SetUp runs. As a member of
    // the derived class it is destroyed before dir, the directory it lies in.
    std::unique_ptr<kt::led_fifo> fifo;
};

TEST_F(VkbdSimLeds, LinesGoToTheKeyboardTheyName)
{
    int a = open_with(fifo->path()), b = open_with(fifo->path());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string A = std::to_string(vkbd_sim_number(a)), B = std::to_string(vkbd_sim_number(b));
    // The line for b is sent first but read last: the reads of a have to pass over it and keep it
    // for b instead of dropping it.
    fifo->send(B + " 4");
    fifo->send(A + " 0x01   # caps lock");
    fifo->send("# a comment line");
    fifo->send("");
    fifo->send(A + " 3");
    fifo->send("nonsense here");  // skipped, as are the malformed lines below
    fifo->send(A + " 1 33");
    fifo->send(A + " x");
    fifo->send(A + " 1 2 3");
    fifo->send(A + " 0xffffffff");

    // Three reads of a must give exactly its three good lines in order: 0x01 is Caps Lock, 3 is
    // Caps and Num Lock (1 + 2), and 0xffffffff comes last. A malformed line taken as a record
    // would shift this sequence.
    status s = read_status(a);
    EXPECT_EQ(s.len, 8);
    EXPECT_EQ(s.leds, VKBD_LED_CAPS);
    s = read_status(a);
    EXPECT_EQ(s.leds, VKBD_LED_CAPS | VKBD_LED_NUM);
    s = read_status(a);
    // The mask 0xffffffff reads as -1 in an int32_t. The length of 8 tells it apart from a failed
    // read, whose -1 is in len.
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
    // A source line is the keyboard number, the mask and, if wanted, the record length. The length
    // the reader gets is the smaller of the record length and its buffer: "2 8" read into 6 bytes
    // gives 6.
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
    // The lines are queued up front and then read one at a time, so the row after "2 8" also shows
    // that the 2 bytes cut off are dropped: the next read gives 0 for its own line and not the
    // leftover 2.
    for (const auto &c : cases)
        fifo->send(N + " " + c.line);
    for (const auto &c : cases) {
        unsigned char buf[VKBD_STATUS_MAX];
        std::memset(buf, 0xAA, sizeof buf);
        ASSERT_EQ(vkbd_read(h, buf, c.size), c.len) << c.line;
        for (ssize_t i = 0; i < c.len; i++) {
            // Mask 2 in a host-order integer at offset 4 puts the value 2 in byte 4 on a
            // little-endian machine; the other bytes of the record must be 0.
            const unsigned char want = c.has_mask && i == 4 ? 2 : 0;
            EXPECT_EQ(buf[i], want) << c.line << " byte " << i;
        }
        // The guard keeps the sentinel check inside buf: a record as long as the buffer has no
        // byte after it to look at.
        if (c.len < static_cast<ssize_t>(sizeof buf)) {
            EXPECT_EQ(buf[c.len], 0xAA) << c.line << ": nothing past the record";
        }
    }
    vkbd_close(h);
}

// The words eintr and fail in place of a mask make one read fail with EINTR or EIO. The
// interruption reaches the caller and is not retried inside vkbd_read, so the caller has to read
// again, and the mask sent next, here 1, is still there for it.
TEST_F(VkbdSimLeds, InterruptedAndFailingReads)
{
    int h = open_with(fifo->path());
    ASSERT_GE(h, 0);
    const std::string N = std::to_string(vkbd_sim_number(h));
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
    std::atomic<bool> done{false};
    // Shared with the reader thread without a lock. Only the atomic flag is looked at while the
    // thread runs; got itself is read after the join, which makes the thread's writes visible.
    status got = {};
    std::thread reader([&] {
        got = read_status(h);
        done = true;
    });
    // A line for another keyboard does not end the wait.
    fifo->send(std::to_string(vkbd_sim_number(h) + 1000) + " 7");
    // Time for the read to handle the foreign line. A read that wrongly returned on it would have
    // set the flag by now.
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
    // Both kinds of waiting are covered: on a source that sends no line, and with an empty source
    // name, where no status can ever come. In either case closing the keyboard is what ends the
    // read.
    for (bool with_source : {true, false}) {
        int h = with_source ? open_with(fifo->path()) : open_with("");
        ASSERT_GE(h, 0);
        status got = {};
        std::thread reader([&] { got = read_status(h); });
        // Gives the reader time to block. Should the thread start late, its read meets a closed
        // handle and gives EBADF too, so a slow machine does not change the result.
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
    int h = open_with(path);
    ASSERT_GE(h, 0);
    const std::string N = std::to_string(vkbd_sim_number(h));
    dir.write("leds.txt", N + " 1\n" + N + " 2\n" + N + " 4");  // the last line without newline counts
    EXPECT_EQ(read_status(h).leds, 1);
    EXPECT_EQ(read_status(h).leds, 2);
    EXPECT_EQ(read_status(h).leds, 4);
    // Past the last line a regular file gives ENODATA instead of waiting. A FIFO differs here: its
    // reader waits for the next line, as the tests above show.
    status end = read_status(h);
    EXPECT_EQ(end.len, -1);
    EXPECT_EQ(end.err, ENODATA);
    EXPECT_EQ(read_status(h).err, ENODATA) << "an ended source stays ended";
    vkbd_close(h);
}

TEST_F(VkbdSimLeds, MissingSourceFailsTheRead)
{
    // The open must succeed although the source is missing; ENOENT is reported by the read that
    // tries to use it.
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
        // The path of the node is process-wide like the backend, so both are put back; otherwise a
        // later test would open a file in a directory that is gone.
        vkbd_node_set_path(nullptr);
        vkbd_set_backend(nullptr);
    }
    kt::TempDir dir;
};

TEST_F(VkbdNode, MissingNodeFailsWithEnoent)
{
    vkbd_node_set_path(dir.file("vkbdctl").c_str());
    errno = 0;
    EXPECT_EQ(vkbd_open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VkbdNode, RecordsGoToTheNodeAsHostOrderIntegers)
{
    // An empty regular file takes the place of the device node. It keeps the bytes written to it,
    // so the test can compare them after the close.
    const std::string path = dir.write("vkbdctl", "");
    vkbd_node_set_path(path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0) << strerror(errno);
    // The handle is the node's own descriptor. It has to be open for both directions, since codes
    // are written to it and status is read from it, and close-on-exec so that child processes do
    // not inherit it.
    EXPECT_EQ(fcntl(h, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(put(h, {0x1E}), 4);
    EXPECT_EQ(put(h, {0xE0, 0x9D}), 8);
    EXPECT_EQ(vkbd_close(h), 0);

    // The two records follow each other with nothing between them: 4 + 8 = 12 bytes, the three
    // integers in the byte order of the host.
    const std::string got = kt::read_file(path);
    const int32_t want[3] = {0x1E, 0xE0, 0x9D};
    ASSERT_EQ(got.size(), sizeof want);
    EXPECT_EQ(std::memcmp(got.data(), want, sizeof want), 0);
}

TEST_F(VkbdNode, StatusIsReadAsTheNodeGivesIt)
{
    // A 20-byte record with a byte set beyond the mask: the node backend must hand over the whole
    // record, not only the 8 bytes that the mask needs.
    std::string rec(20, '\0');
    rec[4] = 0x05;  // the mask at offset 4; the rest is the node's own
    rec[16] = 0x7F;
    const std::string path = dir.write("vkbdctl", rec);
    vkbd_node_set_path(path.c_str());
    int h = vkbd_open();
    ASSERT_GE(h, 0);
    unsigned char buf[VKBD_STATUS_MAX];
    ASSERT_EQ(vkbd_read(h, buf, sizeof buf), 20);
    EXPECT_EQ(std::memcmp(buf, rec.data(), rec.size()), 0);
    // The plain file is used up after one record, and its end comes through as 0, with no error
    // and no waiting.
    EXPECT_EQ(vkbd_read(h, buf, sizeof buf), 0);
    vkbd_close(h);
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
    // 1:3 is the device number of /dev/null. The kernel's name is looked for only where sysfs
    // shows the device, as it may not be mounted in a container.
    if (access("/sys/dev/char/1:3", F_OK) == 0) {
        EXPECT_STREQ(name, "null");
    }
    vkbd_close(h);

    vkbd_node_set_path(dir.write("vkbdctl", "").c_str());
    h = vkbd_open();
    ASSERT_GE(h, 0);
    ASSERT_EQ(vkbd_name(h, name, sizeof name), 0);
    // A regular file has no device number of its own, so its major and minor numbers are both 0.
    EXPECT_STREQ(name, "#C:0:0");
    // The descriptor itself gone: the name cannot be looked up.
    ASSERT_EQ(close(h), 0);
    errno = 0;
    EXPECT_EQ(vkbd_name(h, name, sizeof name), -1);
    EXPECT_EQ(errno, EBADF);
}

// --- set-1 codes to evdev keys ----------------------------------------------

namespace {

// One key event without its SYN: value 1 is a press, 0 a release and 2 a repeat, as in evdev.
struct key_ev {
    uint16_t code;
    int32_t value;
    bool operator==(const key_ev &o) const { return code == o.code && value == o.value; }
};

// googletest finds this operator when a comparison fails and prints the events as {code,value};
// without it the report would show raw bytes.
std::ostream &operator<<(std::ostream &os, const key_ev &e)
{
    return os << "{" << e.code << "," << e.value << "}";
}

// Feeds the codes one by one and collects the events in order; a code gives between 0 and 2. The
// state belongs to the caller, so a held key or a pending 0xE0 carries over to the next call. That
// lets a test press in one call and release in another.
std::vector<key_ev> xlate(vkbd_xlate *st, const std::vector<int32_t> &codes)
{
    std::vector<key_ev> out;
    for (int32_t c : codes) {
        vkbd_key_event ev[2];
        const int n = vkbd_xlate_code(st, c, ev);
        EXPECT_LE(n, 2);
        for (int i = 0; i < n; i++)
            out.push_back({ev[i].code, ev[i].value});
    }
    return out;
}

const uint16_t MACRO_54 = KEY_MACRO1;      // the first spare code
const uint16_t MACRO_71 = KEY_MACRO1 + 12;  // 0x54 0x55 0x5A 0x5B 0x5D 0x5E 0x5F 0x60 0x61 0x62 0x63 0x6F, then 0x71
const uint16_t MACRO_7F = KEY_MACRO1 + 18;  // the last of the 19

struct xlate_case {
    const char *name;
    std::vector<int32_t> codes;
    std::vector<key_ev> events;
};

// A break is the make with bit 7 set: 0x1E and 0x9E. That makes 0xF1 ambiguous, being both Hanja
// and the break of 0x71. The held state decides: after 0x71 the first 0xF1 releases it, and the
// second finds nothing held and taps Hanja. Prefixes last for one code, even a useless one: in
// 0xE0, 0x100, 0x48 the out-of-range 0x100 uses up the prefix, so 0x48 is keypad 8 and not Up.
const xlate_case xlate_cases[] = {
    {"press and release of A", {0x1E, 0x9E}, {{KEY_A, 1}, {KEY_A, 0}}},
    {"extended key", {0xE0, 0x1D, 0xE0, 0x9D}, {{KEY_RIGHTCTRL, 1}, {KEY_RIGHTCTRL, 0}}},
    {"plain and extended Control are two keys", {0x1D, 0xE0, 0x1D, 0x9D}, {{KEY_LEFTCTRL, 1}, {KEY_RIGHTCTRL, 1}, {KEY_LEFTCTRL, 0}}},
    {"make without break is a repeat", {0x1E, 0x1E, 0x1E, 0x9E}, {{KEY_A, 1}, {KEY_A, 2}, {KEY_A, 2}, {KEY_A, 0}}},
    {"release of a key not down", {0x9E, 0xE0, 0xC8}, {}},
    {"release then press again", {0x30, 0xB0, 0x30}, {{KEY_B, 1}, {KEY_B, 0}, {KEY_B, 1}}},
    {"Pause, the daemon's 0x00", {0x00}, {{KEY_PAUSE, 1}, {KEY_PAUSE, 0}}},
    {"Pause as a PC keyboard sends it", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {{KEY_PAUSE, 1}, {KEY_PAUSE, 0}}},
    {"Hangeul and Hanja send no break", {0xF2, 0xF1}, {{KEY_HANGEUL, 1}, {KEY_HANGEUL, 0}, {KEY_HANJA, 1}, {KEY_HANJA, 0}}},
    {"0xF1 releases a held 0x71", {0x71, 0xF1, 0xF1}, {{MACRO_71, 1}, {MACRO_71, 0}, {KEY_HANJA, 1}, {KEY_HANJA, 0}}},
    {"overrun code alone is nothing", {0xFF, 0xFC}, {}},
    {"0xFF releases a held 0x7F", {0x7F, 0xFF}, {{MACRO_7F, 1}, {MACRO_7F, 0}}},
    {"spare code", {0x54, 0xD4}, {{MACRO_54, 1}, {MACRO_54, 0}}},
    {"fake shifts around Print Screen", {0xE0, 0x2A, 0xE0, 0x37, 0xE0, 0xB7, 0xE0, 0xAA}, {{KEY_SYSRQ, 1}, {KEY_SYSRQ, 0}}},
    {"unknown extended code", {0xE0, 0x01, 0xE0, 0x81}, {}},
    {"a prefix applies to the next code only", {0xE0, 0x48, 0x48}, {{KEY_UP, 1}, {KEY_KP8, 1}}},
    {"a code out of range drops the prefix", {0xE0, 0x100, 0x48, -1, 0x1E}, {{KEY_KP8, 1}, {KEY_A, 1}}},
    {"multimedia keys after 0xE0", {0xE0, 0x30, 0xE0, 0xB0, 0xE0, 0x20, 0xE0, 0xA0},
     {{KEY_VOLUMEUP, 1}, {KEY_VOLUMEUP, 0}, {KEY_MUTE, 1}, {KEY_MUTE, 0}}},
    {"E0 71 and its break E0 F1 are Help, not Hanja", {0xE0, 0x71, 0xE0, 0xF1}, {{KEY_HELP, 1}, {KEY_HELP, 0}}},
    {"E0 7B is Find, and E0 7A nothing", {0xE0, 0x7B, 0xE0, 0xFB, 0xE0, 0x7A, 0xE0, 0xFA},
     {{KEY_FIND, 1}, {KEY_FIND, 0}}},
    {"0x76 unbound is F24", {0x76, 0xF6}, {{KEY_F24, 1}, {KEY_F24, 0}}},
};

class VkbdXlate : public ::testing::TestWithParam<xlate_case> {};

}  // namespace

TEST_P(VkbdXlate, Events)
{
    // A zeroed state has no key down, no prefix pending and no code bound to a usage, so the rows
    // do not influence one another.
    vkbd_xlate st = {};
    EXPECT_EQ(xlate(&st, GetParam().codes), GetParam().events);
}

// A case's name, with every character that is no letter or digit as '_'.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C> &i)
{
    // googletest accepts only letters, digits and underscores in a parameter name and wants each
    // name once per suite. Two case names that differ only in punctuation would therefore collide.
    std::string n = i.param.name;
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, VkbdXlate, ::testing::ValuesIn(xlate_cases), case_name<xlate_case>);

TEST(VkbdXlateTables, EveryKeyboardCodeNamesItsOwnKey)
{
    // The keyboard driver's codes, through the layer, give one evdev key per
    // usage; only the usages that share a code share a key.
    const std::set<std::pair<int, int>> sharing = {{0x31, 0x32}, {0x73, 0x94}, {0x4C, 0x9C}, {0x4C, 0xD8}, {0x9C, 0xD8}};
    // Filled in ascending order of usage, so an earlier entry has the lower usage. The pairs in
    // sharing must be written lower first, and the three usages 0x4C, 0x9C and 0xD8 with one key
    // need three pairs.
    std::vector<std::pair<uint16_t, int>> seen;  // key, usage
    int no_key = 0;
    for (int usage = 0; usage < KBD_USAGES; usage++) {
        const int32_t w = kbd_usage_table[usage];
        if (w == KBD_NO_KEY)
            continue;
        // A table word holds the code in its low bits and flags at the top. The casts to unsigned
        // keep the bit tests and masks clear of the sign bit, and 0x3FFFFFFF strips the two top
        // bits so that only the code is left.
        const bool ext = static_cast<uint32_t>(w) & KBD_EXTENDED;
        const bool no_break = static_cast<uint32_t>(w) & KBD_NO_BREAK;
        const int32_t make = static_cast<int32_t>(static_cast<uint32_t>(w) & 0x3FFFFFFF);
        vkbd_xlate st = {};
        std::vector<int32_t> codes = ext ? std::vector<int32_t>{0xE0, make} : std::vector<int32_t>{make};
        std::vector<key_ev> ev = xlate(&st, codes);
        if (usage == 0x01 || usage == 0x02) {  // ErrorRollOver, POSTFail: keyboard error codes
            EXPECT_TRUE(ev.empty()) << "usage " << usage;
            no_key++;
            continue;
        }
        // An ASSERT, because ev[0] is read right after it.
        ASSERT_FALSE(ev.empty()) << "usage 0x" << std::hex << usage << " gives no key";
        EXPECT_EQ(ev[0].value, 1);
        if (no_break) {
            // Released at once, since no break will come.
            ASSERT_EQ(ev.size(), 2u) << usage;
            EXPECT_EQ(ev[1], (key_ev{ev[0].code, 0}));
        } else {
            ASSERT_EQ(ev.size(), 1u) << usage;
            // Bit 7 is set to turn the make into its break, for example 0x1E into 0x9E. Only the
            // last code is replaced below, so an extended key keeps its 0xE0 in front.
            const int32_t brk = static_cast<int32_t>((static_cast<uint32_t>(w) & 0x3FFFFF7F) | 0x80);
            codes.back() = brk;
            // Uses the same state as the press. On a fresh one the key would not be held and its
            // break would give nothing.
            EXPECT_EQ(xlate(&st, codes), (std::vector<key_ev>{{ev[0].code, 0}})) << "break of usage " << usage;
        }
        // Compares with the keys of the lower usages. A key met twice passes only if the pair is
        // listed in sharing, so a new table entry that reuses a code by mistake is reported with
        // both usages.
        for (const auto &[key, other] : seen) {
            if (key == ev[0].code) {
                EXPECT_TRUE(sharing.count({other, usage})) << "usages 0x" << std::hex << other << " and 0x" << usage
                                                           << " both give key " << std::dec << key;
            }
        }
        seen.emplace_back(ev[0].code, usage);
    }
    EXPECT_EQ(no_key, 2);
    // Spot checks of the keys a reader knows.
    auto key_of = [](int usage) {
        const int32_t w = kbd_usage_table[usage];
        const bool ext = static_cast<uint32_t>(w) & KBD_EXTENDED;
        // Goes straight to the key table with the 7-bit make code, past the state. The prefix
        // matters: usages 0x28 and 0x58 both have code 0x1C, which is Enter plain and keypad Enter
        // extended.
        return vkbd_set1_key(static_cast<uint8_t>(w & 0x7F), ext);
    };
    EXPECT_EQ(key_of(0x04), KEY_A);
    EXPECT_EQ(key_of(0x28), KEY_ENTER);
    EXPECT_EQ(key_of(0x46), KEY_SYSRQ);
    EXPECT_EQ(key_of(0x4F), KEY_RIGHT);
    EXPECT_EQ(key_of(0x58), KEY_KPENTER);
    EXPECT_EQ(key_of(0x65), KEY_COMPOSE);
    EXPECT_EQ(key_of(0x68), KEY_F13);
    EXPECT_EQ(key_of(0x72), KEY_F23);
    EXPECT_EQ(key_of(0x73), KEY_F24);
    EXPECT_EQ(key_of(0x74), KEY_OPEN);
    EXPECT_EQ(key_of(0x7E), KEY_FIND);
    EXPECT_EQ(key_of(0x87), KEY_RO);
    EXPECT_EQ(key_of(0x89), KEY_YEN);
    EXPECT_EQ(key_of(0xE3), KEY_LEFTMETA);
    EXPECT_EQ(key_of(0xE7), KEY_RIGHTMETA);
}

namespace {

// Keyboard-page usages with the set-1 codes PC keyboards send for them and
// the evdev keys the kernel's own keyboard driver gives those keys.
struct usage_key {
    uint16_t usage;
    // Complete sequences as they are written, with the 0xE0 in front where there is one.
    std::vector<int32_t> make, brk;
    uint16_t key;
};

const usage_key usage_keys[] = {
    {0x04, {0x1E}, {0x9E}, KEY_A},
    {0x28, {0x1C}, {0x9C}, KEY_ENTER},
    {0x53, {0x45}, {0xC5}, KEY_NUMLOCK},
    {0x54, {0xE0, 0x35}, {0xE0, 0xB5}, KEY_KPSLASH},
    {0x58, {0xE0, 0x1C}, {0xE0, 0x9C}, KEY_KPENTER},
    {0x59, {0x4F}, {0xCF}, KEY_KP1},
    {0x63, {0x53}, {0xD3}, KEY_KPDOT},
    {0x74, {0xE0, 0x70}, {0xE0, 0xF0}, KEY_OPEN},   // Execute
    {0x75, {0xE0, 0x71}, {0xE0, 0xF1}, KEY_HELP},
    {0x76, {0xE0, 0x72}, {0xE0, 0xF2}, KEY_PROPS},  // Menu
    {0x77, {0xE0, 0x73}, {0xE0, 0xF3}, KEY_FRONT},  // Select
    {0x78, {0xE0, 0x74}, {0xE0, 0xF4}, KEY_STOP},
    {0x79, {0xE0, 0x75}, {0xE0, 0xF5}, KEY_AGAIN},
    {0x7A, {0xE0, 0x76}, {0xE0, 0xF6}, KEY_UNDO},
    {0x7B, {0xE0, 0x77}, {0xE0, 0xF7}, KEY_CUT},
    {0x7C, {0xE0, 0x78}, {0xE0, 0xF8}, KEY_COPY},
    {0x7D, {0xE0, 0x79}, {0xE0, 0xF9}, KEY_PASTE},
    {0x7E, {0xE0, 0x7B}, {0xE0, 0xFB}, KEY_FIND},
    {0x9C, {0xE0, 0x53}, {0xE0, 0xD3}, KEY_DELETE},  // Clear
    {0xD8, {0xE0, 0x53}, {0xE0, 0xD3}, KEY_DELETE},  // Keypad Clear
    {0xB6, {0xE0, 0x6E}, {0xE0, 0xEE}, KEY_KPLEFTPAREN},
    {0xB7, {0xE0, 0x6F}, {0xE0, 0xEF}, KEY_KPRIGHTPAREN},
    {0x7F, {0xE0, 0x20}, {0xE0, 0xA0}, KEY_MUTE},
    {0x80, {0xE0, 0x30}, {0xE0, 0xB0}, KEY_VOLUMEUP},
    {0x81, {0xE0, 0x2E}, {0xE0, 0xAE}, KEY_VOLUMEDOWN},
    {0xE3, {0xE0, 0x5B}, {0xE0, 0xDB}, KEY_LEFTMETA},
};

// The records the keyboard driver writes for a code word: {code} or
// {0xE0, code}.
std::vector<int32_t> records_of(int32_t word, bool make)
{
    const uint32_t w = static_cast<uint32_t>(word);
    // Bit 7 is cleared for the mask and then set for a break. An extended word with code 0x35 thus
    // gives {0xE0, 0x35} for the make and {0xE0, 0xB5} for the break.
    const int32_t code = static_cast<int32_t>(make ? (w & 0x3FFFFFFF) : ((w & 0x3FFFFF7F) | 0x80));
    if (w & KBD_EXTENDED)
        return {0xE0, code};
    return {code};
}

}  // namespace

TEST(VkbdXlateTables, KeyboardUsagesBecomeTheKernelsKeys)
{
    // Each row is checked in two halves: the driver's word must turn into the listed codes, and
    // the listed codes must turn into the listed key. Together they cover the way from usage to
    // key, and a failure tells which half is off.
    for (const usage_key &c : usage_keys) {
        const int32_t w = kbd_default_tr(nullptr, c.usage);
        EXPECT_EQ(records_of(w, true), c.make) << "usage 0x" << std::hex << c.usage;
        EXPECT_EQ(records_of(w, false), c.brk) << "usage 0x" << std::hex << c.usage;
        vkbd_xlate st = {};
        EXPECT_EQ(xlate(&st, c.make), (std::vector<key_ev>{{c.key, 1}})) << "usage 0x" << std::hex << c.usage;
        EXPECT_EQ(xlate(&st, c.brk), (std::vector<key_ev>{{c.key, 0}})) << "usage 0x" << std::hex << c.usage;
    }
}

TEST(VkbdXlateTables, SharedKeyboardCodesBecomeTheKernelsKeysOnceBound)
{
    // The codes that two usages share, bound to the usage as the keyboard
    // driver binds them: the key the kernel gives each usage.
    const usage_key shared[] = {
        {0x31, {0x2B}, {0xAB}, KEY_BACKSLASH},
        {0x32, {0x2B}, {0xAB}, KEY_BACKSLASH},
        {0x73, {0x76}, {0xF6}, KEY_F24},
        {0x94, {0x76}, {0xF6}, KEY_ZENKAKUHANKAKU},  // Lang5
    };
    for (const usage_key &c : shared) {
        const int32_t w = kbd_default_tr(nullptr, c.usage);
        EXPECT_EQ(records_of(w, true), c.make) << "usage 0x" << std::hex << c.usage;
        // A full usage has its page in the upper 16 bits: the Keyboard page is 7, so usage 0x94 is
        // 0x70094.
        EXPECT_EQ(vkbd_usage_key(0x70000u | c.usage), c.key) << "usage 0x" << std::hex << c.usage;
        vkbd_xlate st = {};
        // The binding goes on the make code, and before the press. The same binding then serves
        // the break, whose code is the make with bit 7 set.
        vkbd_xlate_set_usage(&st, static_cast<uint8_t>(c.make[0]), 0x70000u | c.usage);
        EXPECT_EQ(xlate(&st, c.make), (std::vector<key_ev>{{c.key, 1}})) << "usage 0x" << std::hex << c.usage;
        EXPECT_EQ(xlate(&st, c.brk), (std::vector<key_ev>{{c.key, 0}})) << "usage 0x" << std::hex << c.usage;
    }
    // F24 and Lang5 held together and released one by one, each code bound
    // right before it goes.
    vkbd_xlate st = {};
    std::vector<key_ev> got;
    for (const auto &[usage, code] : std::vector<std::pair<uint32_t, int32_t>>{
             {0x70073, 0x76}, {0x70094, 0x76}, {0x70073, 0xF6}, {0x70094, 0xF6}}) {
        // Traced: 0x76 bound to F24 presses F24; bound to Lang5 the same code must be a press of a
        // second key and not a repeat of the first. Bound to F24 again, 0xF6 releases F24 while
        // Lang5 stays down until the last step. What is held therefore has to be remembered by key
        // and not only by code.
        vkbd_xlate_set_usage(&st, 0x76, usage);
        for (const key_ev &e : xlate(&st, {code}))
            got.push_back(e);
    }
    EXPECT_EQ(got, (std::vector<key_ev>{{KEY_F24, 1}, {KEY_ZENKAKUHANKAKU, 1}, {KEY_F24, 0}, {KEY_ZENKAKUHANKAKU, 0}}));
    // The other Keyboard-page usages have codes of their own.
    EXPECT_EQ(vkbd_usage_key(0x70004), 0);
    EXPECT_EQ(vkbd_usage_key(0x70033), 0);
}

TEST(VkbdXlateTables, SpareCodesOfTheConsumerDriverAreDistinctKeys)
{
    // Collecting the codes in a set removes the repeated one, so the expected size is one less
    // than the array length.
    std::set<int> codes(cc_free_keys, cc_free_keys + CC_FREE_KEYS);
    EXPECT_EQ(codes.size(), static_cast<size_t>(CC_FREE_KEYS - 1)) << "0x76 stands twice";
    std::set<uint16_t> keys;
    for (int c : codes) {
        // A new state for each code, so that no code is taken as a repeat or as the break of an
        // earlier one.
        vkbd_xlate st = {};
        std::vector<key_ev> ev = xlate(&st, {c});
        ASSERT_FALSE(ev.empty()) << "code 0x" << std::hex << c;
        keys.insert(ev[0].code);
    }
    EXPECT_EQ(keys.size(), codes.size());
}

TEST(VkbdXlateTables, DeviceOffersEveryKeyItCanSend)
{
    int n;
    const uint16_t *keys = vkbd_xlate_keys(&n);
    // uinput drops events for keys that were not declared when the device was made. A key missing
    // from this list would therefore vanish without an error, and the tests of the list guard
    // against that.
    const std::set<uint16_t> offered(keys, keys + n);
    EXPECT_EQ(offered.size(), static_cast<size_t>(n)) << "no key twice";
    // Goes through both halves of the key table, the plain codes and those after 0xE0, from 0 to
    // 0x7F. Codes without a key give 0 and are passed over.
    for (int ext = 0; ext < 2; ext++)
        for (int c = 0; c < 0x80; c++) {
            const uint16_t k = vkbd_set1_key(static_cast<uint8_t>(c), ext);
            if (k) {
                EXPECT_TRUE(offered.count(k)) << (ext ? "E0 " : "") << c;
            }
        }
    // These keys do not come out of the loop above: Hangeul and Hanja belong to 0xF2 and 0xF1,
    // beyond the make codes, and the third is reached only through a binding.
    EXPECT_TRUE(offered.count(KEY_HANGEUL));
    EXPECT_TRUE(offered.count(KEY_HANJA));
    EXPECT_TRUE(offered.count(KEY_ZENKAKUHANKAKU)) << "Lang5, bound to 0x76";
    for (uint16_t k : {KEY_OPEN, KEY_HELP, KEY_PROPS, KEY_FRONT, KEY_STOP, KEY_AGAIN, KEY_UNDO, KEY_CUT, KEY_COPY,
                       KEY_PASTE, KEY_FIND})
        EXPECT_TRUE(offered.count(k)) << k;
    EXPECT_EQ(vkbd_set1_key(0x80, false), 0) << "a break code is no make code";
}

// --- system keys of the consumer-control driver --------------------------------

namespace {

// The extended codes the consumer-control driver types for the system keys
// of the Generic Desktop page, and the keys the kernel's HID input gives
// those usages.
struct system_key {
    // Only a label for failure messages; the lookup goes by the code.
    const char *usage;
    // The make code without its 0xE0 prefix and with bit 7 clear; the test adds both.
    int32_t make;
    uint16_t key;
};

const system_key system_keys[] = {
    {"System Power Down", 0x5E, KEY_POWER},
    {"System Sleep", 0x5F, KEY_SLEEP},
    {"System Wake Up", 0x63, KEY_WAKEUP},
    {"System Context Menu", 0x54, KEY_CONTEXT_MENU},
    {"System Main Menu", 0x55, KEY_MENU},
    {"System App Menu", 0x56, KEY_PROG1},
    {"System Menu Help", 0x57, KEY_HELP},
    {"System Menu Exit", 0x58, KEY_EXIT},
    {"System Menu Select", 0x59, KEY_SELECT},
    {"System Menu Right", 0x4D, KEY_RIGHT},
    {"System Menu Left", 0x4B, KEY_LEFT},
    {"System Menu Up", 0x48, KEY_UP},
    {"System Menu Down", 0x50, KEY_DOWN},
    {"System Cold Restart", 0x5A, KEY_POWER2},
    {"System Warm Restart", 0x62, KEY_RESTART},
    {"System Microphone Mute", 0x64, KEY_MICMUTE},
    {"System Display Toggle Int/Ext", 0x4C, KEY_SWITCHVIDEOMODE},
};

}  // namespace

TEST(VkbdXlateTables, SystemKeysBecomeTheKernelsKeys)
{
    for (const system_key &c : system_keys) {
        vkbd_xlate st = {};
        // Press and release share one state, so the release finds the key held: System Sleep is
        // 0xE0 0x5F and then 0xE0 0xDF.
        EXPECT_EQ(xlate(&st, {0xE0, c.make}), (std::vector<key_ev>{{c.key, 1}})) << c.usage;
        EXPECT_EQ(xlate(&st, {0xE0, c.make | 0x80}), (std::vector<key_ev>{{c.key, 0}})) << c.usage;
        // Without the prefix the code is another key, or none.
        vkbd_xlate plain = {};
        // A second state keeps the held extended key out of the comparison. For example plain 0x4D
        // must not give KEY_RIGHT, which belongs to the extended code.
        const std::vector<key_ev> other = xlate(&plain, {c.make});
        EXPECT_TRUE(other.empty() || other[0].code != c.key) << c.usage;
    }
}

TEST(VkbdXlateTables, DeviceOffersEverySystemKey)
{
    int n;
    const uint16_t *keys = vkbd_xlate_keys(&n);
    const std::set<uint16_t> offered(keys, keys + n);
    for (const system_key &c : system_keys)
        EXPECT_TRUE(offered.count(c.key)) << c.usage;
}

// --- consumer usages to evdev keys ---------------------------------------------

TEST(VkbdUsageKeys, ConsumerPageAsTheKernelsHidInputMapsIt)
{
    // The whole Consumer page up to 0x3FF (and beyond it, nothing): the
    // kernel's HID input mapping.
    const std::map<int, int> want = {
        {0x030, KEY_POWER}, {0x031, KEY_RESTART}, {0x032, KEY_SLEEP}, {0x034, KEY_SLEEP},
        {0x035, KEY_KBDILLUMTOGGLE}, {0x036, BTN_MISC}, {0x040, KEY_MENU}, {0x041, KEY_SELECT}, {0x042, KEY_UP}, {0x043, KEY_DOWN},
        {0x044, KEY_LEFT}, {0x045, KEY_RIGHT}, {0x046, KEY_ESC}, {0x047, KEY_KPPLUS}, {0x048, KEY_KPMINUS},
        {0x060, KEY_INFO}, {0x061, KEY_SUBTITLE}, {0x063, KEY_VCR}, {0x065, KEY_CAMERA}, {0x069, KEY_RED},
        {0x06A, KEY_GREEN}, {0x06B, KEY_BLUE}, {0x06C, KEY_YELLOW}, {0x06D, KEY_ASPECT_RATIO},
        {0x06F, KEY_BRIGHTNESSUP}, {0x070, KEY_BRIGHTNESSDOWN}, {0x072, KEY_BRIGHTNESS_TOGGLE},
        {0x073, KEY_BRIGHTNESS_MIN}, {0x074, KEY_BRIGHTNESS_MAX}, {0x075, KEY_BRIGHTNESS_AUTO},
        {0x079, KEY_KBDILLUMUP}, {0x07A, KEY_KBDILLUMDOWN}, {0x07C, KEY_KBDILLUMTOGGLE},
        {0x082, KEY_VIDEO_NEXT}, {0x083, KEY_LAST}, {0x084, KEY_ENTER}, {0x088, KEY_PC}, {0x089, KEY_TV},
        {0x08A, KEY_WWW}, {0x08B, KEY_DVD}, {0x08C, KEY_PHONE}, {0x08D, KEY_PROGRAM}, {0x08E, KEY_VIDEOPHONE},
        {0x08F, KEY_GAMES}, {0x090, KEY_MEMO}, {0x091, KEY_CD}, {0x092, KEY_VCR}, {0x093, KEY_TUNER},
        {0x094, KEY_EXIT}, {0x095, KEY_HELP}, {0x096, KEY_TAPE}, {0x097, KEY_TV2}, {0x098, KEY_SAT},
        {0x09A, KEY_PVR}, {0x09C, KEY_CHANNELUP}, {0x09D, KEY_CHANNELDOWN}, {0x0A0, KEY_VCR2},
        {0x0B0, KEY_PLAY}, {0x0B1, KEY_PAUSE}, {0x0B2, KEY_RECORD}, {0x0B3, KEY_FASTFORWARD},
        {0x0B4, KEY_REWIND}, {0x0B5, KEY_NEXTSONG}, {0x0B6, KEY_PREVIOUSSONG}, {0x0B7, KEY_STOPCD},
        {0x0B8, KEY_EJECTCD}, {0x0B9, KEY_SHUFFLE}, {0x0BC, KEY_MEDIA_REPEAT}, {0x0BF, KEY_SLOW},
        {0x0CD, KEY_PLAYPAUSE}, {0x0CF, KEY_VOICECOMMAND}, {0x0D8, KEY_DICTATE}, {0x0D9, KEY_EMOJI_PICKER},
        {0x0E2, KEY_MUTE}, {0x0E5, KEY_BASSBOOST}, {0x0E9, KEY_VOLUMEUP}, {0x0EA, KEY_VOLUMEDOWN},
        {0x0F5, KEY_SLOW}, {0x181, KEY_BUTTONCONFIG}, {0x182, KEY_BOOKMARKS}, {0x183, KEY_CONFIG},
        {0x184, KEY_WORDPROCESSOR}, {0x185, KEY_EDITOR}, {0x186, KEY_SPREADSHEET}, {0x187, KEY_GRAPHICSEDITOR},
        {0x188, KEY_PRESENTATION}, {0x189, KEY_DATABASE}, {0x18A, KEY_MAIL}, {0x18B, KEY_NEWS},
        {0x18C, KEY_VOICEMAIL}, {0x18D, KEY_ADDRESSBOOK}, {0x18E, KEY_CALENDAR}, {0x18F, KEY_TASKMANAGER},
        {0x190, KEY_JOURNAL}, {0x191, KEY_FINANCE}, {0x192, KEY_CALC}, {0x193, KEY_PLAYER}, {0x194, KEY_FILE},
        {0x196, KEY_WWW}, {0x199, KEY_CHAT}, {0x19C, KEY_LOGOFF}, {0x19E, KEY_COFFEE},
        {0x19F, KEY_CONTROLPANEL}, {0x1A2, KEY_APPSELECT}, {0x1A3, KEY_NEXT}, {0x1A4, KEY_PREVIOUS},
        {0x1A6, KEY_HELP}, {0x1A7, KEY_DOCUMENTS}, {0x1AB, KEY_SPELLCHECK}, {0x1AE, KEY_KEYBOARD},
        {0x1B1, KEY_SCREENSAVER}, {0x1B4, KEY_FILE}, {0x1B6, KEY_IMAGES}, {0x1B7, KEY_AUDIO},
        {0x1B8, KEY_VIDEO}, {0x1BC, KEY_MESSENGER}, {0x1BD, KEY_INFO}, {0x1CB, KEY_ASSISTANT}, {0x201, KEY_NEW},
        {0x202, KEY_OPEN}, {0x203, KEY_CLOSE}, {0x204, KEY_EXIT}, {0x207, KEY_SAVE}, {0x208, KEY_PRINT},
        {0x209, KEY_PROPS}, {0x21A, KEY_UNDO}, {0x21B, KEY_COPY}, {0x21C, KEY_CUT}, {0x21D, KEY_PASTE},
        {0x21F, KEY_FIND}, {0x221, KEY_SEARCH}, {0x222, KEY_GOTO}, {0x223, KEY_HOMEPAGE}, {0x224, KEY_BACK},
        {0x225, KEY_FORWARD}, {0x226, KEY_STOP}, {0x227, KEY_REFRESH}, {0x22A, KEY_BOOKMARKS},
        {0x22D, KEY_ZOOMIN}, {0x22E, KEY_ZOOMOUT}, {0x22F, KEY_ZOOMRESET}, {0x232, KEY_FULL_SCREEN},
        {0x233, KEY_SCROLLUP}, {0x234, KEY_SCROLLDOWN}, {0x23D, KEY_EDIT}, {0x25F, KEY_CANCEL},
        {0x269, KEY_INSERT}, {0x26A, KEY_DELETE}, {0x279, KEY_REDO}, {0x289, KEY_REPLY},
        {0x28B, KEY_FORWARDMAIL}, {0x28C, KEY_SEND}, {0x29D, KEY_KBD_LAYOUT_NEXT}, {0x29F, KEY_SCALE},
        {0x2A2, KEY_ALL_APPLICATIONS},
    };
    // Walks through 1024 ids, not just those in the map: an id missing from the map must give 0.
    // Adding a mapping to the layer therefore fails here until the map has it too.
    for (int id = 0; id < 0x400; id++) {
        auto it = want.find(id);
        EXPECT_EQ(vkbd_usage_key(0xC0000u | id), it == want.end() ? 0 : it->second) << "Consumer 0x" << std::hex << id;
    }
    EXPECT_EQ(vkbd_usage_key(0xC0000u | 0xE0), 0) << "Volume is stepped, no key";
    EXPECT_EQ(vkbd_usage_key(0xC0000u | 0xFFFF), 0);
    EXPECT_EQ(vkbd_usage_key(0x700E9), 0) << "another page";
    EXPECT_EQ(vkbd_usage_key(0x100E9), 0) << "another page";
}

namespace {

struct bound_case {
    const char *name;
    // Applied in order before the first code is typed; a later entry for the same code replaces
    // the earlier one.
    std::vector<std::pair<int, uint32_t>> usages;  // code, usage
    std::vector<int32_t> codes;
    std::vector<key_ev> events;
};

// A code bound to a usage without a key is silent but still counts as held. With 0x71 silent, the
// first 0xF1 is its release and gives nothing, and only the second is a tap of Hanja. Bindings
// touch plain codes only: with 0x30 bound to Mute, 0xE0 0x30 is still Volume Up. Binding usage 0
// takes a binding back.
const bound_case bound_cases[] = {
    {"configured 0x30 is Volume Up, not b", {{0x30, 0xC00E9}}, {0x30, 0x30, 0xB0},
     {{KEY_VOLUMEUP, 1}, {KEY_VOLUMEUP, 2}, {KEY_VOLUMEUP, 0}}},
    {"learned spare code is its usage's key", {{0x54, 0xC00CD}}, {0x54, 0xD4}, {{KEY_PLAYPAUSE, 1}, {KEY_PLAYPAUSE, 0}}},
    {"other codes keep their own keys", {{0x54, 0xC00CD}}, {0x1E, 0x9E, 0x5A, 0xDA},
     {{KEY_A, 1}, {KEY_A, 0}, {KEY_MACRO1 + 2, 1}, {KEY_MACRO1 + 2, 0}}},
    {"a usage without a key gives nothing at all", {{0x54, 0xC0001}}, {0x54, 0x54, 0x54, 0xD4, 0x1E, 0x9E},
     {{KEY_A, 1}, {KEY_A, 0}}},
    {"a Keyboard-page usage of a code of its own gives nothing", {{0x1E, 0x70004}}, {0x1E, 0x9E}, {}},
    {"0xF1 releases a silent 0x71 and taps Hanja after", {{0x71, 0xC0001}}, {0x71, 0xF1, 0xF1},
     {{KEY_HANJA, 1}, {KEY_HANJA, 0}}},
    {"0xF1 releases a silent 0x71, not its bound key", {{0x71, 0xC0001}, {0xF1, 0xC018A}}, {0x71, 0xF1, 0xF1},
     {{KEY_MAIL, 1}, {KEY_MAIL, 0}}},
    {"0xF2 bound to a usage without a key gives nothing", {{0xF2, 0xC0001}}, {0xF2, 0xF2}, {}},
    {"a silent code is heard again once rebound", {{0x54, 0xC0001}, {0x54, 0xC00CD}}, {0x54, 0xD4},
     {{KEY_PLAYPAUSE, 1}, {KEY_PLAYPAUSE, 0}}},
    {"usage 0 gives the code back", {{0x30, 0xC00E9}, {0x30, 0}}, {0x30, 0xB0}, {{KEY_B, 1}, {KEY_B, 0}}},
    {"extended codes are not the plain ones", {{0x30, 0xC00E2}}, {0xE0, 0x30, 0xE0, 0xB0},
     {{KEY_VOLUMEUP, 1}, {KEY_VOLUMEUP, 0}}},
    {"0xF2 bound is a press and a release of its key", {{0xF2, 0xC018A}}, {0xF2, 0xF2},
     {{KEY_MAIL, 1}, {KEY_MAIL, 0}, {KEY_MAIL, 1}, {KEY_MAIL, 0}}},
    {"0xF2 still releases a held 0x72 first", {{0x72, 0xC0192}, {0xF2, 0xC018A}}, {0x72, 0xF2, 0xF2},
     {{KEY_CALC, 1}, {KEY_CALC, 0}, {KEY_MAIL, 1}, {KEY_MAIL, 0}}},
};

class VkbdXlateBound : public ::testing::TestWithParam<bound_case> {};

}  // namespace

TEST_P(VkbdXlateBound, Events)
{
    vkbd_xlate st = {};
    // The bindings go in through the translation state itself, without a keyboard, so these cases
    // need no device and run on every machine.
    for (const auto &[code, usage] : GetParam().usages)
        vkbd_xlate_set_usage(&st, static_cast<uint8_t>(code), usage);
    EXPECT_EQ(xlate(&st, GetParam().codes), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Cases, VkbdXlateBound, ::testing::ValuesIn(bound_cases), case_name<bound_case>);

TEST(VkbdXlateTables, DeviceOffersEveryConsumerKey)
{
    int n;
    const uint16_t *keys = vkbd_xlate_keys(&n);
    const std::set<uint16_t> offered(keys, keys + n);
    // Asks the layer itself which ids have a key, so a mapping added there is checked here without
    // a list to keep up to date.
    for (int id = 0; id < 0x400; id++)
        if (const uint16_t k = vkbd_usage_key(0xC0000u | id)) {
            EXPECT_TRUE(offered.count(k)) << "Consumer 0x" << std::hex << id;
        }
}

TEST(VkbdSetUsage, CodesOutOfRangeAndPrefixesAreRefused)
{
    vkbd_set_backend(&vkbd_sim_ops);
    kt::env_var cap("KELMO_SIM_VKBD", nullptr);
    const int h = vkbd_open();
    ASSERT_GE(h, 0);
    // 0xE0 and 0xE1 only introduce other codes, 0x100 and -1 are no bytes, and 0 is the Pause
    // code; none of them can carry a usage.
    for (int code : {0, 0xE0, 0xE1, 0x100, -1}) {
        errno = 0;
        EXPECT_EQ(vkbd_set_usage(h, code, 0xC00E9), -1) << code;
        EXPECT_EQ(errno, EINVAL) << code;
    }
    errno = 0;
    EXPECT_EQ(vkbd_set_usage(-1, 0x54, 0xC00E9), -1);
    EXPECT_EQ(errno, EBADF);
    // The simulated keyboards type codes as they are: nothing to change.
    EXPECT_EQ(vkbd_set_usage(h, 0x54, 0xC00E9), 0);
    EXPECT_EQ(vkbd_set_usage(h, 0xF2, 0xC00E9), 0);
    vkbd_close(h);
    // This test has no fixture, so it has to put the backend back itself.
    vkbd_set_backend(nullptr);
}

// --- uinput keyboard ----------------------------------------------------------
//
// Needs /dev/uinput (root, module uinput); skipped elsewhere.

namespace {

using kt::ev;
using kt::has_bit;
using kt::read_frames;

}  // namespace

// Tests against a real kernel device: codes go in through the handle h, and the resulting events
// come out of the event node evfd. A skip in SetUp keeps the test body from running but not
// TearDown, which is why both members start at -1 and are checked before they are closed.
class VkbdUinput : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = kt::uinput_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        vkbd_set_backend(&vkbd_uinput_ops);
    }
    void TearDown() override
    {
        // The event node is closed before the keyboard behind it. The backend is reset last,
        // because vkbd_close still has to go to the uinput backend that made the handle.
        if (evfd >= 0)
            close(evfd);
        if (h >= 0)
            vkbd_close(h);
        vkbd_set_backend(nullptr);
    }
    // An assertion that fails here returns only from this helper, not from the test. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; otherwise they would go on with h or
    // evfd at -1.
    void create(const input_identity *id = nullptr)
    {
        h = vkbd_open(id);
        ASSERT_GE(h, 0) << strerror(errno);
        open_node();
    }
    // The event node of keyboard h as evfd, once the kernel has made it.
    void open_node()
    {
        char name[64];
        ASSERT_EQ(vkbd_name(h, name, sizeof name), 0);
        node = name;
        // The prefix "/dev/input/event" is 16 characters long. A fallback name would fail here,
        // before the wait below spends its time on it.
        ASSERT_EQ(node.compare(0, 16, "/dev/input/event"), 0) << "no event node: " << node;
        // The node appears some time after the device is made, and its permissions may follow
        // later still, so readability is polled: 200 tries of 10 ms, at most about 2 seconds.
        for (int tries = 0; tries < 200 && access(node.c_str(), R_OK) != 0; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Open for writing too, since set_led sends LED events through it. Non-blocking, so that a
        // check for the absence of events cannot hang.
        evfd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(evfd, 0) << node << ": " << strerror(errno);
    }
    // rdesc parsed for interface rec and its one collection attached to its
    // driver (repeat tasks parked): the driver's keyboard as h, its event
    // node as evfd.
    void attach(const std::vector<uint8_t> &rdesc, hid_interface *rec, hid_parser **hp)
    {
        *hp = kt::parse(rdesc);
        ASSERT_NE(*hp, nullptr);
        hid_parser_set_private(*hp, rec);
        hid_parser_attach_drivers(*hp);
        ASSERT_EQ((*hp)->hp_attached, 1);
        kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private((*hp)->hp_appcols));
        // Waits until the driver's repeat task is parked, so that from here on the events on the
        // node come from the reports the test feeds in.
        kt::wait_parked(kd);
        h = kd->fd;  // closed by TearDown
        open_node();
    }
    // Sends an LED event the way a console or desktop does, through the event node. The SYN_REPORT
    // in the same write closes the frame, and the zeroed timestamps are left to the kernel.
    void set_led(int led, int value)
    {
        input_event ie[2];
        std::memset(ie, 0, sizeof ie);
        ie[0].type = EV_LED;
        ie[0].code = static_cast<uint16_t>(led);
        ie[0].value = value;
        ie[1].type = EV_SYN;
        ie[1].code = SYN_REPORT;
        ASSERT_EQ(write(evfd, ie, sizeof ie), static_cast<ssize_t>(sizeof ie));
    }
    int h = -1;
    int evfd = -1;
    std::string node;
};

TEST_F(VkbdUinput, KeyboardCarriesTheDeviceIdentity)
{
    const input_identity id = {INPUT_BUS_USB, 0x0627, 0x0001, 0x0000, "QEMU USB Keyboard", "usb-1-1/input0"};
    ASSERT_NO_FATAL_FAILURE(create(&id));
    // Bus, vendor, product and version in hex, then the name and, after the bar, the physical
    // path: bus 0003 is USB. The values have to come back from the kernel exactly as given to
    // vkbd_open.
    EXPECT_EQ(kt::identity_of(evfd), "0003:0627:0001:0000 QEMU USB Keyboard|usb-1-1/input0");
}

TEST_F(VkbdUinput, DeviceIsAKeyboardWithLedsAndNoRepeat)
{
    ASSERT_NO_FATAL_FAILURE(create());
    char name[64] = {};
    // One byte less than the zeroed buffer, so a terminator remains even if the name fills the
    // rest.
    ASSERT_GE(ioctl(evfd, EVIOCGNAME(sizeof name - 1), name), 0);
    EXPECT_STREQ(name, "kelmo keyboard");
    // Rounds up to whole bytes: bits 0 to EV_MAX are EV_MAX + 1 bits, and adding 7 more before the
    // division by 8 gives EV_MAX + 8.
    unsigned char evbits[(EV_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(0, sizeof evbits), evbits), 0);
    EXPECT_TRUE(has_bit(evbits, EV_KEY));
    EXPECT_TRUE(has_bit(evbits, EV_LED));
    EXPECT_FALSE(has_bit(evbits, EV_REP)) << "the daemon repeats keys itself";
    unsigned char leds[(LED_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_LED, sizeof leds), leds), 0);
    for (int l : {LED_NUML, LED_CAPSL, LED_SCROLLL})
        EXPECT_TRUE(has_bit(leds, l)) << l;
    unsigned char keys[(KEY_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof keys), keys), 0);
    for (int k : {KEY_A, KEY_RIGHTCTRL, KEY_PAUSE, KEY_F24, KEY_HANGEUL, KEY_MACRO1, KEY_ZENKAKUHANKAKU, KEY_OPEN,
                  KEY_FIND})
        EXPECT_TRUE(has_bit(keys, k)) << k;
    // Nobody can switch a repeat on later.
    unsigned int rep[2] = {250, 33};
    // The kernel refuses repeat settings for a device without EV_REP, so the failing ioctl
    // confirms that nobody can add a second repeat to the daemon's own.
    EXPECT_LT(ioctl(evfd, EVIOCSREP, rep), 0);
}

TEST_F(VkbdUinput, CodesBecomeKeyEvents)
{
    ASSERT_NO_FATAL_FAILURE(create());
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    put(h, {0x1E});
    put(h, {0x9E});
    // Prefix and code travel in one record and give a single key event, so they count as one frame
    // below.
    put(h, {0xE0, 0x1D});
    put(h, {0xE0, 0x9D});
    put(h, {0x30});
    put(h, {0x30});  // the daemon's repeat
    put(h, {0xB0});
    put(h, {0x00});  // Pause: no break will come
    const std::vector<ev> want = {
        {EV_KEY, KEY_A, 1},         syn, {EV_KEY, KEY_A, 0},         syn,
        {EV_KEY, KEY_RIGHTCTRL, 1}, syn, {EV_KEY, KEY_RIGHTCTRL, 0}, syn,
        {EV_KEY, KEY_B, 1},         syn, {EV_KEY, KEY_B, 2},         syn, {EV_KEY, KEY_B, 0}, syn,
        {EV_KEY, KEY_PAUSE, 1},     syn, {EV_KEY, KEY_PAUSE, 0},     syn,
    };
    // Eight writes but nine frames: the 0x00 of Pause gives a press and a release, each closed by
    // its own SYN_REPORT so that a reader sees two separate states.
    EXPECT_EQ(read_frames(evfd, 9), want);
}

TEST_F(VkbdUinput, VolumeKeysOfAKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(create());
    unsigned char keys[(KEY_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof keys), keys), 0);
    for (int k : {KEY_MUTE, KEY_VOLUMEUP, KEY_VOLUMEDOWN})
        EXPECT_TRUE(has_bit(keys, k)) << k;
    // Mute, Volume Up and Volume Down as the keyboard driver sends usages
    // 0x7F, 0x80 and 0x81.
    put(h, {0xE0, 0x20});
    put(h, {0xE0, 0xA0});
    put(h, {0xE0, 0x30});
    put(h, {0xE0, 0xB0});
    put(h, {0xE0, 0x2E});
    put(h, {0xE0, 0xAE});
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    const std::vector<ev> want = {
        {EV_KEY, KEY_MUTE, 1},       syn, {EV_KEY, KEY_MUTE, 0},       syn,
        {EV_KEY, KEY_VOLUMEUP, 1},   syn, {EV_KEY, KEY_VOLUMEUP, 0},   syn,
        {EV_KEY, KEY_VOLUMEDOWN, 1}, syn, {EV_KEY, KEY_VOLUMEDOWN, 0}, syn,
    };
    EXPECT_EQ(read_frames(evfd, 6), want);
}

TEST_F(VkbdUinput, ConsumerCodesBecomeTheirUsagesKeys)
{
    ASSERT_NO_FATAL_FAILURE(create());
    unsigned char keys[(KEY_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof keys), keys), 0);
    // Looked up before a usage is bound: the key set of a uinput device is fixed when it is made,
    // so it must already hold the keys that later bindings can ask for.
    for (int k : {KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE, KEY_PLAYPAUSE, KEY_NEXTSONG, KEY_WWW, KEY_MAIL, KEY_CALC,
                  KEY_HOMEPAGE, KEY_BACK, KEY_FORWARD, KEY_SEARCH})
        EXPECT_TRUE(has_bit(keys, k)) << k;
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    // The binding is told before the code is written, as the translation happens at the write.
    // From then on 0x30 is Volume Up on this keyboard, while the unbound 0x1E keeps its own key.
    ASSERT_EQ(vkbd_set_usage(h, 0x30, 0xC00E9), 0);  // Volume Increment
    ASSERT_EQ(vkbd_set_usage(h, 0x54, 0xC00CD), 0);  // Play/Pause
    put(h, {0x30});
    put(h, {0xB0});
    put(h, {0x54});
    put(h, {0xD4});
    put(h, {0x1E});  // not told: its own key
    put(h, {0x9E});
    const std::vector<ev> want = {
        {EV_KEY, KEY_VOLUMEUP, 1},  syn, {EV_KEY, KEY_VOLUMEUP, 0},  syn,
        {EV_KEY, KEY_PLAYPAUSE, 1}, syn, {EV_KEY, KEY_PLAYPAUSE, 0}, syn,
        {EV_KEY, KEY_A, 1},         syn, {EV_KEY, KEY_A, 0},         syn,
    };
    EXPECT_EQ(read_frames(evfd, 6), want);
    errno = 0;
    EXPECT_EQ(vkbd_set_usage(h, 0xE0, 0xC00E9), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VkbdUinput, SharedAndSilentCodes)
{
    ASSERT_NO_FATAL_FAILURE(create());
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    ASSERT_EQ(vkbd_set_usage(h, 0x76, 0x70094), 0);  // Lang5
    put(h, {0x76});
    put(h, {0xF6});
    ASSERT_EQ(vkbd_set_usage(h, 0x76, 0x70073), 0);  // F24
    put(h, {0x76});
    put(h, {0xF6});
    // These three writes sit between F24 and Cut, so an event from the silent code would also
    // break the expected sequence and not only the check for leftovers at the end.
    ASSERT_EQ(vkbd_set_usage(h, 0x54, 0xC0001), 0);  // no key: nothing at all
    put(h, {0x54});
    put(h, {0x54});
    put(h, {0xD4});
    put(h, {0xE0, 0x77});  // the keyboard driver's Cut
    put(h, {0xE0, 0xF7});
    put(h, {0xE0, 0x7B});
    put(h, {0xE0, 0xFB});
    const std::vector<ev> want = {
        {EV_KEY, KEY_ZENKAKUHANKAKU, 1}, syn, {EV_KEY, KEY_ZENKAKUHANKAKU, 0}, syn,
        {EV_KEY, KEY_F24, 1},            syn, {EV_KEY, KEY_F24, 0},            syn,
        {EV_KEY, KEY_CUT, 1},            syn, {EV_KEY, KEY_CUT, 0},            syn,
        {EV_KEY, KEY_FIND, 1},           syn, {EV_KEY, KEY_FIND, 0},           syn,
    };
    EXPECT_EQ(read_frames(evfd, 8), want);
    EXPECT_TRUE(read_frames(evfd, 1, 100).empty()) << "the silent code sent nothing";
}

TEST_F(VkbdUinput, ConsumerControlVolumeUpIsKeyVolumeUp)
{
    // The consumer-control driver on a uinput keyboard, with the key map of
    // the old sample configuration: Volume Increment = 0x30, which is the
    // letter b of a PC keyboard.
    config_init();
    // With these settings the driver attaches to consumer collections, and usage 0xE9 types code
    // 0x30. The expected key can come out only if the driver also tells the keyboard which usage
    // the code stands for.
    option_config.cc_attach = 1;
    default_config.cc_keymap_set = 1;
    default_config.cc_keymap[0xE9] = 0x30;
    // Has to come before the attach, which starts the repeat task; a repeat would put extra events
    // between press and release.
    kt::park_repeat_tasks();
    auto hi = kt::make_interface("ugen0.9", 0, 0x1209, 0x0001);
    hid_parser *hp = nullptr;
    ASSERT_NO_FATAL_FAILURE(attach(kt::consumer_rid3, hi.get(), &hp));  // report 3: one 16-bit key

    // Report ID 3 and then the 16-bit usage, low byte first: 0xE9 0x00 is 0x00E9. The report with
    // usage 0 means that no key is down and so releases the one before.
    const std::vector<uint8_t> up = {0x03, 0xE9, 0x00}, none = {0x03, 0x00, 0x00};
    hid_parser_recv_data(hp, up.data(), static_cast<int>(up.size()));
    hid_parser_recv_data(hp, none.data(), static_cast<int>(none.size()));
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    EXPECT_EQ(read_frames(evfd, 2), (std::vector<ev>{{EV_KEY, KEY_VOLUMEUP, 1}, syn, {EV_KEY, KEY_VOLUMEUP, 0}, syn}));

    hid_parser_free(hp);  // the parked repeat task keeps its engine
    kt::release_repeat_tasks();
    // The options and the default configuration are global to the process, so they are cleared for
    // the tests that follow.
    option_config.cc_attach = 0;
    std::memset(&default_config, 0, sizeof default_config);
    config_init();
}

TEST_F(VkbdUinput, SystemControlKeysAreTheKernelsKeys)
{
    // The consumer-control driver on a uinput keyboard serving a System
    // Control collection: one 8-bit array over Generic Desktop usages 0 to
    // 255.
    config_init();
    option_config.cc_attach = 1;
    kt::park_repeat_tasks();
    auto hi = kt::make_interface("ugen0.10", 0, 0x1209, 0x0002);
    hid_parser *hp = nullptr;
    ASSERT_NO_FATAL_FAILURE(attach(kt::system_control_array, hi.get(), &hp));
    unsigned char keys[(KEY_MAX + 8) / 8] = {};
    ASSERT_GE(ioctl(evfd, EVIOCGBIT(EV_KEY, sizeof keys), keys), 0);
    for (int k : {KEY_POWER, KEY_CONTEXT_MENU, KEY_MENU, KEY_PROG1, KEY_HELP, KEY_EXIT, KEY_SELECT, KEY_RIGHT,
                  KEY_LEFT, KEY_UP, KEY_DOWN, KEY_POWER2, KEY_RESTART, KEY_MICMUTE, KEY_SWITCHVIDEOMODE})
        EXPECT_TRUE(has_bit(keys, k)) << k;

    // Each usage pressed and released; System Control itself (0x80) and
    // D-pad Up (0x90) give nothing.
    const std::vector<uint8_t> usages = {0x81, 0x80, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
                                         0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0xA9, 0xB5};
    for (uint8_t u : usages) {
        // The descriptor has no report ID, so a report is the single array byte. Each press is
        // followed by a report of 0, which releases it before the next usage comes.
        const std::vector<uint8_t> press = {u}, none = {0x00};
        hid_parser_recv_data(hp, press.data(), static_cast<int>(press.size()));
        hid_parser_recv_data(hp, none.data(), static_cast<int>(none.size()));
    }
    const std::vector<uint16_t> want_keys = {KEY_POWER, KEY_CONTEXT_MENU, KEY_MENU,    KEY_PROG1,   KEY_HELP,
                                             KEY_EXIT,  KEY_SELECT,       KEY_RIGHT,   KEY_LEFT,    KEY_UP,
                                             KEY_DOWN,  KEY_POWER2,       KEY_RESTART, KEY_MICMUTE, KEY_SWITCHVIDEOMODE};
    const ev syn = {EV_SYN, SYN_REPORT, 0};
    std::vector<ev> want;
    // 17 usages go in and 15 give a key. Each key makes a press frame and a release frame of two
    // events, so want holds 60 events, or 30 frames, which is where the division by 2 below comes
    // from.
    for (uint16_t k : want_keys) {
        want.push_back({EV_KEY, k, 1});
        want.push_back(syn);
        want.push_back({EV_KEY, k, 0});
        want.push_back(syn);
    }
    EXPECT_EQ(read_frames(evfd, static_cast<int>(want.size() / 2)), want);
    EXPECT_TRUE(read_frames(evfd, 1, 300).empty()) << "nothing for 0x80 and 0x90";

    hid_parser_free(hp);  // the parked repeat task keeps its engine
    kt::release_repeat_tasks();
    option_config.cc_attach = 0;
    config_init();
}

TEST_F(VkbdUinput, HeldKeyIsNotRepeatedByTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(create());
    put(h, {0x1E});
    const std::vector<ev> press = {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}};
    ASSERT_EQ(read_frames(evfd, 1), press);
    // Any kernel repeat would start within its delay (250 ms by default).
    EXPECT_TRUE(read_frames(evfd, 1, 700).empty());
    put(h, {0x9E});
}

TEST_F(VkbdUinput, LedWrittenToTheEventNodeBecomesAStatusRecord)
{
    ASSERT_NO_FATAL_FAILURE(create());
    // The steps build on one another, and each record carries the state of the three LEDs, not
    // just the one that changed: the masks run 1, 3, 7 and, with Caps Lock off again, 6.
    struct {
        int led, value;
        int32_t mask;
    } steps[] = {
        {LED_CAPSL, 1, VKBD_LED_CAPS},
        {LED_NUML, 1, VKBD_LED_CAPS | VKBD_LED_NUM},
        {LED_SCROLLL, 1, VKBD_LED_CAPS | VKBD_LED_NUM | VKBD_LED_SCROLL},
        {LED_CAPSL, 0, VKBD_LED_NUM | VKBD_LED_SCROLL},
    };
    for (const auto &s : steps) {
        set_led(s.led, s.value);
        // Reads right after each change. A change must give one record: an additional one would be
        // read in the next step and show an outdated mask.
        status got = read_status(h);
        EXPECT_EQ(got.len, 8);
        EXPECT_EQ(got.leds, s.mask) << "LED " << s.led << " = " << s.value;
    }
}

TEST_F(VkbdUinput, CloseEndsAWaitingRead)
{
    ASSERT_NO_FATAL_FAILURE(create());
    status got = {};
    std::thread reader([&] { got = read_status(h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closed here ahead of the keyboard, and both members are set back to -1, so that TearDown
    // does not close numbers that may belong to something else by then.
    close(evfd);
    evfd = -1;
    ASSERT_EQ(vkbd_close(h), 0);
    h = -1;
    // The join returns only if the close really woke the read; a reader left waiting would hang
    // the test here.
    reader.join();
    EXPECT_EQ(got.len, -1);
    EXPECT_EQ(got.err, EBADF);
}
