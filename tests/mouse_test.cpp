// Mouse driver: collections offered through the real dispatch, reports fed
// through the HID core, and the requests checked as the simulated console
// wrote them (one capture line per request: "mouse OP DX DY DZ BUTTONS").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drivers/config.h"
#include "daemon_runner.h"
#include "driver_testutil.h"
#include "drivers/hid_interface.h"
#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "drivers/mouse.h"
#include "paths.h"
#include "platform/cons_mouse.h"
#include "platform/cons_mouse_backend.h"
#include "hid/trace.h"

using ::testing::HasSubstr;

namespace {

// --- fixtures ---------------------------------------------------------------

// Five buttons, X, Y and wheel as signed bytes, and a tilt wheel (AC Pan) in
// a fifth byte, as tilt-wheel mice report them. No report ID.
const std::vector<uint8_t> tilt_mouse = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x05, 0x09,        //   Usage Page (Button)
    0x19, 0x01,        //   Usage Minimum (1)
    0x29, 0x05,        //   Usage Maximum (5)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x95, 0x05,        //   Report Count (5)
    0x75, 0x01,        //   Report Size (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): buttons 1-5, byte 0 bits 0-4
    0x95, 0x01,        //   Report Count (1)
    0x75, 0x03,        //   Report Size (3)
    0x81, 0x01,        //   Input (Constant): padding, byte 0 bits 5-7
    0x05, 0x01,        //   Usage Page (Generic Desktop)
    0x09, 0x30,        //   Usage (X)
    0x09, 0x31,        //   Usage (Y)
    0x09, 0x38,        //   Usage (Wheel)
    0x15, 0x81,        //   Logical Minimum (-127)
    0x25, 0x7F,        //   Logical Maximum (127)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x03,        //   Report Count (3)
    0x81, 0x06,        //   Input (Data, Variable, Relative): X, Y, Wheel, bytes 1-3
    0x05, 0x0C,        //   Usage Page (Consumer)
    0x0A, 0x38, 0x02,  //   Usage (AC Pan)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x06,        //   Input (Data, Variable, Relative): AC Pan, byte 4
    0xC0,              // End Collection
};

// Buttons 0 to 31, one bit each: the report is the 32-bit mask of HID
// button numbers, little endian.
const std::vector<uint8_t> buttons_0_to_31 = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x02,  // Usage (Mouse)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x09,  //   Usage Page (Button)
    0x19, 0x00,  //   Usage Minimum (0): "no button", present in the report all the same
    0x29, 0x1F,  //   Usage Maximum (31)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x95, 0x20,  //   Report Count (32)
    0x75, 0x01,  //   Report Size (1)
    0x81, 0x02,  //   Input (Data, Variable, Absolute): bit n = button n
    0xC0,        // End Collection
};

// An absolute pointer as QEMU's usb-tablet and KVM switches describe one:
// three buttons, X and Y as positions from 0 to 32767, a relative wheel.
const std::vector<uint8_t> tablet = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x03,        //     Usage Maximum (3)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x03,        //     Report Count (3)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute): buttons 1-3, byte 0
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x05,        //     Report Size (5)
    0x81, 0x01,        //     Input (Constant): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x15, 0x00,        //     Logical Minimum (0)
    0x26, 0xFF, 0x7F,  //     Logical Maximum (32767)
    0x75, 0x10,        //     Report Size (16)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x02,        //     Input (Data, Variable, Absolute): X, Y, bytes 1-4
    0x09, 0x38,        //     Usage (Wheel)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x01,        //     Report Count (1)
    0x81, 0x06,        //     Input (Data, Variable, Relative): wheel, byte 5
    0xC0,              //   End Collection
    0xC0,              // End Collection
};

std::vector<uint8_t> tablet_report(uint8_t buttons, uint16_t x, uint16_t y, int8_t wheel)
{
    return {buttons, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
            static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(wheel)};
}

// Ten buttons and a tilt wheel (AC Pan): buttons 9 and 10 share their
// console bits with the tilt. Bytes: buttons 1-8, buttons 9-10 (6 bits
// padding), AC Pan.
const std::vector<uint8_t> ten_buttons_tilt = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x05, 0x09,        //   Usage Page (Button)
    0x19, 0x01,        //   Usage Minimum (1)
    0x29, 0x0A,        //   Usage Maximum (10)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x95, 0x0A,        //   Report Count (10)
    0x75, 0x01,        //   Report Size (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): buttons 1-10
    0x95, 0x01,        //   Report Count (1)
    0x75, 0x06,        //   Report Size (6)
    0x81, 0x01,        //   Input (Constant): padding
    0x05, 0x0C,        //   Usage Page (Consumer)
    0x0A, 0x38, 0x02,  //   Usage (AC Pan)
    0x15, 0x81,        //   Logical Minimum (-127)
    0x25, 0x7F,        //   Logical Maximum (127)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x06,        //   Input (Data, Variable, Relative): AC Pan, byte 2
    0xC0,              // End Collection
};

// Buttons as an array of two indexes, then X: only X may count.
const std::vector<uint8_t> array_buttons = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x02,  // Usage (Mouse)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x09,  //   Usage Page (Button)
    0x19, 0x01,  //   Usage Minimum (1)
    0x29, 0x03,  //   Usage Maximum (3)
    0x15, 0x01,  //   Logical Minimum (1)
    0x25, 0x03,  //   Logical Maximum (3)
    0x95, 0x02,  //   Report Count (2)
    0x75, 0x08,  //   Report Size (8)
    0x81, 0x00,  //   Input (Data, Array): two pressed-button indexes, bytes 0-1
    0x05, 0x01,  //   Usage Page (Generic Desktop)
    0x09, 0x30,  //   Usage (X)
    0x15, 0x81,  //   Logical Minimum (-127)
    0x25, 0x7F,  //   Logical Maximum (127)
    0x95, 0x01,  //   Report Count (1)
    0x81, 0x06,  //   Input (Data, Variable, Relative): X, byte 2
    0xC0,        // End Collection
};

