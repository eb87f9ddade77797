// The identity of a USB HID interface and of the input devices made for
// its collections: names as the kernel's USB HID driver and its input
// layer make them, the rest taken over as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/input_identity.h"

namespace {

struct hid_name_case {
    const char *test;
    const char *manufacturer;
    const char *product;
    const char *want;
};

class InputIdentityHidName : public ::testing::TestWithParam<hid_name_case> {};

TEST_P(InputIdentityHidName, JoinsTheStrings)
{
    const hid_name_case &c = GetParam();
    char name[INPUT_IDENTITY_NAME_MAX];
    input_identity_hid_name(name, sizeof name, c.manufacturer, c.product, 0x0627, 0x0001);
    EXPECT_STREQ(name, c.want);
}

const hid_name_case hid_name_cases[] = {
    {"Both", "Logitech", "USB Receiver", "Logitech USB Receiver"},
    // The kernel joins them even when the product repeats the manufacturer.
    {"ProductStartsWithManufacturer", "QEMU", "QEMU USB Keyboard", "QEMU QEMU USB Keyboard"},
    {"ManufacturerOnly", "Holtek", "", "Holtek"},
    {"ProductOnly", "", "USB Keyboard", "USB Keyboard"},
    {"Neither", "", "", "HID 0627:0001"},
    // 127 bytes at most, never half a character.
    {"LongNameIsCut", "Manufacturer",
     "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0123456789012\xc3\xa9",
     "Manufacturer "
     "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0123456789012"},
};

INSTANTIATE_TEST_SUITE_P(Strings, InputIdentityHidName, ::testing::ValuesIn(hid_name_cases),
                         [](const auto &info) { return std::string(info.param.test); });

struct application_case {
    const char *test;
    const char *name;  // the HID device's
    int applications;
    uint32_t usage;
    const char *want;
};

class InputIdentityApplication : public ::testing::TestWithParam<application_case> {};

TEST_P(InputIdentityApplication, Name)
{
    const application_case &c = GetParam();
    input_identity dev = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x0111, "", "usb-0000:00:14.0-1.2/input2", "5F3A9",
                          c.applications};
    std::strncpy(dev.name, c.name, sizeof dev.name - 1);
    input_identity out;
    input_identity_for_application(&out, &dev, c.usage);
    EXPECT_STREQ(out.name, c.want);
    EXPECT_EQ(out.bustype, 0x03);
    EXPECT_EQ(out.vendor, 0x046d);
    EXPECT_EQ(out.product, 0xc52b);
    EXPECT_EQ(out.version, 0x0111);
    EXPECT_STREQ(out.phys, "usb-0000:00:14.0-1.2/input2");
    EXPECT_STREQ(out.uniq, "5F3A9");
}

const application_case application_cases[] = {
    // One collection: the device's name as it stands.
    {"OnlyKeyboard", "QEMU QEMU USB Keyboard", 1, 0x10006, "QEMU QEMU USB Keyboard"},
    {"OnlyMouse", "QEMU QEMU USB Mouse", 1, 0x10002, "QEMU QEMU USB Mouse"},
    {"OnlyConsumerControl", "Logitech USB Receiver", 1, 0xC0001, "Logitech USB Receiver"},
    // Several: each named after its collection.
    {"Keyboard", "Logitech USB Receiver", 3, 0x10006, "Logitech USB Receiver Keyboard"},
    {"Keypad", "Logitech USB Receiver", 2, 0x10007, "Logitech USB Receiver Keypad"},
    {"Mouse", "Logitech USB Receiver", 3, 0x10002, "Logitech USB Receiver Mouse"},
    {"ConsumerControl", "Logitech USB Receiver", 3, 0xC0001, "Logitech USB Receiver Consumer Control"},
    {"SystemControl", "Logitech USB Receiver", 3, 0x10080, "Logitech USB Receiver System Control"},
    {"WirelessRadio", "Dell Keyboard", 2, 0x1000C, "Dell Keyboard Wireless Radio Control"},
    {"MultiAxis", "3Dconnexion SpaceMouse", 2, 0x1000E, "3Dconnexion SpaceMouse System Multi Axis"},
    {"DigitizerPen", "Wacom Tablet", 2, 0xD0002, "Wacom Tablet Stylus"},
    {"DigitizerStylus", "Wacom Tablet", 2, 0xD0020, "Wacom Tablet Pen"},
    {"Touchscreen", "ELAN Panel", 2, 0xD0004, "ELAN Panel Touchscreen"},
    {"Touchpad", "ELAN Pad", 2, 0xD0005, "ELAN Pad Touchpad"},
    // Usages the kernel has no suffix for.
    {"Pointer", "Logitech USB Receiver", 2, 0x10001, "Logitech USB Receiver"},
    {"Gamepad", "Sony Controller", 2, 0x10005, "Sony Controller"},
    {"VendorPage", "Logitech USB Receiver", 2, 0xFF000001, "Logitech USB Receiver"},
    // A name that ends in the suffix takes it once, whatever comes before.
    {"SuffixAlreadyThere", "QEMU USB Keyboard", 2, 0x10006, "QEMU USB Keyboard"},
    {"SuffixOfTwoWordsThere", "Media Consumer Control", 2, 0xC0001, "Media Consumer Control"},
    {"SuffixEndsAWord", "Razer DeathAdder SuperMouse", 2, 0x10002, "Razer DeathAdder SuperMouse"},
    {"NameIsTheSuffix", "Mouse", 2, 0x10002, "Mouse"},
    {"OtherCase", "Supermouse", 2, 0x10002, "Supermouse Mouse"},
    {"NoName", "", 2, 0x10002, "HID 046d:c52b Mouse"},
    {"NoNameAlone", "", 1, 0x10002, "HID 046d:c52b"},
    {"Utf8", "Souris sans fil \xc3\xa9l\xc3\xa9gante", 2, 0x10002, "Souris sans fil \xc3\xa9l\xc3\xa9gante Mouse"},
    // 79 bytes is all an input device's name holds, never half a character.
    {"LongNameIsCut", "0123456789012345678901234567890123456789012345678901234567890123456789012345", 2, 0x10002,
     "0123456789012345678901234567890123456789012345678901234567890123456789012345 Mo"},
    {"CutOnACharacter", "012345678901234567890123456789012345678901234567890123456789012345678901234567\xc3\xa9", 2, 0x10002,
     "012345678901234567890123456789012345678901234567890123456789012345678901234567"},
    {"LongNameAlone",
     "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789", 1,
     0x10002, "0123456789012345678901234567890123456789012345678901234567890123456789012345678"},
};

INSTANTIATE_TEST_SUITE_P(Collections, InputIdentityApplication, ::testing::ValuesIn(application_cases),
                         [](const auto &info) { return std::string(info.param.test); });

}  // namespace
