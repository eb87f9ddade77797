// Keyboard driver: match and attach, the records written to the virtual
// keyboard for reports and key states, the repeat clock driven step by step,
// the LED task fed through the simulated keyboard's status source, and the
// real repeat task next to reports and LED changes.
//
// Records are read back from the simulated keyboards' capture file, one line
// per record: "0x1e" for {0x1E}, "0xe0 0x1d" for {0xE0, 0x1D}.
#include <linux/input.h>
#include <pthread.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/config.h"
#include "daemon_runner.h"
#include "driver_testutil.h"
#include "drivers/hid_interface.h"
#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "platform/vkbd.h"
#include "platform/vkbd_backend.h"
#include "hid/trace.h"
#include "paths.h"
#include "vkbd_testutil.h"

using ::testing::HasSubstr;
using strings = std::vector<std::string>;

namespace {

// --- fixtures ---------------------------------------------------------------

// A keyboard whose key array reaches every usage of the default table.
// No report ID: byte 0 modifiers, byte 1 reserved, bytes 2-7 keys.
const std::vector<uint8_t> full_keyboard = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers, byte 0
    0x95, 0x01,        //   Report Count (1)
    0x75, 0x08,        //   Report Size (8)
    0x81, 0x01,        //   Input (Constant): reserved, byte 1
    0x95, 0x06,        //   Report Count (6)
    0x75, 0x08,        //   Report Size (8)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xE7, 0x00,  //   Logical Maximum (0xE7)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xE7,        //   Usage Maximum (0xE7)
    0x81, 0x00,        //   Input (Data, Array): six keys, bytes 2-7
    0xC0,              // End Collection
};

// Report 1: modifiers and two keys; report 2: modifiers alone, as some
// keyboards send them on a report of their own.
const std::vector<uint8_t> split_keyboard = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers
    0x95, 0x02,        //   Report Count (2)
    0x75, 0x08,        //   Report Size (8)
    0x26, 0xE7, 0x00,  //   Logical Maximum (0xE7)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xE7,        //   Usage Maximum (0xE7)
    0x81, 0x00,        //   Input (Data, Array): two keys
    0x85, 0x02,        //   Report ID (2)
    0x25, 0x01,        //   Logical Maximum (1)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers, no key array
    0xC0,              // End Collection
};

// A key array of 300 one-byte slots, more than the engine's 256.
const std::vector<uint8_t> wide_keyboard = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xE7, 0x00,  //   Logical Maximum (0xE7)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xE7,        //   Usage Maximum (0xE7)
    0x75, 0x08,        //   Report Size (8)
    0x96, 0x2C, 0x01,  //   Report Count (300)
    0x81, 0x00,        //   Input (Data, Array): keys, bytes 0-299
    0xC0,              // End Collection
};

// Three output reports: ID 1 with the five LEDs and padding, ID 2 with a
// vendor byte only, ID 3 with LEDs declared Constant. Input report 1 holds
// the modifiers.
const std::vector<uint8_t> three_outputs = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers
    0x05, 0x08,        //   Usage Page (LEDs)
    0x19, 0x01,        //   Usage Minimum (Num Lock)
    0x29, 0x05,        //   Usage Maximum (Kana)
    0x95, 0x05,        //   Report Count (5)
    0x91, 0x02,        //   Output (Data, Variable, Absolute): LEDs, bits 0-4 of report 1
    0x95, 0x03,        //   Report Count (3)
    0x91, 0x01,        //   Output (Constant): padding
    0x85, 0x02,        //   Report ID (2)
    0x06, 0x00, 0xFF,  //   Usage Page (Vendor 0xFF00)
    0x09, 0x01,        //   Usage (1)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute): a vendor byte, report 2
    0x85, 0x03,        //   Report ID (3)
    0x05, 0x08,        //   Usage Page (LEDs)
    0x19, 0x01,        //   Usage Minimum (Num Lock)
    0x29, 0x03,        //   Usage Maximum (Scroll Lock)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x03,        //   Report Count (3)
    0x91, 0x03,        //   Output (Constant, Variable): LEDs nobody may set, report 3
    0x95, 0x05,        //   Report Count (5)
    0x91, 0x01,        //   Output (Constant): padding
    0xC0,              // End Collection
};

// The boot keyboard with everything under report ID 1.
std::vector<uint8_t> boot_keyboard_rid1()
{
    std::vector<uint8_t> d = kt::boot_keyboard;
    d.insert(d.begin() + 6, {0x85, 0x01});  // after Collection (Application): Report ID (1)
    return d;
}

// Output reports (the LEDs) go to kt::record_write.
using kt::written_report;
using kt::written_reports;

// --- a virtual keyboard whose operations a test decides ---------------------

struct fake_keyboard {
    int open_errno = 0;
    int name_errno = 0;
    int name_calls = 0;
    std::vector<std::vector<uint8_t>> writes;
};
std::mutex fake_lock;
fake_keyboard fake;  // guarded by fake_lock
constexpr int FAKE_HANDLE = 77;

int fake_open(const vkbd_collection *, const input_identity *)
{
    std::lock_guard<std::mutex> g(fake_lock);
    if (fake.open_errno) {
        errno = fake.open_errno;
        return -1;
    }
    return FAKE_HANDLE;
}

ssize_t fake_write(int, const int32_t *codes, int n)
{
    std::lock_guard<std::mutex> g(fake_lock);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(codes);
    fake.writes.emplace_back(b, b + n * 4);
    return n * 4;
}

ssize_t fake_read(int, void *, size_t)
{
    errno = EIO;  // no status ever: the LED task ends at once
    return -1;
}

int fake_name(int, char *buf, size_t size)
{
    std::lock_guard<std::mutex> g(fake_lock);
    fake.name_calls++;
    if (fake.name_errno) {
        errno = fake.name_errno;
        return -1;
    }
    snprintf(buf, size, "fake0");
    return 0;
}

int fake_close(int)
{
    return 0;
}

const vkbd_ops fake_ops = {"fake", fake_open, fake_write, fake_read, fake_name, fake_close, nullptr, false};

// Ends kd's LED task through the status source and waits for it (at most
// ten seconds, so that a task that does not end fails instead of hanging).
bool join_led_task(kbd_dev *kd)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 10;
    if (pthread_timedjoin_np(kd->status_task, nullptr, &ts) != 0)
        return false;
    kd->status_task = pthread_t();
    return true;
}

// --- the test bench ---------------------------------------------------------

class KbdDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::hid_reset_hooks();
        config_init();
        option_config.kbd_attach = 1;
        vkbd_set_backend(&vkbd_sim_ops);
        capture = dir.file("kbd.log");
        setenv("KELMO_SIM_VKBD", capture.c_str(), 1);
        unsetenv("KELMO_SIM_VKBD_LEDS");
        kt::park_repeat_tasks();
        kt::clear_written_reports();
        {
            std::lock_guard<std::mutex> g(fake_lock);
            fake = fake_keyboard();
        }
        hi = kt::make_interface("ugen0.2", 0, 0x05ac, 0x0221);
        threads_before = kt::thread_count();
    }
    void TearDown() override
    {
        // Every keyboard detached (its repeat and LED tasks joined) before
        // the backend the test chose is put back.
        kt::detach_all(parsers);
        kt::expect_threads_ended(threads_before);
        for (hid_parser *hp : parsers)
            hid_parser_free(hp);
        option_config.kbd_attach = 0;
        default_config.kbd_attach = 0;
        config_init();
        unsetenv("KELMO_SIM_VKBD");
        unsetenv("KELMO_SIM_VKBD_LEDS");
        vkbd_set_backend(nullptr);
        kt::park_repeat_tasks();
        kt::hid_reset_hooks();
    }

    hid_parser *parse_only(const std::vector<uint8_t> &d)
    {
        hid_parser *hp = kt::parse(d);
        if (hp) {
            parsers.push_back(hp);
            hid_parser_set_private(hp, hi.get());
            hid_parser_set_write_callback(hp, kt::record_write);
        }
        return hp;
    }
    // Parses d, runs the real dispatch and returns the first collection's
    // engine once its repeat task is parked (null if nothing attached).
    kbd_dev *attach(const std::vector<uint8_t> &d, hid_parser **hpp = nullptr)
    {
        hid_parser *hp = parse_only(d);
        if (!hp)
            return nullptr;
        if (hpp)
            *hpp = hp;
        hid_parser_attach_drivers(hp);
        return engine(kt::nth_appcol(hp, 0));
    }
    // The engine of a collection after its attach, parked.
    kbd_dev *engine(hid_appcol *ha)
    {
        kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(ha));
        if (!kd || !ha->ha_driver)
            return nullptr;
        devs.push_back(kd);
        if (parked)
            kt::wait_parked(kd);
        return kd;
    }
    hid_appcol *collection(kbd_dev *kd)
    {
        for (hid_parser *hp : parsers)
            for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
                if (ha->ha_private == kd)
                    return ha;
        return nullptr;
    }
    static void send(hid_parser *hp, const std::vector<uint8_t> &report)
    {
        hid_parser_recv_data(hp, report.data(), static_cast<int>(report.size()));
    }
    void input(kbd_dev *kd, uint8_t mod, const std::vector<uint16_t> &keys)
    {
        kbd_input(collection(kd), mod, keys.data(), static_cast<int>(keys.size()));
    }
    strings records(const kbd_dev *kd) const { return kt::vkbd_records(capture, vkbd_sim_number(kd->fd)); }
    // Records of kd written since the last call (tests that read them this
    // way write to one keyboard).
    strings fresh(const kbd_dev *kd)
    {
        // Read on from where the last call stopped: the file only grows.
        std::ifstream in(capture);
        in.seekg(static_cast<std::streamoff>(seen));
        const std::string head = "vkbd " + std::to_string(vkbd_sim_number(kd->fd)) + " ";
        strings out;
        std::string l;
        while (std::getline(in, l)) {
            if (in.eof())
                break;  // a line still being written
            seen += l.size() + 1;
            if (l.compare(0, head.size(), head) == 0)
                out.push_back(l.substr(head.size()));
        }
        return out;
    }
    // Ticks n times; each record that appears, with the clock (less start)
    // at which it did.
    std::vector<std::pair<int, std::string>> run(kbd_dev *kd, int n, int start = 0)
    {
        std::vector<std::pair<int, std::string>> out;
        fresh(kd);
        for (int i = 0; i < n; i++) {
            const int clock = kt::ticks(kd, 1);
            for (const std::string &r : fresh(kd))
                out.emplace_back(static_cast<int>(static_cast<uint32_t>(clock) - static_cast<uint32_t>(start)), r);
        }
        return out;
    }

    kt::TempDir dir;
    std::string capture;
    std::unique_ptr<hid_interface> hi;
    std::vector<hid_parser *> parsers;
    std::vector<kbd_dev *> devs;
    int threads_before = -1;
    size_t seen = 0;
    bool parked = true;
};