// Buttons in a Constant field (as some descriptors pad with named bits),
// then X: only X may count.
const std::vector<uint8_t> constant_buttons = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x02,  // Usage (Mouse)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x09,  //   Usage Page (Button)
    0x19, 0x01,  //   Usage Minimum (1)
    0x29, 0x08,  //   Usage Maximum (8)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x95, 0x08,  //   Report Count (8)
    0x75, 0x01,  //   Report Size (1)
    0x81, 0x03,  //   Input (Constant, Variable): byte 0
    0x05, 0x01,  //   Usage Page (Generic Desktop)
    0x09, 0x30,  //   Usage (X)
    0x15, 0x81,  //   Logical Minimum (-127)
    0x25, 0x7F,  //   Logical Maximum (127)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x01,  //   Report Count (1)
    0x81, 0x06,  //   Input (Data, Variable, Relative): X, byte 1
    0xC0,        // End Collection
};

// A Mouse collection with one Input (Data, Variable, Relative) field of
// signed slots of `size` bits, one slot per usage (page << 16 | id).
std::vector<uint8_t> axes_mouse(const std::vector<uint32_t> &usages, int size)
{
    std::vector<uint8_t> b;
    for (uint32_t u : usages) {
        const uint16_t page = static_cast<uint16_t>(u >> 16), id = static_cast<uint16_t>(u);
        b.insert(b.end(), {0x06, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)});  // Usage Page
        b.insert(b.end(), {0x0A, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});      // Usage
    }
    switch (size) {
    case 8: b.insert(b.end(), {0x15, 0x81, 0x25, 0x7F}); break;  // Logical Minimum (-127), Maximum (127)
    case 16:
        b.insert(b.end(), {0x16, 0x01, 0x80, 0x26, 0xFF, 0x7F});  // Logical Minimum (-32767), Maximum (32767)
        break;
    default:  // Logical Minimum (-2147483648), Maximum (2147483647)
        b.insert(b.end(), {0x17, 0x00, 0x00, 0x00, 0x80, 0x27, 0xFF, 0xFF, 0xFF, 0x7F});
        break;
    }
    b.insert(b.end(), {0x75, static_cast<uint8_t>(size)});                // Report Size
    b.insert(b.end(), {0x95, static_cast<uint8_t>(usages.size())});       // Report Count
    b.insert(b.end(), {0x81, 0x06});                                      // Input (Data, Variable, Relative)
    return kt::app_collection(0x01, 0x02, b);
}

// The report for axes_mouse: each value in `size` bits, little endian.
std::vector<uint8_t> axes_report(const std::vector<int32_t> &values, int size)
{
    std::vector<uint8_t> r;
    for (int32_t v : values)
        for (int k = 0; k < size / 8; k++)
            r.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    return r;
}

std::string line(int dx, int dy, int dz, unsigned buttons)
{
    char buf[96];
    snprintf(buf, sizeof buf, "mouse 7 %d %d %d 0x%03x", dx, dy, dz, buttons);
    return buf;
}

// A console whose opens and submits fail as a test says, and that keeps
// what it was given: the usages of each open, the events of each submit.
using events = std::vector<std::pair<uint32_t, int32_t>>;
extern const cons_mouse_ops fake_ops;
struct fake_console {
    int open_errno = 0;
    int failing_submits = 0;
    int submits = 0;
    cons_mouse pointer = {&fake_ops, 42};
    std::vector<const cons_mouse *> handles;
    std::vector<events> reports;
    std::vector<std::vector<cons_mouse_usage>> usages;  // of each open
    std::vector<input_identity> ids;
} fake;

cons_mouse *fake_open(const cons_mouse_desc *desc)
{
    if (fake.open_errno) {
        errno = fake.open_errno;
        return nullptr;
    }
    fake.usages.emplace_back(desc->usages, desc->usages + desc->count);
    fake.ids.push_back(desc->id ? *desc->id : input_identity{});
    return &fake.pointer;
}

int fake_submit(cons_mouse *m, const cons_mouse_event *ev, int count)
{
    fake.submits++;
    fake.handles.push_back(m);
    if (fake.failing_submits > 0) {
        fake.failing_submits--;
        errno = EIO;
        return -1;
    }
    events e;
    for (int i = 0; i < count; i++)
        e.emplace_back(ev[i].usage, *ev[i].value);
    fake.reports.push_back(e);
    return 0;
}

int fake_close(cons_mouse *)
{
    return 0;
}

const cons_mouse_ops fake_ops = {"fake", fake_open, fake_submit, fake_close};

// The usages of an open as rows: usage, min, max, flags.
using usage_row = std::tuple<uint32_t, int32_t, int32_t, uint32_t>;
using usage_rows = std::vector<usage_row>;
usage_rows usage_list(const std::vector<cons_mouse_usage> &u)
{
    usage_rows r;
    for (const cons_mouse_usage &x : u)
        r.emplace_back(x.usage, x.min, x.max, x.flags);
    return r;
}

// --- the test bench ---------------------------------------------------------

class MouseDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::hid_reset_hooks();
        config_init();
        option_config.mouse_attach = 1;
        capture = dir.file("mouse.log");
        setenv("KELMO_SIM_MOUSE", capture.c_str(), 1);
        cons_mouse_set_backend(&cons_mouse_sim_ops);
        fake = fake_console();
        hi = kt::make_interface("ugen0.2", 1, 0x046d, 0xc52b);
    }
    void TearDown() override
    {
        for (hid_parser *hp : parsers) {
            for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
                // Only the mouse driver is switched on here, so every private
                // pointer is a mouse_dev.
                auto *dev = static_cast<mouse_dev *>(hid_appcol_get_private(ha));
                if (dev && dev->cm)
                    cons_mouse_close(dev->cm);
                std::free(dev);
            }
            hid_parser_free(hp);
        }
        option_config.mouse_attach = 0;
        default_config.mouse_attach = 0;
        config_init();
        unsetenv("KELMO_SIM_MOUSE");
        cons_mouse_set_backend(nullptr);
        kt::hid_reset_hooks();
    }

    // Parses d for the test interface and runs the real driver dispatch.
    hid_parser *attach(const std::vector<uint8_t> &d)
    {
        hid_parser *hp = kt::parse(d);
        if (!hp)
            return nullptr;
        parsers.push_back(hp);
        hid_parser_set_private(hp, hi.get());
        hid_parser_attach_drivers(hp);
        return hp;
    }
    // Parses d without dispatch, for calling the driver directly.
    hid_parser *parse_only(const std::vector<uint8_t> &d)
    {
        hid_parser *hp = kt::parse(d);
        if (hp) {
            parsers.push_back(hp);
            hid_parser_set_private(hp, hi.get());
        }
        return hp;
    }
    static void send(hid_parser *hp, const std::vector<uint8_t> &report)
    {
        hid_parser_recv_data(hp, report.data(), static_cast<int>(report.size()));
    }
    std::vector<std::string> requests() const { return kt::file_lines(capture); }

    kt::TempDir dir;
    std::string capture;
    std::unique_ptr<hid_interface> hi;
    std::vector<hid_parser *> parsers;
};

const hid_driver *mouse_entry()
{
    return hid_drivers[1];
}

// --- attach and dispatch ------------------------------------------------------

TEST_F(MouseDriver, DispatchAttachesAndEveryReportGivesOneRequest)
{
    hid_parser *hp = attach(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_driver, mouse_entry());
    EXPECT_EQ(hp->hp_attached, 1);
    ASSERT_NE(hid_appcol_get_private(ha), nullptr);
    EXPECT_NE(static_cast<mouse_dev *>(hid_appcol_get_private(ha))->cm, nullptr);

    send(hp, {0x01, 0x05, 0xFD, 0x00, 0x00});  // left pressed, X +5, Y -3
    send(hp, {0x01, 0x00, 0x00, 0x00, 0x00});  // left held, no motion
    send(hp, {0x00, 0x00, 0x00, 0x00, 0x00});  // released: still a request, so the console sees it
    EXPECT_EQ(requests(), (std::vector<std::string>{line(5, -3, 0, 0x001), line(0, 0, 0, 0x001),
                                                     line(0, 0, 0, 0x000)}));
}

TEST_F(MouseDriver, AttachCalledDirectlyOpensTheConsole)
{
    hid_parser *hp = parse_only(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    EXPECT_EQ(mouse_attach(ha), 0);
    auto *dev = static_cast<mouse_dev *>(hid_appcol_get_private(ha));
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(dev->cm, nullptr);
    mouse_recv(ha, kt::nth_report(ha, 0));  // nothing decoded yet: all slots 0
    EXPECT_EQ(requests(), std::vector<std::string>{line(0, 0, 0, 0)});
}

TEST_F(MouseDriver, ConsoleThatCannotBeOpenedLeavesTheCollectionAlone)
{
    cons_mouse_set_backend(&fake_ops);
    fake.open_errno = ENOENT;
    kt::start_log();
    hid_parser *hp = attach(tilt_mouse);
    std::string err = kt::end_log();
    ASSERT_NE(hp, nullptr);
    EXPECT_THAT(err, HasSubstr("ugen0.2[1] could not open /dev/consolectl: No such file or directory"));
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_driver, nullptr);
    EXPECT_EQ(hp->hp_attached, 0);
    send(hp, {0x01, 0x05, 0x00, 0x00, 0x00});
    EXPECT_EQ(fake.submits, 0);
}

