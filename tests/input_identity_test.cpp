// The identity of one part of a device: the name made of the device's
// product string and the part's role, the rest taken over as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/input_identity.h"

namespace {

struct role_case {
    const char *test;
    const char *product;  // the device's name
    const char *role;
    const char *want;
};

class InputIdentityRole : public ::testing::TestWithParam<role_case> {};

TEST_P(InputIdentityRole, Name)
{
    const role_case &c = GetParam();
    input_identity dev = {INPUT_BUS_USB, 0x046d, 0xc52b, 0x1201, "", "usb-3-1.2/input2"};
    std::strncpy(dev.name, c.product, sizeof dev.name - 1);
    input_identity out;
    input_identity_for_role(&out, &dev, c.role);
    EXPECT_STREQ(out.name, c.want);
    EXPECT_EQ(out.bustype, 0x03);
    EXPECT_EQ(out.vendor, 0x046d);
    EXPECT_EQ(out.product, 0xc52b);
    EXPECT_EQ(out.version, 0x1201);
    EXPECT_STREQ(out.phys, "usb-3-1.2/input2");
}

const role_case role_cases[] = {
    {"Keyboard", "USB Receiver", "Keyboard", "USB Receiver Keyboard"},
    {"Mouse", "USB Receiver", "Mouse", "USB Receiver Mouse"},
    {"ConsumerControl", "USB Receiver", "Consumer Control", "USB Receiver Consumer Control"},
    {"RoleAlreadyThere", "QEMU USB Keyboard", "Keyboard", "QEMU USB Keyboard"},
    {"RoleOfTwoWordsAlreadyThere", "Media Consumer Control", "Consumer Control", "Media Consumer Control"},
    {"ProductIsTheRole", "Mouse", "Mouse", "Mouse"},
    {"RoleInsideAWordCounts", "Supermouse", "Mouse", "Supermouse Mouse"},
    {"OtherCase", "QEMU USB MOUSE", "Mouse", "QEMU USB MOUSE Mouse"},
    {"NoProductString", "", "Mouse", "HID 046d:c52b Mouse"},
    {"Utf8", "Souris sans fil \xc3\xa9l\xc3\xa9gante", "Mouse", "Souris sans fil \xc3\xa9l\xc3\xa9gante Mouse"},
    // 79 bytes is all a name holds; the role goes first, never half a character.
    {"LongNameIsCut", "0123456789012345678901234567890123456789012345678901234567890123456789012345",
     "Mouse", "0123456789012345678901234567890123456789012345678901234567890123456789012345 Mo"},
    {"CutOnACharacter",
     "012345678901234567890123456789012345678901234567890123456789012345678901234\xc3\xa9", "Mouse",
     "012345678901234567890123456789012345678901234567890123456789012345678901234\xc3\xa9 M"},
    {"RoleCutAway",
     "0123456789012345678901234567890123456789012345678901234567890123456789012345678", "Mouse",
     "0123456789012345678901234567890123456789012345678901234567890123456789012345678"},
};

INSTANTIATE_TEST_SUITE_P(Roles, InputIdentityRole, ::testing::ValuesIn(role_cases),
                         [](const auto &info) { return std::string(info.param.test); });

TEST(InputIdentity, LongestNameWithACutCharacter)
{
    input_identity dev = {};
    // 77 bytes, then a two-byte character that does not fit after the blank.
    std::string p(77, 'a');
    std::memcpy(dev.name, p.data(), p.size());
    input_identity out;
    input_identity_for_role(&out, &dev, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(std::string(out.name), p);
}

}  // namespace