using timeline = std::vector<std::pair<int, std::string>>;

// --- match --------------------------------------------------------------------

struct match_case {
    const char *name;
    int32_t option;   // option_config.kbd_attach (-k)
    int32_t deflt;    // default section
    int32_t section;  // the device's own section; 0 = no section
    uint16_t page, usage;
    int want;
    bool buttons = false;  // a Button-page field instead of the key array
};

class KbdMatch : public KbdDriver, public ::testing::WithParamInterface<match_case> {};

TEST_P(KbdMatch, Priority)
{
    const match_case &c = GetParam();
    option_config.kbd_attach = c.option;
    default_config.kbd_attach = c.deflt;
    std::unique_ptr<device_config> dc;
    if (c.section) {
        dc = kt::device_section(hi.get());
        dc->kbd_attach = c.section;
        config_append_device(dc.get());
    }
    const std::vector<uint8_t> keys = {
        0x05, 0x07,  // Usage Page (Keyboard)
        0x19, 0x00,  // Usage Minimum (0)
        0x29, 0x65,  // Usage Maximum (101)
        0x25, 0x65,  // Logical Maximum (101)
        0x75, 0x08,  // Report Size (8)
        0x95, 0x01,  // Report Count (1)
        0x81, 0x00,  // Input (Data, Array)
    };
    // The frame of a drawing tablet: a keypad of eight buttons.
    const std::vector<uint8_t> buttons = {
        0x05, 0x09,  // Usage Page (Button)
        0x19, 0x01,  // Usage Minimum (1)
        0x29, 0x08,  // Usage Maximum (8)
        0x25, 0x01,  // Logical Maximum (1)
        0x75, 0x01,  // Report Size (1)
        0x95, 0x08,  // Report Count (8)
        0x81, 0x02,  // Input (Data, Variable, Absolute)
    };
    hid_parser *hp = parse_only(kt::app_collection(c.page, c.usage, c.buttons ? buttons : keys));
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(kbd_match(kt::nth_appcol(hp, 0)), c.want);
    config_init();  // before dc goes
}

const match_case match_cases[] = {
    {"OptionOnKeyboard", 1, 0, 0, 0x01, 0x06, 10},
    {"NothingSaysYes", 0, 0, 0, 0x01, 0x06, 0},
    {"DefaultSectionOn", 0, 1, 0, 0x01, 0x06, 10},
    {"DeviceSectionNoBeatsOption", 1, 1, -1, 0x01, 0x06, 0},
    {"DeviceSectionOn", 0, 0, 1, 0x01, 0x06, 10},
    {"Keypad", 1, 0, 0, 0x01, 0x07, 10},
    {"KeypadSwitchedOff", 0, 0, 0, 0x01, 0x07, 0},
    {"KeypadOfButtonsOnly", 1, 0, 0, 0x01, 0x07, 0, true},
    {"KeyboardOfButtonsOnly", 1, 0, 0, 0x01, 0x06, 10, true},
    {"Mouse", 1, 0, 0, 0x01, 0x02, 0},
    {"KeyboardUsageOnConsumerPage", 1, 0, 0, 0x0C, 0x06, 0},
};

INSTANTIATE_TEST_SUITE_P(Settings, KbdMatch, ::testing::ValuesIn(match_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- attach -------------------------------------------------------------------

TEST_F(KbdDriver, DispatchAttachesWithTheDefaultEngine)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(kt::boot_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_driver, hid_drivers[0]);
    EXPECT_EQ(hp->hp_attached, 1);
    EXPECT_GE(vkbd_sim_number(kd->fd), 0);
    EXPECT_EQ(kd->repeat_delay, 500);
    EXPECT_EQ(kd->repeat_interval, 100);
    EXPECT_EQ(kd->kbd_tr, kbd_default_tr);
    EXPECT_EQ(kd->context, nullptr);
    EXPECT_EQ(kd->clock, 0);
    EXPECT_EQ(kd->nkeys, 0);
    EXPECT_NE(kd->status_task, pthread_t()) << "a keyboard has an LED task";
    EXPECT_TRUE(records(kd).empty()) << "nothing is sent before the first report";
}

TEST_F(KbdDriver, DeviceNameTracedAtVerboseOne)
{
    for (int v : {0, 1}) {
        verbose = v;
        ::testing::internal::CaptureStdout();
        kbd_dev *kd = attach(kt::boot_keyboard);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(kd, nullptr);
        if (v == 0) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out, "ugen0.2[0]-> kbd device name: vkbdctl" + std::to_string(vkbd_sim_number(kd->fd)) + "\n");
        }
    }
}

struct open_failure {
    const char *name;
    int err;
    int verbose;
    const char *message;
    bool hint;  // "vkbd.ko kernel module not loaded?"
};

class KbdOpenFailure : public KbdDriver, public ::testing::WithParamInterface<open_failure> {};

TEST_P(KbdOpenFailure, LoggedAndCollectionLeftAlone)
{
    const open_failure &c = GetParam();
    vkbd_set_backend(&fake_ops);
    fake.open_errno = c.err;
    verbose = c.verbose;
    kt::start_log();
    ::testing::internal::CaptureStdout();
    hid_parser *hp = parse_only(kt::boot_keyboard);
    ASSERT_NE(hp, nullptr);
    hid_parser_attach_drivers(hp);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = kt::end_log();

    EXPECT_THAT(err, HasSubstr(std::string("ugen0.2[0] could not open /dev/vkbdctl: ") + c.message));
    EXPECT_EQ(out, c.hint ? "ugen0.2[0]-> vkbd.ko kernel module not loaded?\n" : "");
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_driver, nullptr);
    EXPECT_EQ(hp->hp_attached, 0);
    // The record stays behind as the collection's private data.
    kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(ha));
    ASSERT_NE(kd, nullptr);
    EXPECT_EQ(kd->fd, -1);
    EXPECT_EQ(kd->task, pthread_t()) << "no thread for a keyboard that could not open";
    send(hp, {0, 0, 4, 0, 0, 0, 0, 0});  // dropped by the core: no driver
    EXPECT_TRUE(fake.writes.empty());
}

const open_failure open_failures[] = {
    {"ModuleMissingVerbose", ENOENT, 1, "No such file or directory", true},
    {"ModuleMissingQuiet", ENOENT, 0, "No such file or directory", false},
    {"PermissionVerbose", EACCES, 1, "Permission denied", false},
};