TEST_F(MouseDriver, FailedRequestIsLoggedAndTheNextReportGoesThrough)
{
    cons_mouse_set_backend(&fake_ops);
    fake.failing_submits = 1;
    hid_parser *hp = attach(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    kt::start_log();
    send(hp, {0x01, 0x05, 0x00, 0x00, 0x00});
    send(hp, {0x02, 0x00, 0x03, 0x00, 0x00});
    std::string err = kt::end_log();

    const std::string msg = "ugen0.2[1] could not submit mouse data: ioctl failed: Input/output error";
    EXPECT_THAT(err, HasSubstr(msg));
    EXPECT_EQ(err.find(msg), err.rfind(msg)) << "one message for the one failure: " << err;
    EXPECT_EQ(fake.handles, (std::vector<const cons_mouse *>{&fake.pointer, &fake.pointer}));
    ASSERT_EQ(fake.reports.size(), 1u);
    // Buttons 1-5, X, Y, Wheel, AC Pan, slot by slot.
    EXPECT_EQ(fake.reports[0], (events{{0x90001, 0}, {0x90002, 1}, {0x90003, 0}, {0x90004, 0}, {0x90005, 0},
                                       {0x10030, 0}, {0x10031, 3}, {0x10038, 0}, {0xC0238, 0}}));
}

// --- match ------------------------------------------------------------------

struct match_case {
    const char *name;
    int32_t option;   // option_config.mouse_attach (-m)
    int32_t deflt;    // default section
    int32_t section;  // the device's own section; 0 = no section
    uint16_t page, usage;
    int want;
};

class MouseMatch : public MouseDriver, public ::testing::WithParamInterface<match_case> {};

TEST_P(MouseMatch, Priority)
{
    const match_case &c = GetParam();
    option_config.mouse_attach = c.option;
    default_config.mouse_attach = c.deflt;
    std::unique_ptr<device_config> dc;
    if (c.section) {
        dc = kt::device_section(hi.get());
        dc->mouse_attach = c.section;
        config_append_device(dc.get());
    }
    const std::vector<uint8_t> body = {
        0x05, 0x01,  // Usage Page (Generic Desktop)
        0x09, 0x30,  // Usage (X)
        0x15, 0x81,  // Logical Minimum (-127)
        0x25, 0x7F,  // Logical Maximum (127)
        0x75, 0x08,  // Report Size (8)
        0x95, 0x01,  // Report Count (1)
        0x81, 0x06,  // Input (Data, Variable, Relative)
    };
    hid_parser *hp = parse_only(kt::app_collection(c.page, c.usage, body));
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(mouse_match(kt::nth_appcol(hp, 0)), c.want);
    config_init();  // before dc goes
}

const match_case match_cases[] = {
    {"OptionOnMouse", 1, 0, 0, 0x01, 0x02, 10},
    {"NothingSaysYes", 0, 0, 0, 0x01, 0x02, 0},
    {"DefaultSectionOn", 0, 1, 0, 0x01, 0x02, 10},
    {"DefaultSectionNo", 0, -1, 0, 0x01, 0x02, 0},
    {"DeviceSectionOn", 0, 0, 1, 0x01, 0x02, 10},
    {"DeviceSectionNoBeatsOption", 1, 1, -1, 0x01, 0x02, 0},
    {"PointerIsNoMouse", 1, 0, 0, 0x01, 0x01, 0},
    {"Keyboard", 1, 0, 0, 0x01, 0x06, 0},
    {"ConsumerControl", 1, 0, 0, 0x0C, 0x01, 0},
    {"MouseUsageOnOtherPage", 1, 0, 0, 0x0C, 0x02, 0},
};

INSTANTIATE_TEST_SUITE_P(Settings, MouseMatch, ::testing::ValuesIn(match_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- buttons ----------------------------------------------------------------

struct button_case {
    const char *name;
    uint32_t hid_buttons;  // bit n = HID button n pressed
    unsigned want;
};

class MouseButtons : public MouseDriver, public ::testing::WithParamInterface<button_case> {};

TEST_P(MouseButtons, ConsoleMask)
{
    hid_parser *hp = attach(buttons_0_to_31);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    const uint32_t b = GetParam().hid_buttons;
    send(hp, {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b >> 16),
              static_cast<uint8_t>(b >> 24)});
    EXPECT_EQ(requests(), std::vector<std::string>{line(0, 0, 0, GetParam().want)});
}

constexpr uint32_t B(int n)
{
    return 1u << n;
}

const button_case button_cases[] = {
    {"Button1IsLeft", B(1), 0x001},
    {"Button2IsRight", B(2), 0x004},
    {"Button3IsMiddle", B(3), 0x002},
    {"Buttons1And2", B(1) | B(2), 0x005},
    {"FirstThree", B(1) | B(2) | B(3), 0x007},
    {"Button4", B(4), 0x008},
    {"Button5", B(5), 0x010},
    {"Button8", B(8), 0x080},
    {"Button9SharesTheTiltLeftBit", B(9), 0x100},
    {"Button30", B(30), 0x20000000},
    {"Button0Ignored", B(0), 0x000},
    {"Button31Ignored", B(31), 0x000},
    {"All", 0xFFFFFFFF, 0x3FFFFFFF},
    {"None", 0, 0x000},
};

INSTANTIATE_TEST_SUITE_P(Mask, MouseButtons, ::testing::ValuesIn(button_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Only Data Variable fields are read: buttons of an array or a constant
// field add nothing, while X beside them still counts.
struct ignored_case {
    const char *name;
    const std::vector<uint8_t> *rdesc;
    std::vector<uint8_t> report;
};

class MouseIgnoredFields : public MouseDriver, public ::testing::WithParamInterface<ignored_case> {};

TEST_P(MouseIgnoredFields, OnlyXCounts)
{
    hid_parser *hp = attach(*GetParam().rdesc);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    send(hp, GetParam().report);
    EXPECT_EQ(requests(), std::vector<std::string>{line(7, 0, 0, 0)});
}

const ignored_case ignored_cases[] = {
    {"ArrayButtons", &array_buttons, {0x01, 0x02, 0x07}},  // buttons 1 and 2 "pressed", X +7
    {"ConstantButtons", &constant_buttons, {0xFF, 0x07}},   // every bit set, X +7
};

INSTANTIATE_TEST_SUITE_P(Fields, MouseIgnoredFields, ::testing::ValuesIn(ignored_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- motion, wheels and tilt ---------------------------------------------------

constexpr uint32_t X = 0x10030, Y = 0x10031, Z = 0x10032, RX = 0x10033, WHEEL = 0x10038, GD48 = 0x10048,
                   VX = 0x10040, PAN = 0xC0238, VOLUME = 0xC00E0;

struct axis_case {
    const char *name;
    std::vector<uint32_t> usages;
    int size;
    std::vector<int32_t> values;
    int dx, dy, dz;
    unsigned buttons;
};

class MouseAxes : public MouseDriver, public ::testing::WithParamInterface<axis_case> {};

TEST_P(MouseAxes, Request)
{
    const axis_case &c = GetParam();
    hid_parser *hp = attach(axes_mouse(c.usages, c.size));
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    send(hp, axes_report(c.values, c.size));
    EXPECT_EQ(requests(), std::vector<std::string>{line(c.dx, c.dy, c.dz, c.buttons)});
}

const axis_case axis_cases[] = {
    {"Motion", {X, Y}, 8, {5, -3}, 5, -3, 0, 0},
    {"MotionIsNotClamped", {X, Y}, 16, {-2000, 32767}, -2000, 32767, 0, 0},
    {"LaterSlotOverwrites", {X, X}, 8, {3, 4}, 4, 0, 0, 0},
    {"WheelForwardIsNegative", {WHEEL}, 8, {1}, 0, 0, -1, 0},
    {"WheelBackwardIsPositive", {WHEEL}, 8, {-3}, 0, 0, 3, 0},
    {"ZAlone", {Z}, 8, {5}, 0, 0, -5, 0},
    {"WheelBeatsZ", {Z, WHEEL}, 8, {5, 2}, 0, 0, -2, 0},
    {"WheelAtRestStillBeatsZ", {Z, WHEEL}, 8, {5, 0}, 0, 0, 0, 0},
    {"Usage48BeatsZ", {Z, GD48}, 8, {5, 3}, 0, 0, -3, 0},
    {"WheelBeatsUsage48", {GD48, WHEEL, Z}, 8, {3, 1, 5}, 0, 0, -1, 0},
    {"PanLeftIsTiltLeft", {PAN}, 8, {-1}, 0, 0, 0, 0x100},
    {"PanRightIsTiltRight", {PAN}, 8, {1}, 0, 0, 0, 0x200},
    {"PanAtRestNoTilt", {PAN}, 8, {0}, 0, 0, 0, 0},
    {"PanIsNoWheel", {PAN, X}, 8, {-5, 2}, 2, 0, 0, 0x100},
    {"UnrecognisedUsages", {RX, VX, VOLUME}, 8, {7, 9, 1}, 0, 0, 0, 0},
    {"MotionAtTheLimit", {X, Y}, 32, {INT32_MIN, INT32_MAX}, INT32_MIN, INT32_MAX, 0, 0},
    // The one wheel value without a negation saturates instead of wrapping.
    {"WheelAtTheLimit", {WHEEL}, 32, {INT32_MIN}, 0, 0, INT32_MAX, 0},
    {"WheelMaximum", {WHEEL}, 32, {INT32_MAX}, 0, 0, -INT32_MAX, 0},
};

INSTANTIATE_TEST_SUITE_P(Values, MouseAxes, ::testing::ValuesIn(axis_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- trace --------------------------------------------------------------------

TEST_F(MouseDriver, TraceLineAtVerbose2ShowsTiltOnlyAsDt)
{
    hid_parser *hp = attach(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    verbose = 2;
    ::testing::internal::CaptureStdout();
    send(hp, {0x03, 0x05, 0xFD, 0x01, 0xFF});  // buttons 1+2, X +5, Y -3, wheel +1, pan -1
    send(hp, {0x04, 0x00, 0x00, 0x00, 0x01});  // button 3, pan +1
    send(hp, {0x00, 0x00, 0x00, 0x00, 0x00});
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(out,
              "ugen0.2[1]-> mouse received data: dx(5) dy(-3) dw(-1) dt(1) btn(0x5)\n"
              "ugen0.2[1]-> mouse received data: dx(0) dy(0) dw(0) dt(-1) btn(0x2)\n"
              "ugen0.2[1]-> mouse received data: dx(0) dy(0) dw(0) dt(0) btn(0)\n");
    EXPECT_EQ(requests(), (std::vector<std::string>{line(5, -3, -1, 0x105), line(0, 0, 0, 0x202),
                                                     line(0, 0, 0, 0x000)}));
}

TEST_F(MouseDriver, TraceShowsOnlyTheWheelUsageAsDw)
{
    hid_parser *hp = attach(axes_mouse({GD48, Z}, 8));
    ASSERT_NE(hp, nullptr);
    verbose = 2;
    ::testing::internal::CaptureStdout();
    send(hp, {0x02, 0x05});
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(out, "ugen0.2[1]-> mouse received data: dx(0) dy(0) dw(0) dt(0) btn(0)\n");
    EXPECT_EQ(requests(), std::vector<std::string>{line(0, 0, -2, 0)});
}

TEST_F(MouseDriver, NoTraceAtVerbose1)
{
    hid_parser *hp = attach(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    verbose = 1;
    ::testing::internal::CaptureStdout();
    send(hp, {0x03, 0x05, 0xFD, 0x01, 0xFF});
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(out, "");
    EXPECT_EQ(requests().size(), 1u);
}

// --- real devices ---------------------------------------------------------------

// Logitech Unifying virtual mouse: report ID 2, 16 buttons, 12-bit X and Y,
// wheel and AC Pan.
std::vector<uint8_t> dj_report(uint16_t buttons, int x, int y, int wheel, int pan)
{
    const uint32_t ux = static_cast<uint32_t>(x) & 0xFFF, uy = static_cast<uint32_t>(y) & 0xFFF;
    return {0x02,
            static_cast<uint8_t>(buttons),
            static_cast<uint8_t>(buttons >> 8),
            static_cast<uint8_t>(ux),
            static_cast<uint8_t>((ux >> 8) | ((uy & 0xF) << 4)),
            static_cast<uint8_t>(uy >> 4),
            static_cast<uint8_t>(wheel),
            static_cast<uint8_t>(pan)};
}

TEST_F(MouseDriver, LogitechDjMouse)
{
    const std::string path = kt::shared_dir() + "/reference/devices/rdesc/logitech-dj-mouse.hex";
    KT_NEED_SHARED(path);
    hid_parser *hp = attach(kt::parse_hex(kt::read_file(path)));
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);

    send(hp, dj_report(0x8003, -2047, 2047, 1, -1));  // buttons 1, 2 and 16
    send(hp, dj_report(0x0004, 1, -1, -1, 1));        // button 3
    send(hp, dj_report(0x0000, 0, 0, 0, 0));
    const std::vector<uint8_t> other_id = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
    send(hp, other_id);  // no report of the device: dropped before the driver
    EXPECT_EQ(requests(), (std::vector<std::string>{line(-2047, 2047, -1, 0x8105), line(1, -1, 1, 0x202),
                                                     line(0, 0, 0, 0)}));
}

// KYE MousePen i608X v2 turning its wheel: of its collections two are mice
// (report 8 relative, report 9 absolute); the recording holds report 8 only.
TEST_F(MouseDriver, KyeMousePenWheelRecording)
{
    const std::string path = kt::shared_dir() +
                             "/reference/devices/recordings/usbhid-dump-converted/"
                             "KYE_MousePen_i608X_v2__mouse_wheel.hid";
    KT_NEED_SHARED(path);
    kt::recording rec = kt::read_recording(path);
    ASSERT_EQ(rec.rdescs.size(), 1u);
    hid_parser *hp = attach(rec.rdescs[0]);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 2);

    // Report 9's collection has absolute X and Y: it says so when it opens.
    std::vector<std::string> want = {"mouse-abs 0 20480 0 15360"};
    int wheel_steps = 0;
    for (const kt::recorded_report &r : rec.reports) {
        send(hp, r.data);
        ASSERT_EQ(r.data.size(), 6u);
        ASSERT_EQ(r.data[0], 8);
        // Bytes: ID, buttons 1-3 in bits 0-2, X, Y, wheel (signed), an undefined usage.
        const unsigned b = r.data[1];
        const unsigned mask = (b & 1 ? 0x001 : 0) | (b & 2 ? 0x004 : 0) | (b & 4 ? 0x002 : 0);
        const int wheel = static_cast<int8_t>(r.data[4]);
        wheel_steps += wheel != 0;
        want.push_back(line(static_cast<int8_t>(r.data[2]), static_cast<int8_t>(r.data[3]), -wheel, mask));
    }
    EXPECT_GT(wheel_steps, 0);
    EXPECT_EQ(requests(), want);
}

// --- absolute pointers ----------------------------------------------------------

// Positions are no motion: the console gets the way from one position to
// the next (none before the first), the capture line the position itself.
TEST_F(MouseDriver, AbsolutePointerSendsMotionBetweenPositions)
{
    hid_parser *hp = attach(tablet);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    const struct {
        std::vector<uint8_t> report;
        const char *line;
    } steps[] = {
        {tablet_report(0, 16384, 8192, 0), "mouse 7 0 0 0 0x000 abs 16384 8192"},
        {tablet_report(0, 16384, 8192, 0), "mouse 7 0 0 0 0x000 abs 16384 8192"},  // it stays where it is
        {tablet_report(1, 16384, 8192, 0), "mouse 7 0 0 0 0x001 abs 16384 8192"},
        {tablet_report(1, 16400, 8000, 0), "mouse 7 16 -192 0 0x001 abs 16400 8000"},
        {tablet_report(0, 16400, 8000, 1), "mouse 7 0 0 -1 0x000 abs 16400 8000"},
        {tablet_report(4, 0, 32767, 0), "mouse 7 -16400 24767 0 0x002 abs 0 32767"},
        {tablet_report(0, 32767, 0, 0), "mouse 7 32767 -32767 0 0x000 abs 32767 0"},
    };
    std::vector<std::string> want = {"mouse-abs 0 32767 0 32767"};
    for (const auto &s : steps) {
        send(hp, s.report);
        want.push_back(s.line);
    }
    EXPECT_EQ(requests(), want);
}

TEST_F(MouseDriver, AbsolutePointerOpensWithTheAxesAndTheDeviceIdentity)
{
    cons_mouse_set_backend(&fake_ops);
    hi->ident = {INPUT_BUS_USB, 0x0627, 0x0001, 0x0001, "QEMU QEMU USB Tablet", "usb-1-3/input0", "28754-1", 1};
    hid_parser *hp = attach(tablet);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(fake.usages.size(), 1u);
    EXPECT_EQ(usage_list(fake.usages[0]), (usage_rows{{0x90001, 0, 1, 0},
                                                      {0x90002, 0, 1, 0},
                                                      {0x90003, 0, 1, 0},
                                                      {0x10030, 0, 32767, 0},
                                                      {0x10031, 0, 32767, 0},
                                                      {0x10038, -127, 127, CONS_MOUSE_RELATIVE}}));
    const input_identity &id = fake.ids[0];
    EXPECT_EQ(id.bustype, 0x03);
    EXPECT_EQ(id.vendor, 0x0627);
    EXPECT_EQ(id.product, 0x0001);
    EXPECT_EQ(id.version, 0x0001);
    EXPECT_STREQ(id.name, "QEMU QEMU USB Tablet");  // the device's only collection: no suffix
    EXPECT_STREQ(id.phys, "usb-1-3/input0");
    EXPECT_STREQ(id.uniq, "28754-1");

    send(hp, tablet_report(1, 100, 200, 0));
    send(hp, tablet_report(1, 90, 260, -1));
    ASSERT_EQ(fake.reports.size(), 2u);
    EXPECT_EQ(fake.reports[1],
              (events{{0x90001, 1}, {0x90002, 0}, {0x90003, 0}, {0x10030, 90}, {0x10031, 260}, {0x10038, -1}}));
}

TEST_F(MouseDriver, RelativeMouseOpensRelativeWithItsIdentity)
{
    cons_mouse_set_backend(&fake_ops);
    hi->ident = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x0111, "Logitech USB Receiver", "usb-2-1.4/input1", "", 2};
    ASSERT_NE(attach(tilt_mouse), nullptr);
    ASSERT_EQ(fake.usages.size(), 1u);
    const usage_rows rows = usage_list(fake.usages[0]);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[5], (usage_row{0x10030, -127, 127, CONS_MOUSE_RELATIVE}));
    EXPECT_EQ(rows[8], (usage_row{0xC0238, -127, 127, CONS_MOUSE_RELATIVE}));
    const input_identity &id = fake.ids[0];
    EXPECT_EQ(id.version, 0x0111);
    EXPECT_STREQ(id.name, "Logitech USB Receiver Mouse");
    EXPECT_STREQ(id.phys, "usb-2-1.4/input1");
}

// A pen that reports through a Mouse collection (UC-Logic PF1209, report
// 9): three buttons, X and Y as positions, Tip Pressure 0-1023. The
// pressure goes to the pointer with its range; the console's record is
// the absolute mouse it always was.
const std::vector<uint8_t> pressure_pen = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x09,        //   Report ID (9)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x03,        //     Usage Maximum (3)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x03,        //     Report Count (3)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute): buttons 1-3
    0x95, 0x05,        //     Report Count (5)
    0x81, 0x01,        //     Input (Constant): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x15, 0x00,        //     Logical Minimum (0)
    0x26, 0xFF, 0x7F,  //     Logical Maximum (32767)
    0x95, 0x02,        //     Report Count (2)
    0x75, 0x10,        //     Report Size (16)
    0x81, 0x02,        //     Input (Data, Variable, Absolute): X, Y
    0x05, 0x0D,        //     Usage Page (Digitizer)
    0x09, 0x30,        //     Usage (Tip Pressure)
    0x26, 0xFF, 0x03,  //     Logical Maximum (1023)
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x10,        //     Report Size (16)
    0x81, 0x02,        //     Input (Data, Variable, Absolute): Tip Pressure
    0xC0,              //   End Collection
    0xC0,              // End Collection
};

TEST_F(MouseDriver, PenInAMouseCollectionGivesItsPressure)
{
    cons_mouse_set_backend(&fake_ops);
    hid_parser *hp = attach(pressure_pen);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(fake.usages.size(), 1u);
    EXPECT_EQ(usage_list(fake.usages[0]), (usage_rows{{0x90001, 0, 1, 0},
                                                      {0x90002, 0, 1, 0},
                                                      {0x90003, 0, 1, 0},
                                                      {0x10030, 0, 32767, 0},
                                                      {0x10031, 0, 32767, 0},
                                                      {0xD0030, 0, 1023, 0}}));
    send(hp, {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x01});
    ASSERT_EQ(fake.reports.size(), 1u);
    EXPECT_EQ(fake.reports[0],
              (events{{0x90001, 0}, {0x90002, 0}, {0x90003, 0}, {0x10030, 0}, {0x10031, 0}, {0xD0030, 511}}));

    cons_mouse_set_backend(&cons_mouse_sim_ops);
    hid_parser *sim = attach(pressure_pen);
    ASSERT_NE(sim, nullptr);
    send(sim, {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x01});
    send(sim, {0x09, 0x01, 0x10, 0x00, 0x20, 0x00, 0x00, 0x02});
    EXPECT_EQ(requests(), (std::vector<std::string>{"mouse-abs 0 32767 0 32767", "mouse 7 0 0 0 0x000 abs 0 0",
                                                     "mouse 7 16 32 0 0x001 abs 16 32"}));
}

// KYE MousePen i608X v2: report 8 is a relative mouse, report 9 the pen as
// an absolute mouse (buttons, In Range, X 0-20480, Y 0-15360).
TEST_F(MouseDriver, KyeMousePenAbsoluteAndRelativeCollections)
{
    const std::string path = kt::shared_dir() + "/reference/devices/rdesc/kye-mousepen-i608x-v2-orig.hex";
    if (!kt::path_exists(path))
        GTEST_SKIP() << "no shared descriptor " << path;
    hid_parser *hp = attach(kt::parse_hex(kt::read_file(path)));
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 2);
    send(hp, {0x09, 0x80, 0x00, 0x28, 0x00, 0x1E});  // in range at 10240, 7680
    send(hp, {0x09, 0x81, 0x10, 0x28, 0x00, 0x1E});  // tip (button 1) down, 16 to the right
    send(hp, {0x08, 0x00, 0x05, 0xFB, 0x00, 0x00});  // the relative mouse: 5 right, 5 up
    send(hp, {0x09, 0x80, 0x00, 0x28, 0x00, 0x1F});  // tip up, back 16, 256 down
    EXPECT_EQ(requests(), (std::vector<std::string>{"mouse-abs 0 20480 0 15360",
                                                     "mouse 7 0 0 0 0x000 abs 10240 7680",
                                                     "mouse 7 16 0 0 0x001 abs 10256 7680",
                                                     "mouse 7 5 -5 0 0x000",
                                                     "mouse 7 -16 256 0 0x000 abs 10240 7936"}));
}

// TinyUSB's absolute mouse: five buttons, X and Y 0-32767, wheel, AC Pan.
TEST_F(MouseDriver, TinyUsbAbsoluteMouse)
{
    const std::string path = kt::shared_dir() + "/reference/devices/rdesc/tinyusb-absmouse.hex";
    if (!kt::path_exists(path))
        GTEST_SKIP() << "no shared descriptor " << path;
    hid_parser *hp = attach(kt::parse_hex(kt::read_file(path)));
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    send(hp, {0x00, 0xFF, 0x3F, 0xFF, 0x3F, 0x00, 0x00});  // the middle of the screen
    send(hp, {0x10, 0xFF, 0x3F, 0xFF, 0x3F, 0x01, 0xFF});  // button 5, wheel forward, tilt left
    send(hp, {0x00, 0x00, 0x40, 0xFE, 0x3F, 0x00, 0x00});
    EXPECT_EQ(requests(), (std::vector<std::string>{"mouse-abs 0 32767 0 32767",
                                                     "mouse 7 0 0 0 0x000 abs 16383 16383",
                                                     "mouse 7 0 0 -1 0x110 abs 16383 16383",
                                                     "mouse 7 1 -1 0 0x000 abs 16384 16382"}));
}

// Positions across the whole 32-bit range: the motion saturates.
TEST_F(MouseDriver, AbsoluteMotionSaturates)
{
    const std::vector<uint8_t> body = {
        0x05, 0x01,                          // Usage Page (Generic Desktop)
        0x09, 0x30,                          // Usage (X)
        0x17, 0x00, 0x00, 0x00, 0x80,        // Logical Minimum (-2147483648)
        0x27, 0xFF, 0xFF, 0xFF, 0x7F,        // Logical Maximum (2147483647)
        0x75, 0x20,                          // Report Size (32)
        0x95, 0x01,                          // Report Count (1)
        0x81, 0x02,                          // Input (Data, Variable, Absolute): X, bytes 0-3
    };
    hid_parser *hp = attach(kt::app_collection(0x01, 0x02, body));
    ASSERT_NE(hp, nullptr);
    send(hp, {0x00, 0x00, 0x00, 0x80});
    send(hp, {0xFF, 0xFF, 0xFF, 0x7F});
    send(hp, {0x00, 0x00, 0x00, 0x80});
    EXPECT_EQ(requests(), (std::vector<std::string>{"mouse-abs -2147483648 2147483647 0 0",
                                                     "mouse 7 0 0 0 0x000 abs -2147483648 -",
                                                     "mouse 7 2147483647 0 0 0x000 abs 2147483647 -",
                                                     "mouse 7 -2147483648 0 0 0x000 abs -2147483648 -"}));
}

// X relative and Y absolute: not an absolute pointer, every value is motion.
TEST_F(MouseDriver, MixedAxesStayRelative)
{
    const std::vector<uint8_t> body = {
        0x05, 0x01,        // Usage Page (Generic Desktop)
        0x09, 0x30,        // Usage (X)
        0x15, 0x81,        // Logical Minimum (-127)
        0x25, 0x7F,        // Logical Maximum (127)
        0x75, 0x08,        // Report Size (8)
        0x95, 0x01,        // Report Count (1)
        0x81, 0x06,        // Input (Data, Variable, Relative): X, byte 0
        0x09, 0x31,        // Usage (Y)
        0x15, 0x00,        // Logical Minimum (0)
        0x26, 0xFF, 0x00,  // Logical Maximum (255)
        0x81, 0x02,        // Input (Data, Variable, Absolute): Y, byte 1
    };
    hid_parser *hp = attach(kt::app_collection(0x01, 0x02, body));
    ASSERT_NE(hp, nullptr);
    send(hp, {0x03, 0x64});
    send(hp, {0x03, 0x64});
    EXPECT_EQ(requests(), (std::vector<std::string>{line(3, 100, 0, 0), line(3, 100, 0, 0)}));
}

TEST_F(MouseDriver, AbsolutePointerTracesItsAxesAndPositions)
{
    verbose = 1;
    ::testing::internal::CaptureStdout();
    hid_parser *hp = attach(tablet);
    verbose = 2;
    send(hp, tablet_report(0, 300, 400, 0));
    send(hp, tablet_report(0, 310, 390, 0));
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(out,
              "ugen0.2[1]-> mouse absolute pointer: x(0..32767) y(0..32767)\n"
              "ugen0.2[1]-> mouse received data: dx(0) dy(0) dw(0) dt(0) btn(0)\n"
              "ugen0.2[1]-> mouse position: x(300) y(400)\n"
              "ugen0.2[1]-> mouse received data: dx(10) dy(-10) dw(0) dt(0) btn(0)\n"
              "ugen0.2[1]-> mouse position: x(310) y(390)\n");
}

// --- buttons 9 and 10 beside the tilt -------------------------------------------

// The console mask cannot tell button 9 from a tilt to the left; the
// events can: buttons 9 and 10 as buttons, the tilt as AC Pan.
struct tilt_case {
    const char *name;
    uint16_t hid_buttons;  // bit n-1 = HID button n
    int8_t pan;
    unsigned mask;         // the console's
};

class MouseButtonsBesideTilt : public MouseDriver, public ::testing::WithParamInterface<tilt_case> {};

TEST_P(MouseButtonsBesideTilt, EventsAndConsoleMask)
{
    const tilt_case &c = GetParam();
    cons_mouse_set_backend(&fake_ops);
    hid_parser *hp = attach(ten_buttons_tilt);
    ASSERT_NE(hp, nullptr);
    const std::vector<uint8_t> report = {static_cast<uint8_t>(c.hid_buttons), static_cast<uint8_t>(c.hid_buttons >> 8),
                                         static_cast<uint8_t>(c.pan)};
    send(hp, report);
    ASSERT_EQ(fake.reports.size(), 1u);
    const events &e = fake.reports[0];
    ASSERT_EQ(e.size(), 11u);
    EXPECT_EQ(e[8], (std::pair<uint32_t, int32_t>{0x90009, (c.hid_buttons >> 8) & 1}));
    EXPECT_EQ(e[9], (std::pair<uint32_t, int32_t>{0x9000a, (c.hid_buttons >> 9) & 1}));
    EXPECT_EQ(e[10], (std::pair<uint32_t, int32_t>{0xC0238, c.pan}));

    cons_mouse_set_backend(&cons_mouse_sim_ops);
    hid_parser *sim = attach(ten_buttons_tilt);
    ASSERT_NE(sim, nullptr);
    send(sim, report);
    EXPECT_EQ(requests(), std::vector<std::string>{line(0, 0, 0, c.mask)});
}

const tilt_case tilt_cases[] = {
    {"Button9", 0x100, 0, 0x100},
    {"Button10", 0x200, 0, 0x200},
    {"TiltLeft", 0, -1, 0x100},
    {"TiltRight", 0, 1, 0x200},
    {"Button9WhileTiltingRight", 0x100, 1, 0x300},
    {"Button1And10", 0x201, 0, 0x201},
    {"StrongPanKeepsItsSteps", 0, -3, 0x100},
    {"Nothing", 0, 0, 0x000},
};

INSTANTIATE_TEST_SUITE_P(Mask, MouseButtonsBesideTilt, ::testing::ValuesIn(tilt_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- programming errors -----------------------------------------------------------

// Forked from the running test ("fast"): the mouse driver starts no thread,
// and a re-run of the test in a new process would leave its directories
// behind when the assertion aborts it.
using MouseDriverDeathTest = MouseDriver;

TEST_F(MouseDriverDeathTest, RecvWithoutDriverStateAsserts)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    hid_parser *hp = parse_only(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    hid_appcol *ha = kt::nth_appcol(hp, 0);
    EXPECT_DEATH(mouse_recv(ha, kt::nth_report(ha, 0)), "");
}

TEST_F(MouseDriverDeathTest, MatchWithoutInterfaceAsserts)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    hid_parser *hp = kt::parse(tilt_mouse);
    ASSERT_NE(hp, nullptr);
    parsers.push_back(hp);  // no private: no interface record
    EXPECT_DEATH(mouse_match(kt::nth_appcol(hp, 0)), "");
}

}  // namespace
