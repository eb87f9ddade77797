// The -D listing of report descriptors: whole listings of real devices, and
// small descriptors for values, units, collection types, flags, the items
// that end the listing, and the state carried from one interface to the next.
#include "hid/rdesc_dump.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "paths.h"

namespace {

std::string dump(const uint8_t *bytes, int len)
{
    testing::internal::CaptureStdout();
    hid_dump_report_descriptor(bytes, len);
    return testing::internal::GetCapturedStdout();
}

std::string dump(const std::vector<uint8_t> &bytes)
{
    return dump(bytes.data(), static_cast<int>(bytes.size()));
}

class DumpTest : public testing::Test {
protected:
    void SetUp() override
    {
        dump_indent = 0;
        dump_usage_page = 0;
    }
};

// Whole listings of real descriptors, read from the shared reference data.

struct device_case {
    const char *file;
    const char *listing;
};

// Plain boot-style keyboard with a report ID and a 152-key bitmap
// (hid-tools).
const char keyboard_listing[] =
    "\tUSAGE PAGE Generic Desktop(0x1)\n"
    "\tUSAGE Keyboard(0x6)[Generic Desktop(0x1)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  REPORT ID 1\n"
    "\t  USAGE PAGE Keyboard(0x7)\n"
    "\t  USAGE MINIMUM Keyboard LeftControl(224)\n"
    "\t  USAGE MAXIMUM Keyboard Right GUI(231)\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 1\n"
    "\t  REPORT SIZE 1\n"
    "\t  REPORT COUNT 8\n"
    "\t  INPUT ( Data Variable Absolute ) (2)\n"
    "\t  USAGE MINIMUM Reserved (no event indicated)(0)\n"
    "\t  USAGE MAXIMUM Keyboard LANG8(151)\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 1\n"
    "\t  REPORT SIZE 1\n"
    "\t  REPORT COUNT 152\n"
    "\t  INPUT ( Data Variable Absolute ) (2)\n"
    "\tEND COLLECTION\n";

// Microsoft optical mouse with tilt wheel: AC Pan, a vendor page, nested
// logical and physical collections, signed 8-bit values, features with
// physical ranges.
const char mouse_listing[] =
    "\tUSAGE PAGE Consumer(0xc)\n"
    "\tUSAGE Consumer Control(0x1)[Consumer(0xc)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  USAGE PAGE Generic Desktop(0x1)\n"
    "\t  USAGE Mouse(0x2)[Generic Desktop(0x1)]\n"
    "\t  COLLECTION Logical(2)\n"
    "\t    REPORT ID 19\n"
    "\t    USAGE PAGE Consumer(0xc)\n"
    "\t    USAGE AC Pan(0x238)[Consumer(0xc)]\n"
    "\t    REPORT COUNT 1\n"
    "\t    REPORT SIZE 8\n"
    "\t    LOGICAL MINIMUM -127\n"
    "\t    LOGICAL MAXIMUM 127\n"
    "\t    INPUT ( Data Variable Relative ) (6)\n"
    "\t    REPORT ID 23\n"
    "\t    USAGE PAGE Microsoft(0xff00)\n"
    "\t    USAGE Unknown Usage(0xff06)[Microsoft(0xff00)]\n"
    "\t    LOGICAL MINIMUM 0\n"
    "\t    LOGICAL MAXIMUM 1\n"
    "\t    PHYSICAL MINIMUM 1\n"
    "\t    PHYSICAL MAXIMUM 4\n"
    "\t    REPORT COUNT 1\n"
    "\t    REPORT SIZE 2\n"
    "\t    FEATURE ( Data Variable Absolute ) (2)\n"
    "\t    PHYSICAL MINIMUM 0\n"
    "\t    PHYSICAL MAXIMUM 0\n"
    "\t    FEATURE ( Const Array Absolute ) (1)\n"
    "\t    USAGE Unknown Usage(0xff04)[Microsoft(0xff00)]\n"
    "\t    REPORT SIZE 1\n"
    "\t    FEATURE ( Data Variable Absolute ) (2)\n"
    "\t    REPORT SIZE 3\n"
    "\t    FEATURE ( Const Array Absolute ) (1)\n"
    "\t    REPORT ID 24\n"
    "\t    USAGE Unknown Usage(0xff08)[Microsoft(0xff00)]\n"
    "\t    REPORT SIZE 1\n"
    "\t    FEATURE ( Data Variable Absolute ) (2)\n"
    "\t    REPORT SIZE 7\n"
    "\t    FEATURE ( Const Array Absolute ) (1)\n"
    "\t  END COLLECTION\n"
    "\tEND COLLECTION\n"
    "\tUSAGE PAGE Generic Desktop(0x1)\n"
    "\tUSAGE Mouse(0x2)[Generic Desktop(0x1)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  USAGE PAGE Generic Desktop(0x1)\n"
    "\t  USAGE Mouse(0x2)[Generic Desktop(0x1)]\n"
    "\t  COLLECTION Logical(2)\n"
    "\t    REPORT ID 17\n"
    "\t    USAGE Pointer(0x1)[Generic Desktop(0x1)]\n"
    "\t    COLLECTION Physical(0)\n"
    "\t      USAGE PAGE Button(0x9)\n"
    "\t      USAGE MINIMUM Button1(1)\n"
    "\t      USAGE MAXIMUM Button3(3)\n"
    "\t      REPORT COUNT 3\n"
    "\t      REPORT SIZE 1\n"
    "\t      LOGICAL MAXIMUM 1\n"
    "\t      INPUT ( Data Variable Absolute ) (2)\n"
    "\t      REPORT COUNT 1\n"
    "\t      INPUT ( Const Array Absolute ) (1)\n"
    "\t      USAGE Button5(0x5)[Button(0x9)]\n"
    "\t      INPUT ( Data Variable Absolute ) (2)\n"
    "\t      REPORT COUNT 3\n"
    "\t      INPUT ( Const Array Absolute ) (1)\n"
    "\t      USAGE PAGE Generic Desktop(0x1)\n"
    "\t      USAGE X(0x30)[Generic Desktop(0x1)]\n"
    "\t      USAGE Y(0x31)[Generic Desktop(0x1)]\n"
    "\t      REPORT COUNT 2\n"
    "\t      REPORT SIZE 8\n"
    "\t      LOGICAL MINIMUM -127\n"
    "\t      LOGICAL MAXIMUM 127\n"
    "\t      INPUT ( Data Variable Relative ) (6)\n"
    "\t      COLLECTION Logical(2)\n"
    "\t        REPORT ID 18\n"
    "\t        USAGE Resolution Multiplier(0x48)[Generic Desktop(0x1)]\n"
    "\t        REPORT COUNT 1\n"
    "\t        REPORT SIZE 2\n"
    "\t        LOGICAL MINIMUM 0\n"
    "\t        LOGICAL MAXIMUM 1\n"
    "\t        PHYSICAL MINIMUM 1\n"
    "\t        PHYSICAL MAXIMUM 4\n"
    "\t        FEATURE ( Data Variable Absolute ) (2)\n"
    "\t        PHYSICAL MINIMUM 0\n"
    "\t        PHYSICAL MAXIMUM 0\n"
    "\t        REPORT SIZE 6\n"
    "\t        FEATURE ( Const Array Absolute ) (1)\n"
    "\t        REPORT ID 17\n"
    "\t        USAGE Wheel(0x38)[Generic Desktop(0x1)]\n"
    "\t        LOGICAL MINIMUM -127\n"
    "\t        LOGICAL MAXIMUM 127\n"
    "\t        REPORT SIZE 8\n"
    "\t        INPUT ( Data Variable Relative ) (6)\n"
    "\t      END COLLECTION\n"
    "\t      USAGE PAGE Consumer(0xc)\n"
    "\t      REPORT SIZE 8\n"
    "\t      USAGE AC Pan(0x238)[Consumer(0xc)]\n"
    "\t      INPUT ( Data Variable Relative ) (6)\n"
    "\t    END COLLECTION\n"
    "\t  END COLLECTION\n"
    "\tEND COLLECTION\n";

// 10moons 10x6 tablet, interface 2: vendor page, keyboard with LEDs,
// digitizer with push/pop, unit exponents and two units, consumer array;
// report IDs 1, 8, 2, 5, 4.
const char tablet_listing[] =
    "\tUSAGE PAGE Unknown Page(0xffa0)\n"
    "\tUSAGE Unknown Page(0x1)[Unknown Page(0xffa0)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  REPORT ID 1\n"
    "\t  USAGE Unknown Page(0x2)[Unknown Page(0xffa0)]\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM -1\n"
    "\t  REPORT SIZE 8\n"
    "\t  REPORT COUNT 7\n"
    "\t  INPUT ( Data Variable Absolute ) (2)\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 1\n"
    "\t  REPORT COUNT 64\n"
    "\t  REPORT SIZE 1\n"
    "\t  USAGE PAGE LEDs(0x8)\n"
    "\t  USAGE MINIMUM Num Lock(1)\n"
    "\t  USAGE MAXIMUM Indicator Fast Blink(64)\n"
    "\t  OUTPUT ( Data Variable Absolute ) (2)\n"
    "\t  USAGE Undefined(0)[LEDs(0x8)]\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 255\n"
    "\t  REPORT SIZE 8\n"
    "\t  REPORT COUNT 7\n"
    "\t  REPORT ID 8\n"
    "\t  FEATURE ( Data Variable Absolute ) (2)\n"
    "\tEND COLLECTION\n"
    "\tUSAGE PAGE Generic Desktop(0x1)\n"
    "\tUSAGE Keyboard(0x6)[Generic Desktop(0x1)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  REPORT ID 2\n"
    "\t  USAGE PAGE Keyboard(0x7)\n"
    "\t  USAGE MINIMUM Keyboard LeftControl(224)\n"
    "\t  USAGE MAXIMUM Keyboard Right GUI(231)\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 1\n"
    "\t  REPORT SIZE 1\n"
    "\t  REPORT COUNT 8\n"
    "\t  INPUT ( Data Variable Absolute ) (2)\n"
    "\t  REPORT COUNT 1\n"
    "\t  REPORT SIZE 8\n"
    "\t  INPUT ( Const Array Absolute ) (1)\n"
    "\t  REPORT COUNT 5\n"
    "\t  REPORT SIZE 1\n"
    "\t  USAGE PAGE LEDs(0x8)\n"
    "\t  USAGE MINIMUM Num Lock(1)\n"
    "\t  USAGE MAXIMUM Kana(5)\n"
    "\t  OUTPUT ( Data Variable Absolute ) (2)\n"
    "\t  REPORT COUNT 1\n"
    "\t  REPORT SIZE 3\n"
    "\t  OUTPUT ( Const Array Absolute ) (1)\n"
    "\t  REPORT COUNT 5\n"
    "\t  REPORT SIZE 8\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 101\n"
    "\t  USAGE PAGE Keyboard(0x7)\n"
    "\t  USAGE MINIMUM Reserved (no event indicated)(0)\n"
    "\t  USAGE MAXIMUM Keyboard Application(101)\n"
    "\t  INPUT ( Data Array Absolute ) (0)\n"
    "\tEND COLLECTION\n"
    "\tUSAGE PAGE Digitizer(0xd)\n"
    "\tUSAGE Digitizer(0x1)[Digitizer(0xd)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  REPORT ID 5\n"
    "\t  USAGE Stylus(0x20)[Digitizer(0xd)]\n"
    "\t  COLLECTION Physical(0)\n"
    "\t    USAGE Tip Switch(0x42)[Digitizer(0xd)]\n"
    "\t    USAGE Barrel Switch(0x44)[Digitizer(0xd)]\n"
    "\t    USAGE Eraser(0x45)[Digitizer(0xd)]\n"
    "\t    USAGE Invert(0x3c)[Digitizer(0xd)]\n"
    "\t    LOGICAL MINIMUM 0\n"
    "\t    LOGICAL MAXIMUM 1\n"
    "\t    REPORT SIZE 1\n"
    "\t    REPORT COUNT 4\n"
    "\t    INPUT ( Data Variable Absolute ) (2)\n"
    "\t    REPORT SIZE 1\n"
    "\t    REPORT COUNT 2\n"
    "\t    INPUT ( Const Array Absolute ) (1)\n"
    "\t    USAGE In Range(0x32)[Digitizer(0xd)]\n"
    "\t    REPORT SIZE 1\n"
    "\t    REPORT COUNT 1\n"
    "\t    INPUT ( Data Variable Absolute ) (2)\n"
    "\t    INPUT ( Const Array Absolute ) (1)\n"
    "\t    USAGE PAGE Generic Desktop(0x1)\n"
    "\t    USAGE X(0x30)[Generic Desktop(0x1)]\n"
    "\t    REPORT SIZE 16\n"
    "\t    REPORT COUNT 1\n"
    "\t    PUSH\n"
    "\t    UNIT EXPONENT 13\n"
    "\t    UNIT [Inch](19)\n"
    "\t    PHYSICAL MINIMUM 0\n"
    "\t    PHYSICAL MAXIMUM 8000\n"
    "\t    LOGICAL MAXIMUM 4096\n"
    "\t    INPUT ( Data Variable Absolute ) (2)\n"
    "\t    USAGE Y(0x31)[Generic Desktop(0x1)]\n"
    "\t    PHYSICAL MAXIMUM 5340\n"
    "\t    LOGICAL MAXIMUM 4096\n"
    "\t    INPUT ( Data Variable Absolute ) (2)\n"
    "\t    POP\n"
    "\t    USAGE PAGE Digitizer(0xd)\n"
    "\t    USAGE Tip Pressure(0x30)[Digitizer(0xd)]\n"
    "\t    LOGICAL MAXIMUM 2047\n"
    "\t    PHYSICAL MAXIMUM 2047\n"
    "\t    UNIT EXPONENT 0\n"
    "\t    UNIT [Centimeter][Gram][Seconds^-2](-7919)\n"
    "\t    REPORT SIZE 16\n"
    "\t    INPUT ( Data Variable Absolute ) (2)\n"
    "\t  END COLLECTION\n"
    "\tEND COLLECTION\n"
    "\tUSAGE PAGE Consumer(0xc)\n"
    "\tUSAGE Consumer Control(0x1)[Consumer(0xc)]\n"
    "\tCOLLECTION Application(1)\n"
    "\t  REPORT ID 4\n"
    "\t  USAGE MINIMUM Unassigned(0)\n"
    "\t  USAGE MAXIMUM AC Format(572)\n"
    "\t  LOGICAL MINIMUM 0\n"
    "\t  LOGICAL MAXIMUM 572\n"
    "\t  REPORT COUNT 1\n"
    "\t  REPORT SIZE 16\n"
    "\t  INPUT ( Data Array Absolute ) (0)\n"
    "\tEND COLLECTION\n";

const device_case devices[] = {
    {"hidtools-plain-keyboard.hex", keyboard_listing},
    {"ms-optical-tilt-wheel-mouse.hex", mouse_listing},
    {"10moons-10x6-if2.hex", tablet_listing},
};

void PrintTo(const device_case &c, std::ostream *os)
{
    *os << c.file;
}

class DeviceDumpTest : public DumpTest, public testing::WithParamInterface<device_case> {};

TEST_P(DeviceDumpTest, WholeListing)
{
    const std::string path = kt::shared_dir() + "/reference/devices/rdesc/" + GetParam().file;
    KT_NEED_SHARED(path);
    std::vector<uint8_t> rdesc = kt::parse_hex(kt::read_file(path));
    ASSERT_FALSE(rdesc.empty()) << GetParam().file;
    EXPECT_EQ(dump(rdesc), GetParam().listing);
    EXPECT_EQ(dump_indent, 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceDumpTest, testing::ValuesIn(devices),
                         [](const testing::TestParamInfo<device_case> &i) {
                             std::string n;
                             for (const char *p = i.param.file; *p && *p != '.'; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Small descriptors, one feature each.

struct item_case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *listing;
    int len = -1;  // bytes handed to the dump; -1: all of them
};

const item_case item_cases[] = {
    // --- usages: named on the last Usage Page, whatever its size
    {"UsageOnPage",
     {0x05, 0x01,  // Usage Page (Generic Desktop)
      0x09, 0x06,  // Usage (Keyboard)
      0x08,        // Usage, no data: id 0
      0x05, 0x0C,  // Usage Page (Consumer)
      0x0A, 0x38, 0x02,  // Usage (AC Pan), 2 bytes
      0x1A, 0xE9, 0x00,  // Usage Minimum (Volume Increment)
      0x2A, 0x9D, 0x02}, // Usage Maximum (0x29D, unnamed)
     "\tUSAGE PAGE Generic Desktop(0x1)\n"
     "\tUSAGE Keyboard(0x6)[Generic Desktop(0x1)]\n"
     "\tUSAGE Undefined(0)[Generic Desktop(0x1)]\n"
     "\tUSAGE PAGE Consumer(0xc)\n"
     "\tUSAGE AC Pan(0x238)[Consumer(0xc)]\n"
     "\tUSAGE MINIMUM Volume Increment(233)\n"
     "\tUSAGE MAXIMUM Unknown Usage(669)\n"},
    {"UsageBeforeAnyPage",
     {0x09, 0x01},  // Usage (1) with no Usage Page seen yet
     "\tUSAGE Unknown Page(0x1)[Unknown Page(0)]\n"},
    {"FourByteUsageCarriesItsPage",
     {0x05, 0x01,                    // Usage Page (Generic Desktop)
      0x0B, 0x38, 0x00, 0x01, 0x00}, // Usage (0x00010038): page in the high half
     "\tUSAGE PAGE Generic Desktop(0x1)\n"
     "\tUSAGE Unknown Usage(0x10038)[Generic Desktop(0x1)]\n"},
    {"FourBytePage",
     {0x07, 0x00, 0xFF, 0x01, 0x00,  // Usage Page (0x1FF00)
      0x09, 0xE9},                   // Usage (0xE9)
     "\tUSAGE PAGE Unknown Page(0x1ff00)\n"
     "\tUSAGE Unknown Page(0xe9)[Unknown Page(0x1ff00)]\n"},
    {"OtherLocalItems",
     {0x39, 0x05, 0x49, 0x01, 0x59, 0x02,  // Designator Index, Minimum, Maximum
      0x79, 0x03, 0x89, 0x04, 0x99, 0x05,  // String Index, Minimum, Maximum
      0xA9, 0x01, 0xA9, 0x00},             // Delimiter open, close
     "\tDESIGNATOR INDEX 5\n"
     "\tDESIGNATOR MINIMUM 1\n"
     "\tDESIGNATOR MAXIMUM 2\n"
     "\tSTRING INDEX 3\n"
     "\tSTRING MINIMUM 4\n"
     "\tSTRING MAXIMUM 5\n"
     "\tDELIMITER 1\n"
     "\tDELIMITER 0\n"},

    // --- signed logical and physical values, unsigned everything else
    {"SignedValues",
     {0x15, 0x81,                    // Logical Minimum, 1 byte 0x81
      0x25, 0x7F,                    // Logical Maximum 127
      0x16, 0x00, 0x80,              // Logical Minimum, 2 bytes 0x8000
      0x26, 0xFF, 0x00,              // Logical Maximum 255 in 2 bytes
      0x17, 0x00, 0x00, 0x00, 0x80,  // Logical Minimum, 4 bytes 0x80000000
      0x27, 0xFF, 0xFF, 0xFF, 0x7F,  // Logical Maximum 0x7FFFFFFF
      0x14,                          // Logical Minimum, no data
      0x36, 0x01, 0x80,              // Physical Minimum 0x8001
      0x47, 0xFF, 0xFF, 0xFF, 0xFF}, // Physical Maximum 0xFFFFFFFF
     "\tLOGICAL MINIMUM -127\n"
     "\tLOGICAL MAXIMUM 127\n"
     "\tLOGICAL MINIMUM -32768\n"
     "\tLOGICAL MAXIMUM 255\n"
     "\tLOGICAL MINIMUM -2147483648\n"
     "\tLOGICAL MAXIMUM 2147483647\n"
     "\tLOGICAL MINIMUM 0\n"
     "\tPHYSICAL MINIMUM -32767\n"
     "\tPHYSICAL MAXIMUM -1\n"},
    {"UnsignedValues",
     {0x95, 0x81,        // Report Count 0x81
      0x96, 0x00, 0x01,  // Report Count 256
      0x75, 0xFF,        // Report Size 255
      0x85, 0xF0,        // Report ID 240
      0x55, 0x0F,        // Unit Exponent 0x0F (-1 as a nibble, shown raw)
      0x55, 0xFE,        // Unit Exponent 0xFE
      0xA4, 0xB4},       // Push, Pop
     "\tREPORT COUNT 129\n"
     "\tREPORT COUNT 256\n"
     "\tREPORT SIZE 255\n"
     "\tREPORT ID 240\n"
     "\tUNIT EXPONENT 15\n"
     "\tUNIT EXPONENT 254\n"
     "\tPUSH\n"
     "\tPOP\n"},

    // --- units
    {"Units",
     {0x66, 0x11, 0x00,              // SI linear, length^1
      0x66, 0x11, 0xF0,              // SI linear, length^1 time^-1
      0x66, 0x11, 0xE1,              // SI linear, length mass time^-2
      0x65, 0x13,                    // English linear, length: inch
      0x65, 0x14,                    // English rotation, length: degrees
      0x65, 0x12,                    // SI rotation: radians
      0x66, 0x03, 0x01,              // English linear, mass: slug
      0x66, 0x01, 0x10,              // SI linear, time
      0x65, 0x21,                    // length^2
      0x65, 0x71,                    // length^7
      0x65, 0x81,                    // sign-extended: length^-8
      0x67, 0x12, 0x34, 0x56, 0x17,  // every nibble of a 4-byte unit
      0x67, 0x01, 0x00, 0x01, 0x00,  // temperature^1
      0x65, 0x10,                    // system None with a length nibble
      0x65, 0x00,                    // no unit
      0x64},                         // Unit without data
     "\tUNIT [Centimeter](17)\n"
     "\tUNIT [Centimeter][Seconds^-1](-4079)\n"
     "\tUNIT [Centimeter][Gram][Seconds^-2](-7919)\n"
     "\tUNIT [Inch](19)\n"
     "\tUNIT [Degrees](20)\n"
     "\tUNIT [Radians](18)\n"
     "\tUNIT [Slug](259)\n"
     "\tUNIT [Seconds](4097)\n"
     "\tUNIT [Centimeter^2](33)\n"
     "\tUNIT [Centimeter^7](113)\n"
     "\tUNIT [Centimeter^-8](-127)\n"
     "\tUNIT [Radians][Gram^4][Seconds^3][Kelvin^6][Ampere^5][Candela^7][None](391525394)\n"
     "\tUNIT [Kelvin](65537)\n"
     "\tUNIT [None](16)\n"
     "\tUNIT (0)\n"
     "\tUNIT (0)\n"},
    {"UnitSystemVendorAndReserved",
     {0x65, 0x0F,        // system 0xF
      0x66, 0x1F, 0xF0,  // system 0xF, 2 bytes, negative
      0x65, 0x15,        // system 5
      0x65, 0xFE},       // system 0xE
     "\tUNIT Vendor-defined(15)\n"
     "\tUNIT Vendor-defined(-4065)\n"
     "\tUNIT Reserved(21)\n"
     "\tUNIT Reserved(-2)\n"},

    // --- collections and indentation
    {"CollectionTypes",
     {0xA1, 0x00, 0xA1, 0x01, 0xA1, 0x02, 0xA1, 0x03,  // Physical .. Report
      0xA1, 0x04, 0xA1, 0x05, 0xA1, 0x06,              // Named Array .. Usage Modifier
      0xA1, 0x07, 0xA1, 0x10, 0xA1, 0x7F,              // reserved
      0xA1, 0x80, 0xA1, 0x85, 0xA1, 0xFF,              // vendor-defined
      0xA2, 0x00, 0x01,                                // 0x100: past the byte
      0xA0,                                            // no data: Physical
      0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0,
      0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC1, 0x00}, // the last with a data byte
     "\tCOLLECTION Physical(0)\n"
     "\t  COLLECTION Application(1)\n"
     "\t    COLLECTION Logical(2)\n"
     "\t      COLLECTION Report(3)\n"
     "\t        COLLECTION Named Array(4)\n"
     "\t          COLLECTION Usage Switch(5)\n"
     "\t            COLLECTION Usage Modifier(6)\n"
     "\t              COLLECTION Reserved(7)\n"
     "\t                COLLECTION Reserved(16)\n"
     "\t                  COLLECTION Reserved(127)\n"
     "\t                    COLLECTION Vendor-defined(128)\n"
     "\t                      COLLECTION Vendor-defined(133)\n"
     "\t                        COLLECTION Vendor-defined(255)\n"
     "\t                          COLLECTION undefined(256)\n"
     "\t                            COLLECTION Physical(0)\n"
     "\t                            END COLLECTION\n"
     "\t                          END COLLECTION\n"
     "\t                        END COLLECTION\n"
     "\t                      END COLLECTION\n"
     "\t                    END COLLECTION\n"
     "\t                  END COLLECTION\n"
     "\t                END COLLECTION\n"
     "\t              END COLLECTION\n"
     "\t            END COLLECTION\n"
     "\t          END COLLECTION\n"
     "\t        END COLLECTION\n"
     "\t      END COLLECTION\n"
     "\t    END COLLECTION\n"
     "\t  END COLLECTION\n"
     "\tEND COLLECTION\n"},
    {"KeyboardCollectionIndents",
     {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,  // Generic Desktop, Keyboard, Application
      0x75, 0x01,                          // Report Size 1
      0xC0},
     "\tUSAGE PAGE Generic Desktop(0x1)\n"
     "\tUSAGE Keyboard(0x6)[Generic Desktop(0x1)]\n"
     "\tCOLLECTION Application(1)\n"
     "\t  REPORT SIZE 1\n"
     "\tEND COLLECTION\n"},

    // --- main item flags
    {"MainFlags",
     {0x81, 0x02,              // Input (Data, Variable, Absolute)
      0x81, 0x07,              // Input (Const, Variable, Relative)
      0x80,                    // Input, no data
      0x91, 0x08,              // Output (Wrap)
      0xB2, 0xFF, 0x01,        // Feature, bits 0..8
      0xB2, 0x00, 0x02,        // Feature, bit 9 only: no word for it
      0x81, 0x50,              // Input (NonLinear, NullState)
      0x83, 0xFF, 0xFF, 0xFF, 0xFF,   // 0xFFFFFFFF: negative, so no high words
      0x93, 0x08, 0x00, 0x00, 0x80},  // 0x80000008: negative too
     "\tINPUT ( Data Variable Absolute ) (2)\n"
     "\tINPUT ( Const Variable Relative ) (7)\n"
     "\tINPUT ( Data Array Absolute ) (0)\n"
     "\tOUTPUT ( Data Array Absolute Wrap ) (8)\n"
     "\tFEATURE ( Const Variable Relative Wrap NonLinear NoPreferred NullState Volatile BufferedBytes ) (511)\n"
     "\tFEATURE ( Data Array Absolute ) (512)\n"
     "\tINPUT ( Data Array Absolute NonLinear NullState ) (80)\n"
     "\tINPUT ( Const Variable Relative ) (-1)\n"
     "\tOUTPUT ( Data Array Absolute ) (-2147483640)\n"},

    // --- items that end the listing; the Report Count after each must not show
    {"IllegalMainTag0", {0x09, 0x01, 0x00, 0x95, 0x01},
     "\tUSAGE Unknown Page(0x1)[Unknown Page(0)]\n"
     "illegal Main Item (bTag=0)\n"},
    {"IllegalMainTag7", {0x71, 0x00, 0x95, 0x01}, "illegal Main Item (bTag=7)\n"},
    {"IllegalMainTag13", {0xD0, 0x95, 0x01}, "illegal Main Item (bTag=13)\n"},
    {"IllegalMainTag15", {0xF2, 0x00, 0x00, 0x95, 0x01}, "illegal Main Item (bTag=15)\n"},
    {"IllegalGlobalTag12", {0xC4, 0x95, 0x01}, "illegal Global Item (bTag=12)\n"},
    {"IllegalGlobalTag13", {0x95, 0x02, 0xD5, 0x01, 0x95, 0x01},
     "\tREPORT COUNT 2\n"
     "illegal Global Item (bTag=13)\n"},
    {"IllegalGlobalTag15", {0xF7, 0x01, 0x02, 0x03, 0x04, 0x95, 0x01},
     "illegal Global Item (bTag=15)\n"},
    {"UndefinedLocalTag6", {0x69, 0x01, 0x95, 0x01}, "undefined local item: 0110"},
    {"IllegalLocalTag11", {0xB8, 0x95, 0x01}, "illegal Local Item (bTag=11)\n"},
    {"IllegalLocalTag15", {0xF9, 0x00, 0x95, 0x01}, "illegal Local Item (bTag=15)\n"},
    {"ErrorTextsHaveNoIndentation", {0xA1, 0x01, 0x95, 0x01, 0xC4},
     "\tCOLLECTION Application(1)\n"
     "\t  REPORT COUNT 1\n"
     "illegal Global Item (bTag=12)\n"},

    // --- the reserved item type is reported and skipped with its data
    {"ReservedTypeGoesOn",
     {0x0C,                          // type 3, no data
      0x0D, 0xAA,                    // type 3, 1 byte
      0xFF, 0x11, 0x22, 0x33, 0x44,  // type 3, 4 bytes
      0x95, 0x01},                   // Report Count 1
     "illegal type (bType=3)\n"
     "illegal type (bType=3)\n"
     "illegal type (bType=3)\n"
     "\tREPORT COUNT 1\n"},

    // --- long items
    {"LongItemsShownAndSkipped",
     {0xFE, 0x00, 0x10,                          // no data
      0xFE, 0x02, 0x11, 0x95, 0x05,              // 2 bytes that look like an item
      0xFE, 0x04, 0xF0, 0x01, 0x02, 0x03, 0x04,  // 4 bytes
      0xFE, 0x01, 0x12, 0x00,                    // 1 byte
      0x95, 0x01},                               // Report Count 1
     "\tLONG ITEM (bTag=16, bDataSize=0)\n"
     "\tLONG ITEM (bTag=17, bDataSize=2)\n"
     "\tLONG ITEM (bTag=240, bDataSize=4)\n"
     "\tLONG ITEM (bTag=18, bDataSize=1)\n"
     "\tREPORT COUNT 1\n"},
    {"LongItemIndented", {0xA1, 0x01, 0xFE, 0x00, 0x20, 0xC0},
     "\tCOLLECTION Application(1)\n"
     "\t  LONG ITEM (bTag=32, bDataSize=0)\n"
     "\tEND COLLECTION\n"},
    {"LongItemSize3", {0xFE, 0x03, 0x10, 0x01, 0x02, 0x03, 0x95, 0x01}, "illegal bSize\n"},
    {"LongItemSize5", {0x95, 0x01, 0xFE, 0x05, 0x10}, "\tREPORT COUNT 1\nillegal bSize\n"},
    {"LongItemSize255", {0xFE, 0xFF, 0x10}, "illegal bSize\n"},

    // --- an item cut short by the end of the descriptor: the missing bytes
    // read as 0, and the bytes past the given length are never looked at
    {"TruncatedTwoByteValue", {0x26, 0x34, 0x12}, "\tLOGICAL MAXIMUM 52\n", 2},
    {"TruncatedFourByteValue", {0x27, 0xFF, 0xFF, 0xFF, 0xFF}, "\tLOGICAL MAXIMUM 65535\n", 3},
    {"TruncatedPrefixOnly", {0x95, 0x07}, "\tREPORT COUNT 0\n", 1},
    {"TruncatedUnit", {0x67, 0x11, 0xF0, 0xF0, 0xF0}, "\tUNIT [Centimeter](17)\n", 2},
    {"TruncatedLongItemHeader", {0xFE, 0x05, 0x10}, "\tLONG ITEM (bTag=0, bDataSize=0)\n", 1},
    {"TruncatedLongItemData", {0xFE, 0x04, 0x10, 0x01, 0x95, 0x03},
     "\tLONG ITEM (bTag=16, bDataSize=4)\n", 4},

    // --- nothing to show
    {"LengthZero", {0x95, 0x01}, "", 0},
    {"LengthNegative", {0x95, 0x01}, "", -5},
};

void PrintTo(const item_case &c, std::ostream *os)
{
    *os << c.name;
}

class ItemDumpTest : public DumpTest, public testing::WithParamInterface<item_case> {};

TEST_P(ItemDumpTest, Listing)
{
    const item_case &c = GetParam();
    int len = c.len == -1 ? static_cast<int>(c.bytes.size()) : c.len;
    if (len > 0) {
        // An exactly sized copy, so that a sanitizer build catches any read
        // past the given length.
        std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + len);
        EXPECT_EQ(dump(exact), c.listing);
    } else {
        EXPECT_EQ(dump(c.bytes.data(), len), c.listing);
    }
}

INSTANTIATE_TEST_SUITE_P(Items, ItemDumpTest, testing::ValuesIn(item_cases),
                         [](const testing::TestParamInfo<item_case> &i) { return std::string(i.param.name); });

TEST_F(DumpTest, NothingPrintedForNoDescriptor)
{
    EXPECT_EQ(dump(nullptr, 0), "");
    EXPECT_EQ(dump_indent, 0);
}

TEST_F(DumpTest, StopLeavesStateAsItWas)
{
    const uint8_t rdesc[] = {
        0x05, 0x0C,  // Usage Page (Consumer)
        0xA1, 0x01,  // Collection (Application)
        0xC4,        // illegal global item: the listing ends here
        0xC0,        // End Collection, never reached
    };
    EXPECT_EQ(dump(rdesc, sizeof rdesc),
              "\tUSAGE PAGE Consumer(0xc)\n"
              "\tCOLLECTION Application(1)\n"
              "illegal Global Item (bTag=12)\n");
    EXPECT_EQ(dump_indent, 2);
    EXPECT_EQ(dump_usage_page, 0xCu);
}

// Indentation and usage page go on from one interface's dump to the next.
TEST_F(DumpTest, StateCarriesToTheNextInterface)
{
    const uint8_t first[] = {
        0x05, 0x01,  // Usage Page (Generic Desktop)
        0x09, 0x02,  // Usage (Mouse)
        0xA1, 0x01,  // Collection (Application)
        0xA1, 0x00,  // Collection (Physical)
        0xC0,        // End Collection: the Application one stays open
    };
    const uint8_t second[] = {
        0x09, 0x38,  // Usage (Wheel), on the page left by the first dump
        0xA1, 0x02,  // Collection (Logical)
        0xC0,        // End Collection
    };
    EXPECT_EQ(dump(first, sizeof first),
              "\tUSAGE PAGE Generic Desktop(0x1)\n"
              "\tUSAGE Mouse(0x2)[Generic Desktop(0x1)]\n"
              "\tCOLLECTION Application(1)\n"
              "\t  COLLECTION Physical(0)\n"
              "\t  END COLLECTION\n");
    EXPECT_EQ(dump_indent, 2);
    EXPECT_EQ(dump(second, sizeof second),
              "\t  USAGE Wheel(0x38)[Generic Desktop(0x1)]\n"
              "\t  COLLECTION Logical(2)\n"
              "\t  END COLLECTION\n");
    EXPECT_EQ(dump_indent, 2);
}

// More End Collections than Collections: the counter goes below zero and
// such lines carry no indentation until Collections bring it back up.
TEST_F(DumpTest, SurplusEndCollections)
{
    const uint8_t surplus[] = {0xC0, 0xC0};
    EXPECT_EQ(dump(surplus, sizeof surplus), "\tEND COLLECTION\n\tEND COLLECTION\n");
    EXPECT_EQ(dump_indent, -4);

    const uint8_t next[] = {
        0xA1, 0x01, 0xA1, 0x01, 0xA1, 0x01,  // three Collections
        0x95, 0x01,                          // Report Count 1
    };
    EXPECT_EQ(dump(next, sizeof next),
              "\tCOLLECTION Application(1)\n"
              "\tCOLLECTION Application(1)\n"
              "\tCOLLECTION Application(1)\n"
              "\t  REPORT COUNT 1\n");
    EXPECT_EQ(dump_indent, 2);
}

// Every real descriptor, whole and cut short at the end, lists without
// reading outside its bytes, and every line is an item line or an error text.
TEST_F(DumpTest, EveryReferenceDescriptor)
{
    KT_NEED_SHARED(kt::shared_dir() + "/reference/devices/rdesc");
    std::vector<std::string> files =
        kt::list_files(kt::shared_dir() + "/reference/devices/rdesc", ".hex");
    ASSERT_GT(files.size(), 20u);
    for (const std::string &file : files) {
        std::vector<uint8_t> rdesc = kt::parse_hex(kt::read_file(file));
        int n = static_cast<int>(rdesc.size());
        for (int cut : {0, 1, 2, 3, 4}) {
            if (cut >= n)
                break;
            std::vector<uint8_t> part(rdesc.begin(), rdesc.end() - cut);
            dump_indent = 0;
            std::string out = dump(part);
            ASSERT_FALSE(out.empty()) << file;
            size_t start = 0;
            while (start < out.size()) {
                size_t end = out.find('\n', start);
                std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
                bool ok = line[0] == '\t' || line.rfind("illegal ", 0) == 0 ||
                          line == "undefined local item: 0110";
                EXPECT_TRUE(ok) << file << ": " << line;
                if (end == std::string::npos) {
                    EXPECT_EQ(line, "undefined local item: 0110") << file;
                    break;
                }
                start = end + 1;
            }
        }
    }
}

}  // namespace