INSTANTIATE_TEST_SUITE_P(Errors, KbdOpenFailure, ::testing::ValuesIn(open_failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KbdDriver, NameFailureFailsTheAttachOnlyWhenVerbose)
{
    vkbd_set_backend(&fake_ops);
    fake.name_errno = EBADF;
    for (int v : {1, 0}) {
        verbose = v;
        kt::start_log();
        hid_parser *hp = parse_only(kt::boot_keyboard);
        ASSERT_NE(hp, nullptr);
        hid_appcol *ha = kt::nth_appcol(hp, 0);
        const int r = kbd_attach(ha);
        std::string err = kt::end_log();
        if (v == 1) {
            EXPECT_EQ(r, -1);
            EXPECT_THAT(err, HasSubstr("ugen0.2[0] fstat: /dev/vkbdctl: Bad file descriptor"));
            EXPECT_EQ(fake.name_calls, 1);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(fake.name_calls, 1) << "with verbose 0 the name is not asked for";
            ha->ha_driver = hid_drivers[0];
            engine(ha);
        }
    }
}

TEST_F(KbdDriver, RecordsAreHostOrderIntegers)
{
    vkbd_set_backend(&fake_ops);
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    input(kd, 0x00, {0x04});  // A
    input(kd, 0x10, {0x00});  // A up, Right Control down
    auto rec = [](std::vector<int32_t> v) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(v.data());
        return std::vector<uint8_t>(b, b + v.size() * 4);
    };
    std::lock_guard<std::mutex> g(fake_lock);
    EXPECT_EQ(fake.writes, (std::vector<std::vector<uint8_t>>{rec({0x1E}), rec({0xE0, 0x1D}), rec({0x9E})}))
        << "one write per code: 4 bytes, or 8 with the prefix";
}

// --- code words ---------------------------------------------------------------

namespace {

struct word_case {
    const char *name;
    int32_t word;
    strings press, release;
};

const word_case word_cases[] = {
    {"Plain", 0x1E, {"0x1e"}, {"0x9e"}},
    {"Extended", static_cast<int32_t>(0x8000001D), {"0xe0 0x1d"}, {"0xe0 0x9d"}},
    {"NoBreak", 0x400000F2, {"0xf2"}, {}},
    {"ExtendedNoBreak", static_cast<int32_t>(0xC0000037), {"0xe0 0x37"}, {}},
    {"NoKey", -1, {}, {}},
    {"BreakBitAlreadySet", 0xF1, {"0xf1"}, {"0xf1"}},
    {"ZeroCode", 0x00, {"0x00"}, {"0x80"}},
    // Bits 8-29 belong to the code: both codes keep them, and bit 7 is set
    // in the break only.
    {"WideCode", 0x1234, {"0x1234"}, {"0x12b4"}},
};

int32_t test_word;
std::vector<std::pair<void *, uint32_t>> tr_calls;

int32_t test_tr(void *context, uint32_t usage)
{
    tr_calls.emplace_back(context, usage);
    return test_word;
}

class KbdCodeWord : public KbdDriver, public ::testing::WithParamInterface<word_case> {};

}  // namespace

TEST_P(KbdCodeWord, MakeAndBreak)
{
    const word_case &c = GetParam();
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    hid_appcol *ha = collection(kd);
    int context;
    kbd_set_tr(ha, test_tr);
    kbd_set_context(ha, &context);
    test_word = c.word;
    tr_calls.clear();
    input(kd, 0, {0x1234});
    EXPECT_EQ(fresh(kd), c.press);
    input(kd, 0, {0});
    EXPECT_EQ(fresh(kd), c.release);
    using call = std::pair<void *, uint32_t>;
    EXPECT_EQ(tr_calls, (std::vector<call>{{&context, 0x1234}, {&context, 0x1234}}));

    // The same word for a modifier.
    input(kd, 0x01, {});
    EXPECT_EQ(fresh(kd), c.press);
    input(kd, 0x00, {});
    EXPECT_EQ(fresh(kd), c.release);
    EXPECT_EQ(tr_calls.back(), (call{&context, 0xE0}));
}

