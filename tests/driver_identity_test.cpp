// What the drivers tell the system about the devices they open: each takes
// the USB device's identity from its interface record and names its device
// after its role: "<product> Keyboard", "<product> Consumer Control",
// "<product> Mouse".
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/kbd.h"
#include "driver_testutil.h"
#include "hid/hidcore.h"
#include "hid_testutil.h"
#include "platform/cons_mouse_backend.h"
#include "platform/vkbd_backend.h"
#include "vkbd_testutil.h"

namespace {

std::mutex opened_lock;
std::vector<input_identity> opened;  // guarded by opened_lock: every identity an open was given

void note(const input_identity *id)
{
    std::lock_guard<std::mutex> g(opened_lock);
    opened.push_back(id ? *id : input_identity{});
}

int kbd_open(const input_identity *id)
{
    note(id);
    return 5;
}
ssize_t kbd_write(int, const int32_t *, int n)
{
    return n * 4;
}
ssize_t kbd_read(int, void *, size_t)
{
    errno = EIO;  // no status: the LED task ends at once
    return -1;
}
int kbd_name(int, char *buf, size_t size)
{
    snprintf(buf, size, "recorder");
    return 0;
}
int kbd_close(int)
{
    return 0;
}
const vkbd_ops kbd_ops = {"recorder", kbd_open, kbd_write, kbd_read, kbd_name, kbd_close};

extern const cons_mouse_ops mouse_ops;
cons_mouse the_mouse = {&mouse_ops, 6};
cons_mouse *mouse_open(const cons_mouse_desc *d)
{
    note(d ? d->id : nullptr);
    return &the_mouse;
}
int mouse_submit(cons_mouse *, const cons_mouse_event *, int)
{
    return 0;
}
int mouse_close(cons_mouse *)
{
    return 0;
}
const cons_mouse_ops mouse_ops = {"recorder", mouse_open, mouse_submit, mouse_close};

struct role_case {
    const char *name;
    const std::vector<uint8_t> *rdesc;
    const char *product;  // the interface record's product string
    const char *want;
};

class DriverIdentity : public ::testing::TestWithParam<role_case> {
protected:
    void SetUp() override
    {
        kt::hid_reset_hooks();
        config_init();
        option_config.kbd_attach = option_config.cc_attach = option_config.mouse_attach = 1;
        // A configured key map: learning would write a key map file.
        default_config.cc_keymap_set = 1;
        default_config.cc_keymap[0xE9] = 0x30;
        vkbd_set_backend(&kbd_ops);
        cons_mouse_set_backend(&mouse_ops);
        kt::park_repeat_tasks();
        std::lock_guard<std::mutex> g(opened_lock);
        opened.clear();
    }
    void TearDown() override
    {
        option_config.kbd_attach = option_config.cc_attach = option_config.mouse_attach = 0;
        default_config.cc_keymap_set = 0;
        config_init();
        vkbd_set_backend(nullptr);
        cons_mouse_set_backend(nullptr);
        kt::hid_reset_hooks();
    }
};

const std::vector<uint8_t> consumer = kt::consumer_control(1);

TEST_P(DriverIdentity, NameAndIds)
{
    const role_case &c = GetParam();
    // Kept for the life of the parked repeat tasks that point into them,
    // and never destroyed: the tasks outlive the test program's statics.
    static auto &records = *new std::vector<std::unique_ptr<hid_interface>>;
    static auto &parsers = *new std::vector<hid_parser *>;
    records.push_back(kt::make_interface("ugen2.5", 1, 0x046d, 0xc52b));
    hid_interface *hi = records.back().get();
    hi->ident = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x1201, "", "usb-2-3.1/input1"};
    snprintf(hi->ident.name, sizeof hi->ident.name, "%s", c.product);
    hid_parser *hp = kt::parse(*c.rdesc);
    ASSERT_NE(hp, nullptr);
    parsers.push_back(hp);
    hid_parser_set_private(hp, hi);
    hid_parser_attach_drivers(hp);
    ASSERT_EQ(hp->hp_attached, 1);
    std::lock_guard<std::mutex> g(opened_lock);
    ASSERT_EQ(opened.size(), 1u);
    const input_identity &id = opened[0];
    EXPECT_STREQ(id.name, c.want);
    EXPECT_EQ(id.bustype, 0x03);
    EXPECT_EQ(id.vendor, 0x046d);
    EXPECT_EQ(id.product, 0xc52b);
    EXPECT_EQ(id.version, 0x1201);
    EXPECT_STREQ(id.phys, "usb-2-3.1/input1");
}

const role_case role_cases[] = {
    {"Keyboard", &kt::boot_keyboard, "USB Receiver", "USB Receiver Keyboard"},
    {"ConsumerControl", &consumer, "USB Receiver", "USB Receiver Consumer Control"},
    {"Mouse", &kt::boot_mouse, "USB Receiver", "USB Receiver Mouse"},
    {"KeyboardNamedSo", &kt::boot_keyboard, "QEMU USB Keyboard", "QEMU USB Keyboard"},
    {"KeyboardWithoutProductString", &kt::boot_keyboard, "", "HID 046d:c52b Keyboard"},
    {"MouseWithoutProductString", &kt::boot_mouse, "", "HID 046d:c52b Mouse"},
};

INSTANTIATE_TEST_SUITE_P(Roles, DriverIdentity, ::testing::ValuesIn(role_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
