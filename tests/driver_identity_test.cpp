// What the drivers tell the system about the devices they open: each takes
// the USB device's identity from its interface record and, when the
// interface has several application collections, names its device after
// its collection as the kernel does: "<name> Keyboard", "<name> Consumer
// Control", "<name> Mouse".
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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

int kbd_open(const vkbd_collection *, const input_identity *id)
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
const vkbd_ops kbd_ops = {"recorder", kbd_open, kbd_write, kbd_read, kbd_name, kbd_close, nullptr, false};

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
    const char *product;  // the interface record's name
    int applications;     // the interface's application collections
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
        threads_before = kt::thread_count();
        std::lock_guard<std::mutex> g(opened_lock);
        opened.clear();
    }
    void TearDown() override
    {
        // The keyboards' tasks end before the backends they use go. The
        // mouse driver has nothing to stop: its record is freed here.
        for (hid_parser *hp : parsers)
            for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
                if (ha->ha_driver == hid_drivers[1]) {
                    std::free(hid_appcol_get_private(ha));
                    hid_appcol_set_private(ha, nullptr);
                }
        kt::detach_all(parsers);
        kt::expect_threads_ended(threads_before);
        for (hid_parser *hp : parsers)
            hid_parser_free(hp);
        option_config.kbd_attach = option_config.cc_attach = option_config.mouse_attach = 0;
        default_config.cc_keymap_set = 0;
        config_init();
        vkbd_set_backend(nullptr);
        cons_mouse_set_backend(nullptr);
        kt::hid_reset_hooks();
    }

    std::vector<std::unique_ptr<hid_interface>> records;
    std::vector<hid_parser *> parsers;
    int threads_before = -1;
};

const std::vector<uint8_t> consumer = kt::consumer_control(1);

TEST_P(DriverIdentity, NameAndIds)
{
    const role_case &c = GetParam();
    records.push_back(kt::make_interface("ugen2.5", 1, 0x046d, 0xc52b));
    hid_interface *hi = records.back().get();
    hi->ident = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x0111, "", "usb-0000:00:14.0-3.1/input1", "ABC123", c.applications};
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
    EXPECT_EQ(id.version, 0x0111);
    EXPECT_STREQ(id.phys, "usb-0000:00:14.0-3.1/input1");
    EXPECT_STREQ(id.uniq, "ABC123");
}

const role_case role_cases[] = {
    {"Keyboard", &kt::boot_keyboard, "Logitech USB Receiver", 3, "Logitech USB Receiver Keyboard"},
    {"ConsumerControl", &consumer, "Logitech USB Receiver", 3, "Logitech USB Receiver Consumer Control"},
    {"Mouse", &kt::boot_mouse, "Logitech USB Receiver", 3, "Logitech USB Receiver Mouse"},
    {"OnlyKeyboard", &kt::boot_keyboard, "QEMU QEMU USB Keyboard", 1, "QEMU QEMU USB Keyboard"},
    {"OnlyMouse", &kt::boot_mouse, "QEMU QEMU USB Mouse", 1, "QEMU QEMU USB Mouse"},
    {"OnlyConsumerControl", &consumer, "Logitech USB Receiver", 1, "Logitech USB Receiver"},
    {"KeyboardNamedSo", &kt::boot_keyboard, "Cherry USB Keyboard", 2, "Cherry USB Keyboard"},
};

INSTANTIATE_TEST_SUITE_P(Roles, DriverIdentity, ::testing::ValuesIn(role_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