INSTANTIATE_TEST_SUITE_P(Words, KbdCodeWord, ::testing::ValuesIn(word_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- reports ------------------------------------------------------------------

namespace {

struct report_step {
    std::vector<uint8_t> report;  // full_keyboard: modifiers, reserved, six keys
    strings records;
};

struct report_case {
    const char *name;
    std::vector<report_step> steps;
};

class KbdSteps : public KbdDriver {
protected:
    // Attaches a keyboard of descriptor d and sends the steps' reports in
    // turn, each giving its records.
    void play(const std::vector<uint8_t> &d, const std::vector<report_step> &steps)
    {
        hid_parser *hp = nullptr;
        kbd_dev *kd = attach(d, &hp);
        ASSERT_NE(kd, nullptr);
        int n = 0;
        for (const report_step &s : steps) {
            send(hp, s.report);
            EXPECT_EQ(fresh(kd), s.records) << "report " << n;
            n++;
        }
    }
};

std::vector<uint8_t> keys(uint8_t mod, std::vector<uint8_t> k = {})
{
    std::vector<uint8_t> r = {mod, 0};
    r.insert(r.end(), k.begin(), k.end());
    r.resize(8, 0);
    return r;
}

const report_case report_cases[] = {
    {"PressAndReleaseA", {{keys(0, {0x04}), {"0x1e"}}, {keys(0), {"0x9e"}}}},
    {"RightControl", {{keys(0x10), {"0xe0 0x1d"}}, {keys(0), {"0xe0 0x9d"}}}},
    {"LeftControlAndLeftShiftInTableOrder", {{keys(0x03), {"0x1d", "0x2a"}}, {keys(0), {"0x9d", "0xaa"}}}},
    {"AllModifiersInTableOrder",
     {{keys(0xFF), {"0x1d", "0xe0 0x1d", "0x2a", "0x36", "0x38", "0xe0 0x38", "0xe0 0x5b", "0xe0 0x5c"}},
      {keys(0x7E), {"0x9d", "0xe0 0xdc"}}}},
    {"Lang1HasNoBreak", {{keys(0, {0x90}), {"0xf2"}}, {keys(0), {}}}},
    {"Lang2HasNoBreak", {{keys(0, {0x91}), {"0xf1"}}, {keys(0), {}}}},
    {"PauseIsZeroWithoutBreak", {{keys(0, {0x48}), {"0x00"}}, {keys(0), {}}}},
    {"PrintScreenIsExtended", {{keys(0, {0x46}), {"0xe0 0x37"}}, {keys(0), {"0xe0 0xb7"}}}},
    {"UsageWithoutKey", {{keys(0, {0x03}), {}}, {keys(0, {0x82}), {}}, {keys(0), {}}}},
    {"ExecuteIsExtended", {{keys(0, {0x74}), {"0xe0 0x70"}}, {keys(0), {"0xe0 0xf0"}}}},
    {"FindIsExtended", {{keys(0, {0x7E}), {"0xe0 0x7b"}}, {keys(0), {"0xe0 0xfb"}}}},
    {"ModifiersBeforeKeys", {{keys(0x02, {0x04}), {"0x2a", "0x1e"}}, {keys(0), {"0xaa", "0x9e"}}}},
    {"ReleasesBeforePresses", {{keys(0, {0x04}), {"0x1e"}}, {keys(0, {0x05}), {"0x9e", "0x30"}}}},
    {"TwoKeysReleasedOneByOne",
     {{keys(0, {0x04, 0x05}), {"0x1e", "0x30"}}, {keys(0, {0x00, 0x05}), {"0x9e"}}, {keys(0), {"0xb0"}}}},
    {"KeyChangingSlotIsHeld", {{keys(0, {0x04}), {"0x1e"}}, {keys(0, {0x00, 0x00, 0x04}), {}}}},
    {"IdenticalReportSendsNothing", {{keys(0x01, {0x04}), {"0x1d", "0x1e"}}, {keys(0x01, {0x04}), {}}}},
};

class KbdReports : public KbdSteps, public ::testing::WithParamInterface<report_case> {};

}  // namespace

TEST_P(KbdReports, Records)
{
    play(full_keyboard, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Cases, KbdReports, ::testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The events the engine hands a keyboard that takes usages, recorded by a
// backend of the test's own: one list per send.
namespace {

std::mutex sent_lock;
std::vector<std::vector<std::pair<uint32_t, int32_t>>> sent;  // guarded by sent_lock
std::vector<uint32_t> opened_usages;

int record_open(const vkbd_collection *col, const input_identity *)
{
    std::lock_guard<std::mutex> g(sent_lock);
    opened_usages.clear();
    for (int i = 0; col && i < col->nusages; i++)
        opened_usages.push_back(col->usages[i].usage);
    return 5;
}

int record_send(int, const vkbd_collection *, const vkbd_event *ev, int n)
{
    std::lock_guard<std::mutex> g(sent_lock);
    sent.emplace_back();
    for (int i = 0; i < n; i++)
        sent.back().emplace_back(ev[i].usage, ev[i].value);
    return 0;
}

// A keyboard that takes events and gives no status.
const vkbd_ops record_ops = {"record", record_open, nullptr, fake_read, fake_name, fake_close, record_send, false};

}  // namespace

TEST_F(KbdDriver, KeyEventsByUsage)
{
    vkbd_set_backend(&record_ops);
    {
        std::lock_guard<std::mutex> g(sent_lock);
        sent.clear();
    }
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(kt::boot_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    {
        // The boot keyboard's usages: the eight modifiers, then its key
        // array's 0x00 .. 0x65.
        std::lock_guard<std::mutex> g(sent_lock);
        ASSERT_EQ(opened_usages.size(), 8u + 0x66u);
        EXPECT_EQ(opened_usages[0], 0x700E0u);
        EXPECT_EQ(opened_usages[7], 0x700E7u);
        EXPECT_EQ(opened_usages[8], 0x70000u);
        EXPECT_EQ(opened_usages.back(), 0x70065u);
    }
    using events = std::vector<std::pair<uint32_t, int32_t>>;
    const struct {
        std::vector<uint8_t> report;
        std::vector<events> want;
    } steps[] = {
        // Left Shift with a and Non-US backslash
        {{0x02, 0, 0x04, 0x64, 0, 0, 0, 0}, {{{0x700E1, 1}, {0x70004, 1}, {0x70064, 1}}}},
        {{0x02, 0, 0x04, 0x64, 0, 0, 0, 0}, {}},  // the same state: nothing
        // Shift up, a up, the two backslash usages (one set-1 code, 2B)
        {{0x00, 0, 0x31, 0x64, 0x32, 0, 0, 0}, {{{0x700E1, 0}, {0x70004, 0}, {0x70031, 1}, {0x70032, 1}}}},
        {{0x00, 0, 0x00, 0x00, 0x00, 0, 0, 0}, {{{0x70031, 0}, {0x70064, 0}, {0x70032, 0}}}},
    };
    int n = 0;
    for (const auto &st : steps) {
        {
            std::lock_guard<std::mutex> g(sent_lock);
            sent.clear();
        }
        send(hp, st.report);
        std::lock_guard<std::mutex> g(sent_lock);
        EXPECT_EQ(sent, st.want) << "report " << n++;
    }
    // A repeat of the held key is value 2.
    {
        std::lock_guard<std::mutex> g(sent_lock);
        sent.clear();
    }
    send(hp, {0, 0, 0x05, 0, 0, 0, 0, 0});
    kt::ticks(kd, 21);
    std::lock_guard<std::mutex> g(sent_lock);
    EXPECT_EQ(sent, (std::vector<events>{{{0x70005, 1}}, {{0x70005, 2}}}));
}

TEST_F(KbdDriver, KeyTraceAtVerboseTwo)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(kt::boot_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    for (int v : {1, 2}) {
        verbose = v;
        ::testing::internal::CaptureStdout();
        send(hp, {0x22, 0, 0x04, 0x05, 0, 0, 0, 0});
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, v < 2 ? "" : "ugen0.2[0]-> mod(0x22) key codes: 0x04 0x05 0x00 0x00 0x00 0x00 \n");
    }
}

TEST_F(KbdDriver, ReportWithoutKeyArrayChangesModifiersOnly)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(split_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    send(hp, {0x01, 0x00, 0x04, 0x00});  // report 1: A
    EXPECT_EQ(fresh(kd), strings{"0x1e"});
    send(hp, {0x02, 0x02});  // report 2: Left Shift, no key array
    EXPECT_EQ(fresh(kd), strings{"0x2a"}) << "A is neither released nor pressed";
    EXPECT_TRUE(run(kd, 40).empty()) << "nor repeated while no key array came";
    send(hp, {0x01, 0x02, 0x00, 0x00});  // report 1: nothing held
    EXPECT_EQ(fresh(kd), strings{"0x9e"});
}

TEST_F(KbdDriver, KeyArrayIsCutAt256Slots)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(wide_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    std::vector<uint8_t> r(300, 0);
    r[255] = 0x04;  // A in the last slot kept
    r[256] = 0x05;  // B in the first slot dropped
    r[299] = 0x06;  // C in the last slot of the report
    send(hp, r);
    EXPECT_EQ(fresh(kd), strings{"0x1e"});
    EXPECT_EQ(kd->nkeys, 256);

    // kbd_input cuts the same way.
    std::vector<uint16_t> k(300, 0);
    k[299] = 0x05;
    input(kd, 0, k);
    EXPECT_EQ(fresh(kd), strings{"0x9e"});
    EXPECT_EQ(kd->nkeys, 256);
}

// --- the repeat clock -----------------------------------------------------------

TEST_F(KbdDriver, HeldKeyRepeatsAfter525ThenEvery125)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    input(kd, 0, {0x04});
    EXPECT_EQ(fresh(kd), strings{"0x1e"});
    EXPECT_EQ(run(kd, 40), (timeline{{525, "0x1e"}, {650, "0x1e"}, {775, "0x1e"}, {900, "0x1e"}}))
        << "the make code alone, no break in between";
    input(kd, 0, {0});
    EXPECT_EQ(fresh(kd), strings{"0x9e"});
    EXPECT_TRUE(run(kd, 40).empty());
}

TEST_F(KbdDriver, RepeatCountsFromThePress)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    const int t = kt::ticks(kd, 7);  // 175
    input(kd, 0, {0x00, 0x00, 0xE1});  // Left Shift as a key, in the third slot
    EXPECT_EQ(fresh(kd), strings{"0x2a"});
    EXPECT_EQ(run(kd, 30, t), (timeline{{525, "0x2a"}, {650, "0x2a"}}));
}

TEST_F(KbdDriver, ExtendedKeyRepeatsWithItsPrefix)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    input(kd, 0, {0x52});  // Up
    EXPECT_EQ(fresh(kd), strings{"0xe0 0x48"});
    EXPECT_EQ(run(kd, 22), (timeline{{525, "0xe0 0x48"}}));
}

TEST_F(KbdDriver, KeyMovingToAnotherSlotKeepsItsDeadline)
{
    // Devices compact their key arrays when a key before is released: the
    // key is found wherever it was and keeps the deadline it had there.
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    input(kd, 0, {0x04, 0x05});  // A, B
    fresh(kd);
    kt::ticks(kd, 4);             // 100
    input(kd, 0, {0x05, 0x00});  // A released, B moves to slot 0
    EXPECT_EQ(fresh(kd), strings{"0x9e"});
    EXPECT_EQ(run(kd, 30), (timeline{{525, "0x30"}, {650, "0x30"}, {775, "0x30"}}));
}

TEST_F(KbdDriver, LaterKeySilencesTheEarlierOne)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    input(kd, 0, {0x04});
    fresh(kd);
    kt::ticks(kd, 4);  // 100
    input(kd, 0, {0x04, 0x05});  // B pressed in a later slot, A still held
    EXPECT_EQ(fresh(kd), strings{"0x30"});
    EXPECT_EQ(run(kd, 40, 100),
              (timeline{{525, "0x30"}, {650, "0x30"}, {775, "0x30"}, {900, "0x30"}}))
        << "B repeats; A, due at 525, is silent";

    // B released: A keeps the deadline of 100 s past B's last repeat.
    input(kd, 0, {0x04, 0x00});
    EXPECT_EQ(fresh(kd), strings{"0xb0"});
    const int last_b = 100 + 900;
    kt::set_clock(kd, last_b + KBD_SILENCE - 25);
    EXPECT_TRUE(run(kd, 1).empty()) << "exactly at the deadline nothing is due";
    EXPECT_EQ(run(kd, 1), (timeline{{last_b + KBD_SILENCE + 25, "0x1e"}}));
}

TEST_F(KbdDriver, EarlierSlotPressedLaterLeavesTheLaterSlotRepeating)
{
    // Slots after the pressed one set their own deadlines in their turn.
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    input(kd, 0, {0x00, 0x04});  // A in slot 1
    fresh(kd);
    kt::ticks(kd, 4);  // 100
    input(kd, 0, {0x05, 0x04});  // B in slot 0
    EXPECT_EQ(fresh(kd), strings{"0x30"});
    // A kept its deadline (500) and goes first; each of the two then
    // silences the other, so only A repeats.
    EXPECT_EQ(run(kd, 30, 0), (timeline{{525, "0x1e"}, {650, "0x1e"}, {775, "0x1e"}}));
}

TEST_F(KbdDriver, ReportAtADeadlineSendsOnlyWhatIsDue)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(full_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    send(hp, keys(0, {0x04}));
    EXPECT_EQ(fresh(kd), strings{"0x1e"});
    struct {
        int clock;
        strings records;
    } steps[] = {
        {300, {}},        // not due
        {500, {}},        // at the deadline: not yet
        {501, {"0x1e"}},  // past it: due, the next deadline 601
        {601, {}},
        {602, {"0x1e"}},
    };
    for (const auto &s : steps) {
        kt::set_clock(kd, s.clock);
        send(hp, keys(0, {0x04}));
        EXPECT_EQ(fresh(kd), s.records) << "clock " << s.clock;
    }
}

TEST_F(KbdDriver, DeadlinesSurviveTheClockWrap)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    const int start = INT32_MAX - 300;
    kt::set_clock(kd, start);
    input(kd, 0, {0x04});
    fresh(kd);
    EXPECT_EQ(run(kd, 32, start), (timeline{{525, "0x1e"}, {650, "0x1e"}, {775, "0x1e"}}));
}

