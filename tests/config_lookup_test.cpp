// The lookup rule: the first matching device section decides when it says
// anything, then the command line, then the default section.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/config.h"
#include "drivers/hid_interface.h"

namespace {

// The lookups read global records and a global section list, so each test starts from cleared
// globals and two interfaces of one device that differ only in their number.
class ConfigLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_init();
        // Zero means "not given" in these records. A switch that was set holds 1 for yes or -1 for
        // no, so clearing the bytes leaves both records without an opinion.
        memset(&option_config, 0, sizeof option_config);
        memset(&default_config, 0, sizeof default_config);
        memset(&hi0, 0, sizeof hi0);
        hi0.vendor = 0x1234;
        hi0.product = 0xabcd;
        hi0.ndx = 0;
        hi1 = hi0;
        hi1.ndx = 1;
    }

    // Sections live as long as the test: the list does not own them.
    device_config *section(int vendor, int product, int iface)
    {
        // The list keeps the raw pointer. Holding each record through unique_ptr keeps its address
        // fixed when the vector grows.
        sections.emplace_back(new device_config{});
        device_config *dc = sections.back().get();
        dc->vendor = vendor;
        dc->product = product;
        dc->interface = iface;
        // Sections are walked in the order they were appended, so the order of section() calls in
        // a test is part of what it checks.
        config_append_device(dc);
        return dc;
    }

    std::vector<std::unique_ptr<device_config>> sections;
    hid_interface hi0, hi1;
};

TEST_F(ConfigLookup, NothingGivenResolvesToZero)
{
    EXPECT_EQ(config_kbd_attach(&hi0), 0);
    EXPECT_EQ(config_vhid_devname(&hi0), nullptr);
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 0), nullptr);
}

TEST_F(ConfigLookup, FirstMatchingSectionStopsTheWalk)
{
    device_config *if1 = section(0x1234, 0xabcd, 1);
    device_config *all = section(0x1234, 0xabcd, -1);
    if1->mouse_attach = 1;
    all->mouse_attach = -1;
    // This value must not reach interface 1. If the walk went on past the first match, the
    // keyboard lookup for hi1 would give 1 instead of the default's -1.
    all->kbd_attach = 1;
    default_config.kbd_attach = -1;

    // Interface 1 takes every value from its own section; what that section
    // leaves out falls to the default section, never to the second section.
    EXPECT_EQ(config_mouse_attach(&hi1), 1);
    EXPECT_EQ(config_kbd_attach(&hi1), -1);
    // Interface 0 takes the section without an interface number.
    EXPECT_EQ(config_mouse_attach(&hi0), -1);
    EXPECT_EQ(config_kbd_attach(&hi0), 1);
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 1), if1);
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 0), all);
}

TEST_F(ConfigLookup, SectionWithoutInterfaceFirstServesEveryInterface)
{
    // The same two sections in the opposite order: -1 as interface matches every number, so the
    // more specific section behind it is not reached.
    device_config *all = section(0x1234, 0xabcd, -1);
    device_config *if1 = section(0x1234, 0xabcd, 1);
    all->cc_attach = 1;
    if1->cc_attach = -1;
    EXPECT_EQ(config_cc_attach(&hi1), 1);
    EXPECT_EQ(config_find_device(0x1234, 0xabcd, 1), all);
}

TEST_F(ConfigLookup, ExplicitNoBeatsOption)
{
    section(0x1234, 0xabcd, -1)->mouse_attach = -1;
    // The section's -1 has to count as an answer. Code that tested for values above zero would
    // fall through to this 1.
    option_config.mouse_attach = 1;
    EXPECT_EQ(config_mouse_attach(&hi0), -1);
}

TEST_F(ConfigLookup, OptionBeatsDefault)
{
    default_config.detach_kernel_driver = -1;
    option_config.detach_kernel_driver = 1;
    EXPECT_EQ(config_detach_kernel_driver(&hi0), 1);
    // Back to 0 the option is silent again, and the default's -1 shows through.
    option_config.detach_kernel_driver = 0;
    EXPECT_EQ(config_detach_kernel_driver(&hi0), -1);
}

TEST_F(ConfigLookup, DefaultDecidesOnlyWhereNothingElseSpeaks)
{
    default_config.kbd_attach = 1;
    EXPECT_EQ(config_kbd_attach(&hi0), 1);
    section(0x1234, 0xabcd, -1)->kbd_attach = -1;
    EXPECT_EQ(config_kbd_attach(&hi0), -1);
    // Another device is not touched by that section.
    hid_interface other = hi0;
    // Product and interface number still match the section, so the vendor alone keeps it from
    // applying.
    other.vendor = 0x5678;
    EXPECT_EQ(config_kbd_attach(&other), 1);
}

TEST_F(ConfigLookup, DeviceNameFollowsTheSameRule)
{
    char def[] = "dflt", opt[] = "opt", dev[] = "mine";
    default_config.vhid_devname = def;
    option_config.vhid_devname = opt;
    EXPECT_STREQ(config_vhid_devname(&hi0), "opt");
    // Only interface 0 matches here, so hi1 still gets the option's name.
    section(0x1234, 0xabcd, 0)->vhid_devname = dev;
    EXPECT_STREQ(config_vhid_devname(&hi0), "mine");
    EXPECT_STREQ(config_vhid_devname(&hi1), "opt");
}

// Every getter reads its own field.
TEST_F(ConfigLookup, EachGetterReadsItsField)
{
    struct Case {
        int32_t device_config::*field;
        int32_t (*get)(const hid_interface *);
    } cases[] = {
        {&device_config::mouse_attach, config_mouse_attach},
        {&device_config::kbd_attach, config_kbd_attach},
        {&device_config::vhid_attach, config_vhid_attach},
        {&device_config::cc_attach, config_cc_attach},
        {&device_config::vhid_strip_id, config_vhid_strip_id},
        {&device_config::detach_kernel_driver, config_detach_kernel_driver},
        {&device_config::forced_attach, config_forced_attach},
    };
    for (const Case &c : cases) {
        device_config *dc = section(0x1234, 0xabcd, -1);
        // A fresh section must read 0 through every getter, which also shows that nothing is left
        // from the round before.
        for (const Case &o : cases)
            EXPECT_EQ(o.get(&hi0), 0);
        dc->*c.field = 1;
        for (const Case &o : cases)
            EXPECT_EQ(o.get(&hi0), o.field == c.field ? 1 : 0);
        // Without this the earlier section would stay the first match and hide the one added in
        // the next round.
        config_init();
    }
}

}  // namespace