TEST_F(KbdDriver, InvalidKeycodeComesBackAtEachDueTime)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    const std::string msg = "Invalid keycode(232) received\n";
    kt::ticks(kd, 3);  // 75: the message follows the key's own deadlines
    // Whatever verbose is.
    ::testing::internal::CaptureStdout();
    input(kd, 0, {0x00, 0xE8});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), msg);
    std::vector<int> at;
    for (int i = 0; i < 32; i++) {
        ::testing::internal::CaptureStdout();
        const int clock = kt::ticks(kd, 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (!out.empty()) {
            EXPECT_EQ(out, msg);
            at.push_back(clock - 75);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{525, 650, 775}));
    // Its release is translated too.
    ::testing::internal::CaptureStdout();
    input(kd, 0, {0x00, 0x00});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), msg);
    EXPECT_TRUE(records(kd).empty()) << "no code for the usage";
}

TEST_F(KbdDriver, DefaultTranslation)
{
    struct {
        uint32_t usage;
        int32_t word;
    } cases[] = {
        {0x00, -1},
        {0x01, static_cast<int32_t>(KBD_NO_BREAK | 0xFF)},
        {0x02, static_cast<int32_t>(KBD_NO_BREAK | 0xFC)},
        {0x04, 0x1E},
        {0x1D, 0x2C},
        {0x27, 0x0B},
        {0x31, 0x2B},
        {0x32, 0x2B},
        {0x45, 0x58},
        {0x48, static_cast<int32_t>(KBD_NO_BREAK | 0x00)},
        {0x54, static_cast<int32_t>(KBD_EXTENDED | 0x35)},
        {0x63, 0x53},
        {0x73, 0x76},
        {0x74, static_cast<int32_t>(KBD_EXTENDED | 0x70)},  // Execute
        {0x75, static_cast<int32_t>(KBD_EXTENDED | 0x71)},  // Help
        {0x76, static_cast<int32_t>(KBD_EXTENDED | 0x72)},  // Menu
        {0x77, static_cast<int32_t>(KBD_EXTENDED | 0x73)},  // Select
        {0x78, static_cast<int32_t>(KBD_EXTENDED | 0x74)},  // Stop
        {0x79, static_cast<int32_t>(KBD_EXTENDED | 0x75)},  // Again
        {0x7A, static_cast<int32_t>(KBD_EXTENDED | 0x76)},  // Undo
        {0x7B, static_cast<int32_t>(KBD_EXTENDED | 0x77)},  // Cut
        {0x7C, static_cast<int32_t>(KBD_EXTENDED | 0x78)},  // Copy
        {0x7D, static_cast<int32_t>(KBD_EXTENDED | 0x79)},  // Paste
        {0x7E, static_cast<int32_t>(KBD_EXTENDED | 0x7B)},  // Find: E0 7A would break as 0xFA
        {0x7F, static_cast<int32_t>(KBD_EXTENDED | 0x20)},  // Mute
        {0x80, static_cast<int32_t>(KBD_EXTENDED | 0x30)},  // Volume Up
        {0x81, static_cast<int32_t>(KBD_EXTENDED | 0x2E)},  // Volume Down
        {0x82, -1},
        {0x86, -1},
        {0x8C, 0x5C},
        {0x94, 0x76},
        {0x9C, static_cast<int32_t>(KBD_EXTENDED | 0x53)},  // Clear: Delete
        {0xB5, -1},
        {0xB6, static_cast<int32_t>(KBD_EXTENDED | 0x6E)},  // Keypad (
        {0xB7, static_cast<int32_t>(KBD_EXTENDED | 0x6F)},  // Keypad )
        {0xB8, -1},
        {0xD8, static_cast<int32_t>(KBD_EXTENDED | 0x53)},  // Keypad Clear: Delete
        {0xDF, -1},
        {0xE7, static_cast<int32_t>(KBD_EXTENDED | 0x5C)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kbd_default_tr(nullptr, c.usage), c.word) << "usage 0x" << std::hex << c.usage;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(kbd_default_tr(nullptr, 0xE8), -1);
    EXPECT_EQ(kbd_default_tr(nullptr, 0xFFFF), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Invalid keycode(232) received\nInvalid keycode(65535) received\n");

    int none = 0;
    for (int u = 0; u < KBD_USAGES; u++)
        none += kbd_usage_table[u] == -1;
    EXPECT_EQ(none, 2 + 3 + 1 + 3 + 7 + 25 + 32 + 7)
        << "0x00, 0x03, 0x82-0x84, 0x86, 0x8D-0x8F, 0x95-0x9B, 0x9D-0xB5, 0xB8-0xD7, 0xD9-0xDF";
}

// --- the engine step by step, written out ------------------------------------

TEST_F(KbdDriver, EngineStepByStep)
{
    kbd_dev *kd = attach(full_keyboard);
    ASSERT_NE(kd, nullptr);
    hid_appcol *ha = collection(kd);
    auto input = [&](uint8_t mod, std::vector<uint16_t> k) { kbd_input(ha, mod, k.data(), static_cast<int>(k.size())); };

    // Left and Right Control (in table order), a and Up: both pressed; a
    // sent before Up is silenced by it.
    input(0x11, {0x04, 0x52});
    EXPECT_EQ(fresh(kd), (strings{"0x1d", "0xe0 0x1d", "0x1e", "0xe0 0x48"}));
    // Up is due once the clock is past 500: at 525, then past 625 (650).
    EXPECT_EQ(kt::ticks(kd, 20), 500);
    EXPECT_EQ(fresh(kd), strings{});
    kt::ticks(kd, 1);
    EXPECT_EQ(fresh(kd), (strings{"0xe0 0x48"}));
    kt::ticks(kd, 4);
    EXPECT_EQ(fresh(kd), strings{});
    kt::ticks(kd, 1);
    EXPECT_EQ(fresh(kd), (strings{"0xe0 0x48"}));
    // The controls up; the two keys change slots and keep their deadlines.
    input(0x00, {0x52, 0x04});
    EXPECT_EQ(fresh(kd), (strings{"0x9d", "0xe0 0x9d"}));
    kt::ticks(kd, 4);  // 750: not past yet
    EXPECT_EQ(fresh(kd), strings{});
    kt::ticks(kd, 1);
    EXPECT_EQ(fresh(kd), (strings{"0xe0 0x48"}));
    // Both up; Lang1 (no break), ErrorUndefined (no code) and b pressed.
    input(0x00, {0x90, 0x03, 0x05});
    EXPECT_EQ(fresh(kd), (strings{"0xe0 0xc8", "0x9e", "0xf2", "0x30"}));
    // b alone repeats: due at 775 + 525.
    EXPECT_EQ(kt::ticks(kd, 20), 1275);
    EXPECT_EQ(fresh(kd), strings{});
    kt::ticks(kd, 1);
    EXPECT_EQ(fresh(kd), (strings{"0x30"}));
    // Every key up: b's break alone.
    input(0x00, {0, 0, 0});
    EXPECT_EQ(fresh(kd), (strings{"0xb0"}));
    kt::ticks(kd, 40);
    EXPECT_EQ(fresh(kd), strings{});
}

// --- LEDs -------------------------------------------------------------------------

class KbdLeds : public KbdDriver {
protected:
    void SetUp() override
    {
        KbdDriver::SetUp();
        fifo = std::make_unique<kt::led_fifo>(dir.file("leds"));
        setenv("KELMO_SIM_VKBD_LEDS", fifo->path().c_str(), 1);
    }
    void status(const kbd_dev *kd, const std::string &rest)
    {
        fifo->send(std::to_string(vkbd_sim_number(kd->fd)) + " " + rest);
    }
    // Ends the LED task with a failing read and waits for it.
    void finish(kbd_dev *kd)
    {
        status(kd, "fail");
        ASSERT_TRUE(join_led_task(kd)) << "the LED task did not end";
    }
    std::unique_ptr<kt::led_fifo> fifo;
};

TEST_F(KbdLeds, MaskSetsTheLedSlots)
{
    kbd_dev *kd = attach(kt::boot_keyboard);
    ASSERT_NE(kd, nullptr);
    struct {
        const char *mask;
        uint8_t bits;  // bit 0 Num, bit 1 Caps, bit 2 Scroll, bits 3-4 Compose and Kana
    } steps[] = {
        {"0x01", 0x02},  // Caps Lock
        {"0x03", 0x03},  // Caps and Num Lock
        {"0x02", 0x01},  // Num Lock
        {"0x04", 0x04},  // Scroll Lock
        {"0x00", 0x00},
        {"0xff", 0x07},  // bits beyond the three light nothing else
        {"0xfffffff8", 0x00},
    };
    for (const auto &s : steps)
        status(kd, s.mask);
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    std::vector<written_report> want;
    for (const auto &s : steps)
        want.push_back({0, {s.bits}});
    EXPECT_EQ(written_reports(), want);
}

TEST_F(KbdLeds, OtherLedsAreDrivenToZero)
{
    hid_parser *hp = parse_only(kt::boot_keyboard);
    ASSERT_NE(hp, nullptr);
    // Compose and Kana lit before the first status.
    hid_field *leds = kt::nth_field(kt::nth_report(kt::nth_appcol(hp, 0), 0), HID_OUTPUT, 0);
    ASSERT_NE(leds, nullptr);
    hid_field_set_value(leds, 3, 1);
    hid_field_set_value(leds, 4, 1);
    hid_parser_attach_drivers(hp);
    kbd_dev *kd = engine(kt::nth_appcol(hp, 0));
    ASSERT_NE(kd, nullptr);
    status(kd, "2");
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{0, {0x01}}}));
}

TEST_F(KbdLeds, ReportIdGoesFirst)
{
    kbd_dev *kd = attach(boot_keyboard_rid1());
    ASSERT_NE(kd, nullptr);
    status(kd, "3");
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{1, {0x01, 0x03}}}));
}

TEST_F(KbdLeds, OnlyReportsWithLedFieldsAreSent)
{
    kbd_dev *kd = attach(three_outputs);
    ASSERT_NE(kd, nullptr);
    status(kd, "1");
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{1, {0x01, 0x02}}}))
        << "report 2 has no LED field, report 3 only constant ones";
}

namespace {

// A six-key array and an Output field of count one-bit slots over Num
// Lock to Scroll Lock with the main item's flags, padded to a byte.
std::vector<uint8_t> led_keyboard(uint8_t count, uint8_t flags)
{
    std::vector<uint8_t> d = {
        0x05, 0x01,   // Usage Page (Generic Desktop)
        0x09, 0x06,   // Usage (Keyboard)
        0xA1, 0x01,   // Collection (Application)
        0x05, 0x07,   //   Usage Page (Keyboard)
        0x19, 0x00,   //   Usage Minimum (0)
        0x29, 0x65,   //   Usage Maximum (101)
        0x25, 0x65,   //   Logical Maximum (101)
        0x75, 0x08,   //   Report Size (8)
        0x95, 0x06,   //   Report Count (6)
        0x81, 0x00,   //   Input (Data, Array): keys
        0x05, 0x08,   //   Usage Page (LEDs)
        0x19, 0x01,   //   Usage Minimum (Num Lock)
        0x29, 0x03,   //   Usage Maximum (Scroll Lock)
        0x25, 0x01,   //   Logical Maximum (1)
        0x75, 0x01,   //   Report Size (1)
        0x95, count,  //   Report Count (count)
        0x91, flags,  //   Output: the LEDs
    };
    if (count < 8)
        d.insert(d.end(), {0x75, static_cast<uint8_t>(8 - count), 0x95, 0x01, 0x91, 0x03});  // padding
    d.push_back(0xC0);  // End Collection
    return d;
}

}  // namespace

TEST_F(KbdLeds, ConstantLedsOnlyMeansNoReport)
{
    kbd_dev *kd = attach(led_keyboard(8, 0x03));  // Output (Constant, Variable): the LEDs, fixed
    ASSERT_NE(kd, nullptr);
    status(kd, "1");
    status(kd, "7");
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_TRUE(written_reports().empty());
}

TEST_F(KbdLeds, SlotsPastTheLedUsagesStayOff)
{
    // Five LED slots over Num Lock to Scroll Lock: the last two repeat
    // Scroll Lock in the parser's model, but the kernel lights only the
    // first slot of a LED.
    kbd_dev *kd = attach(led_keyboard(5, 0x02));  // Output (Data, Variable)
    ASSERT_NE(kd, nullptr);
    status(kd, "0x4");  // Scroll Lock
    status(kd, "0x7");  // all three
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{0, {0x04}}, {0, {0x07}}}));
}

TEST_F(KbdLeds, InterruptedAndShortReads)
{
    kbd_dev *kd = attach(kt::boot_keyboard);
    ASSERT_NE(kd, nullptr);
    status(kd, "eintr");  // read again
    status(kd, "1");
    status(kd, "3 4");    // too short to hold the mask: read again
    status(kd, "3 7");
    status(kd, "4 32");   // a longer record than the mask needs
    status(kd, "2 0");    // the end of the status: the task ends
    status(kd, "1");
    ASSERT_TRUE(join_led_task(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{0, {0x02}}, {0, {0x04}}}));
}

TEST_F(KbdLeds, StatusTracedAtVerboseOne)
{
    verbose = 1;
    ::testing::internal::CaptureStdout();
    kbd_dev *kd = attach(kt::boot_keyboard);
    ASSERT_NE(kd, nullptr);
    status(kd, "0x5");
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("ugen0.2[0]-> kbd status changed: leds=0x5\n"));
}

TEST_F(KbdLeds, OnlyKeyboardCollectionsGetAnLedTask)
{
    hid_parser *hp = parse_only(kt::consumer_rid3);
    ASSERT_NE(hp, nullptr);
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    ASSERT_EQ(kbd_attach(ha), 0);
    ha->ha_driver = hid_drivers[0];
    kbd_dev *kd = engine(ha);
    ASSERT_NE(kd, nullptr);
    EXPECT_NE(kd->task, pthread_t());
    EXPECT_EQ(kd->status_task, pthread_t());
    // Its status lines stay unread; a keyboard's task would take them.
    kbd_dev *kbd = attach(kt::boot_keyboard);
    ASSERT_NE(kbd, nullptr);
    EXPECT_NE(kbd->status_task, pthread_t());
}

// --- the real repeat task -----------------------------------------------------

TEST_F(KbdDriver, RepeatTaskSleepsWhileNoKeyIsHeld)
{
    // The task sleeps for real here. Its clock moves only when it ticks.
    kt::release_repeat_tasks();
    parked = false;
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(kt::boot_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    auto clock_now = [kd] { return kt::ticks(kd, 0); };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(clock_now(), 0) << "no tick before a key is held";
    send(hp, {0x02, 0, 0, 0, 0, 0, 0, 0});  // Left Shift: a modifier does not repeat
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(clock_now(), 0) << "no tick while only a modifier is down";

    using steady = std::chrono::steady_clock;
    const steady::time_point pressed = steady::now();
    send(hp, {0x02, 0, 0x04, 0, 0, 0, 0, 0});  // A
    std::vector<std::pair<steady::duration, int>> repeats;  // when seen, and the clock then
    size_t seen_records = 2;  // 0x2a, 0x1e
    while (repeats.size() < 2 && steady::now() - pressed < std::chrono::seconds(10)) {
        const strings r = records(kd);
        for (; seen_records < r.size(); seen_records++) {
            EXPECT_EQ(r[seen_records], "0x1e");
            repeats.emplace_back(steady::now() - pressed, clock_now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(repeats.size(), 2u) << "A did not repeat";
    EXPECT_GE(repeats[0].first, std::chrono::milliseconds(525)) << "the first repeat comes 525 ms after the press";
    EXPECT_GE(repeats[0].second, 525);
    EXPECT_GE(repeats[1].first, std::chrono::milliseconds(650));
    EXPECT_GE(repeats[1].second, 650);

    send(hp, {0x02, 0, 0, 0, 0, 0, 0, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int released = clock_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(clock_now(), released) << "no tick once every key is up";
    EXPECT_EQ(records(kd).back(), "0x9e");
}

TEST_F(KbdLeds, RepeatTaskRunsBesideReportsAndLeds)
{
    // The task sleeps for real here: 25 ms a tick.
    kt::release_repeat_tasks();
    parked = false;
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(kt::boot_keyboard, &hp);
    ASSERT_NE(kd, nullptr);
    std::thread leds([&] {
        for (int i = 0; i < 50; i++)
            status(kd, std::to_string(i & 7));
    });
    send(hp, keys(0x02, {0x04}));
    auto repeats = [&] {
        int n = 0;
        for (const std::string &r : records(kd))
            n += r == "0x1e";
        return n;
    };
    for (int i = 0; i < 1000 && repeats() < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(repeats(), 3) << "pressed once, repeated at least twice";
    for (int i = 0; i < 20; i++)
        send(hp, keys(static_cast<uint8_t>(i & 1 ? 0x02 : 0x00), {0x04}));
    send(hp, keys(0));
    leds.join();
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    strings got = records(kd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "0x9e") << "nothing after the release";
    EXPECT_EQ(got.front(), "0x2a");
    EXPECT_EQ(written_reports().size(), 50u);
}

// --- key bitmaps, ErrorRollOver -------------------------------------------------

namespace {

// One report: modifiers (byte 0), a 2-key array (bytes 1-2) and a bitmap of
// usages 0 to 0x2F (bytes 3-8), Usage Minimum 0 as NKRO keyboards declare
// it: usage u is bit u % 8 of byte 3 + u / 8, so ErrorRollOver is 0x02 of
// byte 3, A 0x10, B 0x20, C 0x40, D 0x80, E 0x01 of byte 4.
const std::vector<uint8_t> array_and_bitmap = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers, byte 0
    0x95, 0x02,        //   Report Count (2)
    0x75, 0x08,        //   Report Size (8)
    0x26, 0xE7, 0x00,  //   Logical Maximum (0xE7)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xE7,        //   Usage Maximum (0xE7)
    0x81, 0x00,        //   Input (Data, Array): two keys, bytes 1-2
    0x25, 0x01,        //   Logical Maximum (1)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0x2F,        //   Usage Maximum (0x2F)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x30,        //   Report Count (48)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): key bitmap, bytes 3-8
    0xC0,              // End Collection
};

// Report 1: modifiers, a reserved byte and a 6-key array, as the boot
// protocol has them; report 2: modifiers and a bitmap of the 64 usages from
// A (4) to F10 (0x43), Usage Minimum 4: usage u is bit (u - 4) % 8 of byte
// (u - 4) / 8 after the modifiers, so A is 0x01 of the first, B 0x02.
const std::vector<uint8_t> boot_and_bitmap = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x01,        //   Input (Constant): reserved
    0x95, 0x06,        //   Report Count (6)
    0x26, 0xE7, 0x00,  //   Logical Maximum (0xE7)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xE7,        //   Usage Maximum (0xE7)
    0x81, 0x00,        //   Input (Data, Array): six keys
    0x85, 0x02,        //   Report ID (2)
    0x25, 0x01,        //   Logical Maximum (1)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers
    0x19, 0x04,        //   Usage Minimum (A)
    0x29, 0x43,        //   Usage Maximum (F10)
    0x95, 0x40,        //   Report Count (64)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): key bitmap
    0xC0,              // End Collection
};

// An array_and_bitmap report: modifiers, the two array keys, bitmap bytes.
std::vector<uint8_t> nkro(uint8_t mod, std::vector<uint8_t> array, std::vector<uint8_t> bitmap)
{
    array.resize(2, 0);
    bitmap.resize(6, 0);
    std::vector<uint8_t> r = {mod};
    r.insert(r.end(), array.begin(), array.end());
    r.insert(r.end(), bitmap.begin(), bitmap.end());
    return r;
}

// boot_and_bitmap reports.
std::vector<uint8_t> boot(uint8_t mod, std::vector<uint8_t> k = {})
{
    k.resize(6, 0);
    std::vector<uint8_t> r = {0x01, mod, 0x00};
    r.insert(r.end(), k.begin(), k.end());
    return r;
}
std::vector<uint8_t> bits(uint8_t mod, std::vector<uint8_t> bitmap = {})
{
    bitmap.resize(8, 0);
    std::vector<uint8_t> r = {0x02, mod};
    r.insert(r.end(), bitmap.begin(), bitmap.end());
    return r;
}

struct device_case {
    const char *name;
    const std::vector<uint8_t> *rdesc;
    std::vector<report_step> steps;
};

const device_case bitmap_cases[] = {
    {"IdleBitmapSendsNothing", &array_and_bitmap, {{nkro(0, {}, {}), {}}, {nkro(0, {}, {}), {}}}},
    {"BitmapKeyPressAndRelease", &array_and_bitmap, {{nkro(0, {}, {0x10}), {"0x1e"}}, {nkro(0, {}, {}), {"0x9e"}}}},
    {"BitmapKeysInUsageOrder",
     &array_and_bitmap,
     {{nkro(0, {}, {0x70}), {"0x1e", "0x30", "0x2e"}}, {nkro(0, {}, {0x50}), {"0xb0"}},
      {nkro(0, {}, {}), {"0x9e", "0xae"}}}},
    {"KeyInArrayAndBitmapTypesOnce",
     &array_and_bitmap,
     {{nkro(0, {0x04}, {0x10}), {"0x1e"}}, {nkro(0, {}, {0x10}), {}}, {nkro(0, {0x04}, {}), {}},
      {nkro(0, {}, {}), {"0x9e"}}}},
    {"ArrayKeysBeforeBitmapKeys",
     &array_and_bitmap,
     {{nkro(0x02, {0x07}, {0x30}), {"0x2a", "0x20", "0x1e", "0x30"}}, {nkro(0, {}, {}), {"0xaa", "0xa0", "0x9e", "0xb0"}}}},
    {"RollOverInTheArrayKeepsTheKeys",
     &array_and_bitmap,
     {{nkro(0, {0x04}, {0x20}), {"0x1e", "0x30"}},
      {nkro(0x01, {0x01, 0x01}, {}), {"0x1d"}},  // modifiers still apply
      {nkro(0x01, {0x01, 0x01}, {0x02}), {}},
      {nkro(0x01, {0x04}, {0x40}), {"0xb0", "0x2e"}},
      {nkro(0, {}, {}), {"0x9d", "0x9e", "0xae"}}}},
    {"RollOverBitKeepsTheKeys",
     &array_and_bitmap,
     {{nkro(0, {}, {0x90}), {"0x1e", "0x20"}},
      {nkro(0x10, {}, {0x02}), {"0xe0 0x1d"}},
      {nkro(0x10, {}, {0x12}), {}},
      {nkro(0, {}, {0x80}), {"0xe0 0x9d", "0x9e"}}}},
    {"KeyMovesFromArrayReportToBitmapReport",
     &boot_and_bitmap,
     {{boot(0, {0x04}), {"0x1e"}}, {bits(0, {0x01}), {}}, {bits(0, {0x03}), {"0x30"}}, {bits(0), {"0x9e", "0xb0"}},
      {boot(0), {}}}},
    {"BitmapReportReplacesTheArrayReportsKeys",
     &boot_and_bitmap,
     {{boot(0, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09}), {"0x1e", "0x30", "0x2e", "0x20", "0x12", "0x21"}},
      {bits(0, {0x01}), {"0xb0", "0xae", "0xa0", "0x92", "0xa1"}},
      {boot(0, {0x04}), {}},
      {boot(0), {"0x9e"}}}},
    {"BitmapReportModifiers",
     &boot_and_bitmap,
     {{bits(0x02, {0x00, 0x00, 0x00, 0x02}), {"0x2a", "0x2c"}}, {boot(0x02), {"0xac"}}, {bits(0), {"0xaa"}}}},
};

class KbdBitmaps : public KbdSteps, public ::testing::WithParamInterface<device_case> {};

}  // namespace

TEST_P(KbdBitmaps, Records)
{
    play(*GetParam().rdesc, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Cases, KbdBitmaps, ::testing::ValuesIn(bitmap_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KbdDriver, LastBitmapKeyDownRepeats)
{
    // As on a key array, where a keyboard puts a new key after the held ones:
    // A goes down after B and repeats, although its bit comes first.
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(array_and_bitmap, &hp);
    ASSERT_NE(kd, nullptr);
    send(hp, nkro(0, {}, {0x20}));  // B
    EXPECT_EQ(fresh(kd), strings{"0x30"});
    kt::ticks(kd, 4);  // 100
    send(hp, nkro(0, {}, {0x30}));  // A as well
    EXPECT_EQ(fresh(kd), strings{"0x1e"});
    EXPECT_EQ(run(kd, 30, 100), (timeline{{525, "0x1e"}, {650, "0x1e"}})) << "B, due at 525, is silent";
    send(hp, nkro(0, {}, {0x20}));  // A up, B still held
    EXPECT_EQ(fresh(kd), strings{"0x9e"});
}

TEST_F(KbdDriver, BitmapTraceAtVerboseTwo)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(boot_and_bitmap, &hp);
    ASSERT_NE(kd, nullptr);
    verbose = 2;
    struct {
        std::vector<uint8_t> report;
        const char *out;
    } steps[] = {
        // The keys down, empty slots up to the length of the last state.
        {bits(0x02, {0x02, 0x00, 0x00, 0x02}), "mod(0x02) key codes: 0x05 0x1d \n"},  // B, Z
        {bits(0x00, {0x00, 0x00, 0x00, 0x02}), "mod(0x00) key codes: 0x1d 0x00 \n"},  // Z
        {boot(0x00, {0x04}), "mod(0x00) key codes: 0x04 0x00 0x00 0x00 0x00 0x00 \n"},
        {bits(0x00), "mod(0x00) key codes: 0x00 0x00 0x00 0x00 0x00 0x00 \n"},
        {bits(0x00), "mod(0x00) key codes: \n"},
    };
    for (const auto &s : steps) {
        ::testing::internal::CaptureStdout();
        send(hp, s.report);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("ugen0.2[0]-> ") + s.out);
    }
}

TEST_F(KbdDriver, ArrayOfModifiersNamesThemByUsage)
{
    // A modifier field declared as an array of one slot: its value picks
    // the modifier (1 Left Control .. 8 Right GUI, 0 none).
    const std::vector<uint8_t> d = {
        0x05, 0x01,  // Usage Page (Generic Desktop)
        0x09, 0x06,  // Usage (Keyboard)
        0xA1, 0x01,  // Collection (Application)
        0x05, 0x07,  //   Usage Page (Keyboard)
        0x19, 0xE0,  //   Usage Minimum (Left Control)
        0x29, 0xE7,  //   Usage Maximum (Right GUI)
        0x15, 0x01,  //   Logical Minimum (1)
        0x25, 0x08,  //   Logical Maximum (8)
        0x75, 0x08,  //   Report Size (8)
        0x95, 0x01,  //   Report Count (1)
        0x81, 0x00,  //   Input (Data, Array): one modifier, byte 0
        0x15, 0x00,  //   Logical Minimum (0)
        0x25, 0x65,  //   Logical Maximum (101)
        0x19, 0x00,  //   Usage Minimum (0)
        0x29, 0x65,  //   Usage Maximum (101)
        0x81, 0x00,  //   Input (Data, Array): one key, byte 1
        0xC0,        // End Collection
    };
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(d, &hp);
    ASSERT_NE(kd, nullptr);
    send(hp, {0x02, 0x04});  // Left Shift, A
    EXPECT_EQ(fresh(kd), (strings{"0x2a", "0x1e"}));
    send(hp, {0x05, 0x04});  // Right Control
    EXPECT_EQ(fresh(kd), (strings{"0xe0 0x1d", "0xaa"}));
    send(hp, {0x00, 0x00});
    EXPECT_EQ(fresh(kd), (strings{"0xe0 0x9d", "0x9e"}));
}

// --- real keyboards (../shared/reference/devices) ---------------------------------

namespace {

const std::string &devices_dir()
{
    static const std::string d = kt::shared_dir() + "/reference/devices";
    return d;
}

// A descriptor of the shared reference data; empty when it is not there.
std::vector<uint8_t> shared_rdesc(const std::string &file)
{
    return kt::parse_hex(kt::read_file(devices_dir() + "/rdesc/" + file));
}

struct shared_case {
    const char *name;
    const char *file;
    std::vector<report_step> steps;
};

std::vector<uint8_t> padded(std::vector<uint8_t> r, size_t len)
{
    r.resize(len, 0);
    return r;
}

const shared_case shared_cases[] = {
    // hid-tools' PlainKeyboard: report 1, modifiers and a bitmap of usages
    // 0 to 0x97 (bytes 2-20), usage u at bit u % 8 of byte 2 + u / 8.
    {"HidToolsPlainKeyboard",
     "hidtools-plain-keyboard.hex",
     {{padded({0x01}, 21), {}},
      {padded({0x01, 0x02, 0x10}, 21), {"0x2a", "0x1e"}},                                // Left Shift, A
      {padded({0x01, 0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 21), {"0x4f"}},  // Keypad 1 (0x59)
      {padded({0x01, 0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x01}, 21),
       {"0xe0 0x30"}},  // Volume Up (0x80)
      {padded({0x01}, 21), {"0xaa", "0x9e", "0xcf", "0xe0 0xb0"}}}},
    // NicoHood's single-report NKRO keyboard: modifiers (byte 0), a bitmap
    // of usages 0 to 0x67 (bytes 1-13) and one array key for the usages
    // past it (byte 14).
    {"NicoHoodSingleNkro",
     "arduino-nicohood-nkro-single.hex",
     {{padded({0x00}, 15), {}},
      {padded({0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04}, 15), {"0x1e"}},  // A in both
      {padded({0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F}, 15), {"0xe0 0x20"}},  // Mute in the array
      {padded({0x00}, 15), {"0xe0 0xa0", "0x9e"}}}},
};

class KbdSharedKeyboards : public KbdSteps, public ::testing::WithParamInterface<shared_case> {};

}  // namespace

TEST_P(KbdSharedKeyboards, Records)
{
    const std::vector<uint8_t> d = shared_rdesc(GetParam().file);
    if (d.empty())
        GTEST_SKIP() << "no " << GetParam().file << " under " << devices_dir();
    play(d, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Devices, KbdSharedKeyboards, ::testing::ValuesIn(shared_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KbdDriver, RecordedNkroKeyboardTypesEveryKeyOnce)
{
    // The Genius Imperator's NKRO interface: one bitmap field of Left
    // Control .. Right GUI and then usages 0 to 0x67, typed through by hand:
    // every key of the keyboard once, a few together, and Left Control with
    // C held at the end.
    const std::string path = devices_dir() + "/recordings/hid-recorder/keyboard__kye_0458_4018_2.hid";
    const kt::recording rec = kt::read_recording(path);
    if (rec.rdescs.empty())
        GTEST_SKIP() << "no recording " << path;
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(rec.rdescs[0], &hp);
    ASSERT_NE(kd, nullptr);
    ASSERT_EQ(rec.reports.size(), 231u);
    for (const kt::recorded_report &r : rec.reports)
        send(hp, r.data);
    const strings got = fresh(kd);

    // Each key goes down and up in turn, never twice down; Pause (0x00)
    // has no break code.
    std::map<std::string, bool> down;
    int makes = 0, breaks = 0, pauses = 0;
    for (const std::string &r : got) {
        if (r == "0x00") {
            pauses++;
            continue;
        }
        const size_t last = r.rfind("0x");
        const unsigned code = static_cast<unsigned>(std::stoul(r.substr(last), nullptr, 16));
        char key[32];
        snprintf(key, sizeof key, "%s0x%02x", r.compare(0, 4, "0xe0") == 0 && last > 0 ? "e0 " : "", code & 0x7F);
        const bool make = !(code & 0x80);
        EXPECT_NE(down[key], make) << r << (make ? " pressed again" : " released while up");
        down[key] = make;
        (make ? makes : breaks)++;
    }
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(makes, 112);
    EXPECT_EQ(breaks, 110);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(strings(got.begin(), got.begin() + 4), (strings{"0x01", "0x81", "0x3b", "0xbb"})) << "Esc, F1";
    EXPECT_EQ(strings(got.end() - 2, got.end()), (strings{"0x1d", "0x2e"})) << "Left Control, then C";
}

// --- keypads ------------------------------------------------------------------------

namespace {

// A numeric keypad: three keys and a Num Lock LED.
const std::vector<uint8_t> numeric_keypad = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x07,  // Usage (Keypad)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x07,  //   Usage Page (Keyboard)
    0x19, 0x00,  //   Usage Minimum (0)
    0x29, 0x63,  //   Usage Maximum (Keypad .)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x63,  //   Logical Maximum (0x63)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x03,  //   Report Count (3)
    0x81, 0x00,  //   Input (Data, Array): three keys
    0x05, 0x08,  //   Usage Page (LEDs)
    0x09, 0x01,  //   Usage (Num Lock)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x01,  //   Report Count (1)
    0x91, 0x02,  //   Output (Data, Variable, Absolute): Num Lock, bit 0
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x01,  //   Output (Constant): padding
    0xC0,        // End Collection
};

}  // namespace

TEST_F(KbdLeds, KeypadIsServedAsAKeyboard)
{
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(numeric_keypad, &hp);
    ASSERT_NE(kd, nullptr);
    EXPECT_EQ(kt::nth_appcol(hp, 0)->ha_driver, hid_drivers[0]);
    send(hp, {0x53, 0x59, 0x00});  // Num Lock, Keypad 1
    EXPECT_EQ(fresh(kd), (strings{"0x45", "0x4f"}));
    send(hp, {0x00, 0x59, 0x63});  // Keypad .
    EXPECT_EQ(fresh(kd), (strings{"0xc5", "0x53"}));
    send(hp, {0x00, 0x00, 0x00});
    EXPECT_EQ(fresh(kd), (strings{"0xcf", "0xd3"}));
    status(kd, "2");  // Num Lock
    status(kd, "1");  // Caps Lock: not on this keypad
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{0, {0x01}}, {0, {0x00}}}));
}

TEST_F(KbdLeds, RecordedKeypadIsServedAsAKeyboard)
{
    // The Anton touch pad's first collection: a keypad with modifiers, three
    // LEDs and a 4-key array under report 1.
    const std::vector<uint8_t> d = shared_rdesc("anton-touchpad-1130-3101.hex");
    if (d.empty())
        GTEST_SKIP() << "no anton-touchpad-1130-3101.hex under " << devices_dir();
    hid_parser *hp = nullptr;
    kbd_dev *kd = attach(d, &hp);
    ASSERT_NE(kd, nullptr);
    ASSERT_EQ(hid_appcol_get_usage(kt::nth_appcol(hp, 0)), 0x10007);
    send(hp, {0x01, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00});  // Left Control, C
    EXPECT_EQ(fresh(kd), (strings{"0x1d", "0x2e"}));
    send(hp, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(fresh(kd), (strings{"0x9d", "0xae"}));
    status(kd, "3");  // Caps and Num Lock
    ASSERT_NO_FATAL_FAILURE(finish(kd));
    EXPECT_EQ(written_reports(), (std::vector<written_report>{{1, {0x01, 0x03}}}));
}

}  // namespace
