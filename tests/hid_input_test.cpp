// Input path: routing a report to its collection by ID, the order of the
// driver's raw and decoded receive calls and the HID actions, and the
// decoding of slots at any position and width.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hid_testutil.h"
#include "daemon/hidaction.h"
#include "hid/hidcore.h"
#include "hid/trace.h"

using kt::app_collection;
using kt::nth_appcol;
using kt::nth_field;
using kt::nth_report;

namespace {

// Shared by the plain tests and the parameterized slot tests: attach parses a descriptor and gives
// its collections to one driver, feed delivers a transfer, and the test then reads the driver's
// events and the slots.
class HidInput : public kt::hid_test {
protected:
    // Parses d and attaches drv to every collection.
    hid_parser *attach(const std::vector<uint8_t> &d, kt::recording_driver &drv)
    {
        // The table has a single entry, so a second call in the same test replaces the driver on
        // offer, as happens when a test moves on to another device.
        hid_parser *hp = parse(d);
        table[0] = &drv.ops;
        hid_set_drivers(table, 1);
        hid_parser_attach_drivers(hp);
        return hp;
    }
    static void feed(hid_parser *hp, const std::vector<uint8_t> &data)
    {
        hid_parser_recv_data(hp, data.data(), static_cast<int>(data.size()));
    }

    // A member rather than a local of attach, so the registered array still exists when attach has
    // returned.
    const hid_driver *table[1];
};

// Reads the slot through the accessor that drivers use, not through the arrays behind it.
void expect_slot(const hid_field *hf, int i, uint32_t usage, int32_t value)
{
    uint32_t u;
    int32_t v;
    hid_field_get_usage_value(hf, i, &u, &v);
    EXPECT_EQ(u, usage) << "slot " << i;
    EXPECT_EQ(v, value) << "slot " << i;
}

TEST_F(HidInput, BootKeyboardReport)
{
    kt::recording_driver drv;
    hid_parser *hp = attach(kt::boot_keyboard, drv);
    feed(hp, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});  // Left Shift + A
    ASSERT_EQ(drv.events.size(), 1u);
    hid_report *hr = drv.events[0].hr;
    EXPECT_EQ(hr, nth_report(nth_appcol(hp, 0), 0));
    // Byte 0 holds eight 1-bit variable slots. 0x02 sets bit 1 only, so slot 1, usage 0x700E1,
    // reads 1 and the others 0.
    const hid_field *mods = nth_field(hr, HID_INPUT, 0);
    for (int i = 0; i < 8; i++)
        expect_slot(mods, i, 0x700E0 + i, i == 1 ? 1 : 0);
    // Field 1 is the constant byte between the modifiers and the key array, so the keys are field
    // 2.
    const hid_field *keys = nth_field(hr, HID_INPUT, 2);
    // Array slots hold an index, not a state: 0x04 with a logical minimum of 0 picks the fifth
    // usage counted from 0x70000, which is 0x70004, and the value becomes 1.
    expect_slot(keys, 0, 0x70004, 1);
    for (int i = 1; i < 6; i++)
        expect_slot(keys, i, 0x70000, 0);  // empty slots name the first usage with value 0
}

TEST_F(HidInput, ReportIdRoutingIsUnsigned)
{
    kt::recording_driver drv;
    hid_parser *hp = attach(app_collection(0x01, 0x05, {
        0x85, 0x85,              // Report ID (0x85)
        0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01,
        0x09, 0x30, 0x81, 0x02,  // Usage (X), Input: one byte
    }), drv);
    // Read as a signed char, 0x85 would be -123 and miss the ID 133. The trailing 0x99 is beyond
    // the declared byte and must have no effect.
    feed(hp, {0x85, 0x2A, 0x99});
    ASSERT_EQ(drv.events.size(), 1u);
    expect_slot(nth_field(drv.events[0].hr, HID_INPUT, 0), 0, 0x10030, 0x2A);  // payload after the ID
}

TEST_F(HidInput, UnmatchedReportIsDropped)
{
    // Takes raw bytes as well, so the empty event list shows that an unmatched report does not
    // reach the raw call either.
    kt::recording_driver drv(true, true);
    hid_parser *hp = attach(kt::consumer_rid3, drv);
    for (int v : {0, 1}) {
        verbose = v;
        ::testing::internal::CaptureStdout();
        // The only ID in this descriptor is 3, so a first byte of 4 has no owner. The message
        // depends on verbose; the dropping does not.
        feed(hp, {0x04, 0xE9, 0x00});
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, v ? "received data which doesn't belong to any appcol\n" : "");
    }
    EXPECT_TRUE(drv.events.empty());
}

TEST_F(HidInput, EmptyTransfer)
{
    // Without a byte there is no ID to match: only a report without ID can
    // take it, and every slot reads 0.
    kt::recording_driver drv(true, true);
    hid_parser *hp = attach(kt::consumer_rid3, drv);
    verbose = 1;
    ::testing::internal::CaptureStdout();
    hid_parser_recv_data(hp, nullptr, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "received data which doesn't belong to any appcol\n");
    EXPECT_TRUE(drv.events.empty());

    kt::recording_driver mouse(true, true);
    hid_parser *mp = attach(kt::boot_mouse, mouse);
    // Sets the slots to nonzero values first, so that the zeros expected below can only come from
    // decoding the empty transfer.
    feed(mp, {0x01, 0x05, 0xFB, 0x01});
    hid_parser_recv_data(mp, nullptr, 0);
    // Two events per transfer: indexes 0 and 1 belong to the real report, 2 and 3 to the empty
    // one.
    ASSERT_EQ(mouse.events.size(), 4u);
    EXPECT_TRUE(mouse.events[2].data.empty());
    const hid_field *axes = nth_field(mouse.events[3].hr, HID_INPUT, 2);
    for (int i = 0; i < 3; i++)
        expect_slot(axes, i, i == 2 ? 0x10038 : 0x10030 + i, 0);
}

TEST_F(HidInput, ReportIdOfAnyValueNeverTakesEmptyTransfer)
{
    // Report ID items are stored as read: four bytes of 0xFF give ID -1,
    // which no received byte and no missing byte may match.
    kt::recording_driver drv(true, true);
    hid_parser *hp = attach(app_collection(0x01, 0x05, {
        0x87, 0xFF, 0xFF, 0xFF, 0xFF,  // Report ID (0xFFFFFFFF)
        0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
    }), drv);
    // Makes sure the ID really is -1, the value that a "no byte" marker of -1 would wrongly equal.
    ASSERT_EQ(nth_report(nth_appcol(hp, 0), 0)->hr_id, -1);
    hid_parser_recv_data(hp, nullptr, 0);
    // A received 0xFF counts as 255, which also differs from -1.
    feed(hp, {0xFF, 0x01});
    EXPECT_TRUE(drv.events.empty());
}

TEST_F(HidInput, FirstCollectionWithoutIdTakesEverything)
{
    kt::recording_driver drv;
    std::vector<uint8_t> d = kt::boot_mouse;
    d.insert(d.end(), kt::consumer_rid3.begin(), kt::consumer_rid3.end());
    hid_parser *hp = attach(d, drv);
    ASSERT_EQ(kt::count_appcols(hp), 2);
    // Without an ID in the first collection the byte 0x03 is ordinary payload, so the search ends
    // there and the consumer collection is not considered.
    feed(hp, {0x03, 0xE9, 0x00, 0x00});  // looks like consumer report 3
    ASSERT_EQ(drv.events.size(), 1u);
    EXPECT_EQ(drv.events[0].ha, nth_appcol(hp, 0));
}

TEST_F(HidInput, RoutesByIdAcrossCollections)
{
    kt::recording_driver drv;
    std::vector<uint8_t> d = kt::consumer_rid3;
    d.insert(d.end(), kt::vendor_rid1.begin(), kt::vendor_rid1.end());
    hid_parser *hp = attach(d, drv);
    // Report 1 belongs to the second collection, so the match has to go past the first one.
    feed(hp, {0x01, 1, 2, 3, 4, 5, 6, 7, 8});
    feed(hp, {0x03, 0xCD, 0x00});
    ASSERT_EQ(drv.events.size(), 2u);
    EXPECT_EQ(drv.events[0].ha, nth_appcol(hp, 1));
    EXPECT_EQ(drv.events[1].ha, nth_appcol(hp, 0));
    const hid_field *vendor = nth_field(drv.events[0].hr, HID_INPUT, 0);
    expect_slot(vendor, 0, 0xFF000002, 1);
    expect_slot(vendor, 7, 0, 8);  // one usage declared for eight slots
    expect_slot(nth_field(drv.events[1].hr, HID_INPUT, 0), 0, 0xC00CD, 1);  // Play/Pause
}

TEST_F(HidInput, CollectionWithoutDriverIsSilent)
{
    kt::recording_driver drv;
    // The vendor collection comes first and stays without a driver.
    drv.want_usage = 0xC0001;  // only the consumer collection is taken
    std::vector<uint8_t> d = kt::vendor_rid1;
    d.insert(d.end(), kt::consumer_rid3.begin(), kt::consumer_rid3.end());
    hid_parser *hp = attach(d, drv);
    ASSERT_EQ(hp->hp_attached, 1);
    verbose = 4;
    ::testing::internal::CaptureStdout();
    // The ID does match, so this is not the unmatched case and no message is due. At verbosity 4,
    // which prints bytes and slots for an attached collection, nothing may appear.
    feed(hp, {0x01, 9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(drv.events.empty());
    // Nothing was decoded into the vendor collection's slots.
    expect_slot(nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0), 0, 0xFF000002, 0);
}

int action_calls;
// The action hook below captures nothing, so it reaches the test's driver through this pointer. It
// must be set before the hook can run.
kt::recording_driver *order_driver;

TEST_F(HidInput, RawThenActionsThenDecoded)
{
    kt::recording_driver drv(true, true);
    hid_parser *hp = attach(kt::boot_mouse, drv);
    hid_appcol *ha = nth_appcol(hp, 0);
    action_calls = 0;
    order_driver = &drv;
    hid_set_action_hook([](hid_appcol *, hid_report *hr) {
        action_calls++;
        // After the raw bytes went out, before the decoded report does.
        ASSERT_FALSE(order_driver->events.empty());
        EXPECT_EQ(order_driver->events.back().kind, kt::driver_event::RAW);
        // The slots are decoded before the actions look at them.
        uint32_t u;
        int32_t v;
        // Field 2 holds the axes; slot 0 is fed from byte 1, where 0xFB is -5 as a signed byte.
        hid_field_get_usage_value(nth_field(hr, HID_INPUT, 2), 0, &u, &v);
        EXPECT_EQ(v, -5);
    });
    // The first report runs with ha_actions null: the driver gets both of its calls, but the hook
    // is skipped.
    feed(hp, {0x00, 0xFB, 0x00, 0x00});
    EXPECT_EQ(action_calls, 0);  // no action bound: not run

    hidaction_match m = {};
    // Any non-null pointer enables the hook. The zeroed match is enough because the replacement
    // hook never looks at it.
    ha->ha_actions = &m;
    feed(hp, {0x01, 0xFB, 0x00, 0x00});
    EXPECT_EQ(action_calls, 1);
    // Two events from each report, so indexes 2 and 3 are those of the second one.
    ASSERT_EQ(drv.events.size(), 4u);
    EXPECT_EQ(drv.events[2].kind, kt::driver_event::RAW);
    EXPECT_EQ(drv.events[2].data, (std::vector<uint8_t>{0x01, 0xFB, 0x00, 0x00}));
    EXPECT_EQ(drv.events[3].kind, kt::driver_event::RECV);
    // The match is a local variable and the parser is not freed here, so the pointer must be
    // cleared before the match goes out of scope.
    ha->ha_actions = nullptr;
}

TEST_F(HidInput, RawOnlyDriverGetsNoDecoding)
{
    kt::recording_driver vhid(false, true);
    hid_parser *hp = attach(kt::vendor_rid1, vhid);
    hid_appcol *ha = nth_appcol(hp, 0);
    hidaction_match m = {};
    // Binds an action so that the count of 0 below is due to the driver having no decoded receive
    // call, not to missing actions.
    ha->ha_actions = &m;
    action_calls = 0;
    hid_set_action_hook([](hid_appcol *, hid_report *) { action_calls++; });
    const std::vector<uint8_t> rep = {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE};  // one byte longer than declared
    feed(hp, rep);
    ASSERT_EQ(vhid.events.size(), 1u);
    EXPECT_EQ(vhid.events[0].data, rep);  // ID byte and excess included
    EXPECT_EQ(action_calls, 0);
    // The payload's first byte was 1, so a slot still at 0 shows that decoding was skipped
    // altogether.
    expect_slot(nth_field(nth_report(ha, 0), HID_INPUT, 0), 0, 0xFF000002, 0);
    ha->ha_actions = nullptr;
}

TEST_F(HidInput, TraceLines)
{
    kt::recording_driver drv;
    hid_parser *hp = attach(kt::boot_mouse, drv);
    const std::vector<uint8_t> rep = {0x05, 0x02, 0xFE, 0x00};
    // Level 2 prints nothing per report, level 3 adds the raw bytes and level 4 the slots of each
    // field as well.
    verbose = 2;
    ::testing::internal::CaptureStdout();
    feed(hp, rep);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    verbose = 3;
    ::testing::internal::CaptureStdout();
    feed(hp, rep);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hid_appcol_recv_data: len(4) 0x05 0x02 0xfe 0x00\n");

    verbose = 4;
    ::testing::internal::CaptureStdout();
    // 0x05 has bits 0 and 2 set, hence buttons 1 and 3; 0x02 and 0xFE are the signed bytes 2 and
    // -2.
    feed(hp, rep);
    // The constant padding field prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "hid_appcol_recv_data: len(4) 0x05 0x02 0xfe 0x00\n"
              "extract data: (variable)\n"
              "\tusage=0x90001 value=1\n"
              "\tusage=0x90002 value=0\n"
              "\tusage=0x90003 value=1\n"
              "extract data: (variable)\n"
              "\tusage=0x10030 value=2\n"
              "\tusage=0x10031 value=-2\n"
              "\tusage=0x10038 value=0\n");

    kt::recording_driver kbd;
    hid_parser *kp = attach(kt::boot_keyboard, kbd);
    ::testing::internal::CaptureStdout();
    // Verbosity is still 4. The last key byte, 0x29, selects usage 0x70029, while the empty key
    // slots print the first usage with value 0.
    feed(kp, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29});
    std::string out = ::testing::internal::GetCapturedStdout();
    // Searches for parts of the output only, since the modifier field prints its own lines before
    // the array.
    EXPECT_NE(out.find("extract data: (array)\n\tusage=0x70000 value=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tusage=0x70029 value=1\n"), std::string::npos) << out;
}

// --- slot decoding ---------------------------------------------------------

struct decode_case {
    const char *what;
    int pos;                    // bit position of the field, after constant padding
    // Width in bits, written as a one-byte Report Size item. Widths that cross byte borders are
    // the interesting ones: 16 bits at position 4 of A5 C3 7E are bits 4 to 19 of 0x7EC3A5, which
    // is 0xEC3A.
    int size;
    // The minimum decides the sign: if it is negative the slot is sign-extended, otherwise not.
    // Twelve one bits read as -1 with signed12 and as 4095 with unsigned12.
    std::vector<uint8_t> range;  // Logical Minimum and Maximum items
    // Variable slots hold the number itself; array slots hold an index into the usages.
    bool variable;
    // May be shorter than the layout; missing bits read as 0. A 12-bit slot at position 4 with
    // only the byte 0xF0 received gives 0x00F.
    std::vector<uint8_t> data;  // payload, no report ID
    // For an array this is the usage at index raw minus logical minimum: raw 6 with minimum 5
    // gives index 1, so 0x90002. It is 0 if the index lies past the 16 usages or the raw value
    // lies outside the logical range.
    uint32_t usage;             // slot 0 expected
    // For an array, 1 if the raw value is in range and nonzero, else 0. With minimum -1, raw 0
    // therefore selects the second usage but has value 0.
    int32_t value;
};

class SlotDecode : public HidInput, public ::testing::WithParamInterface<decode_case> {};

// The field under test has one slot; usages 0x90001 onwards (Button page)
// so that array indexes are visible in the usage.
TEST_P(SlotDecode, Decoded)
{
    const decode_case &c = GetParam();
    std::vector<uint8_t> body;
    // The padding is an Input of its own, so it becomes field 0 and moves the tested field to
    // index 1. At position 0 it is left out and the tested field is index 0.
    if (c.pos > 0)
        body.insert(body.end(), {0x75, static_cast<uint8_t>(c.pos), 0x95, 0x01, 0x81, 0x01});  // padding
    body.insert(body.end(), c.range.begin(), c.range.end());
    // The usages come after the padding because an Input item uses up the usages declared before
    // it.
    body.insert(body.end(), {0x05, 0x09, 0x19, 0x01, 0x29, 0x10,  // Button 1..16
                             0x75, static_cast<uint8_t>(c.size), 0x95, 0x01,
                             0x81, static_cast<uint8_t>(c.variable ? 0x02 : 0x00)});
    kt::recording_driver drv;
    hid_parser *hp = attach(app_collection(0x01, 0x05, body), drv);
    feed(hp, c.data);
    ASSERT_EQ(drv.events.size(), 1u);
    expect_slot(nth_field(drv.events[0].hr, HID_INPUT, c.pos > 0 ? 1 : 0), 0, c.usage, c.value);
}

// A 16-bit Logical Minimum of 0xF801 is -2047. The 12-bit pattern 0x800 is -2048, just below it,
// and is still delivered: variable slots are not checked against the range.
const std::vector<uint8_t> signed12 = {0x16, 0x01, 0xF8, 0x26, 0xFF, 0x07};  // -2047 .. 2047
const std::vector<uint8_t> unsigned12 = {0x15, 0x00, 0x26, 0xFF, 0x0F};     // 0 .. 4095
const std::vector<uint8_t> keys101 = {0x15, 0x00, 0x25, 0x65};              // 0 .. 101
// The minimum is 0x80000000 and the maximum 0x7FFFFFFF, the whole signed 32-bit range.
const std::vector<uint8_t> full32 = {0x17, 0x00, 0x00, 0x00, 0x80, 0x27, 0xFF, 0xFF, 0xFF, 0x7F};
const std::vector<uint8_t> unsigned32 = {0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0xFF};  // max reads as -1

INSTANTIATE_TEST_SUITE_P(
    Layouts, SlotDecode,
    ::testing::Values(
        decode_case{"signed12_all_ones", 0, 12, signed12, true, {0xFF, 0x0F}, 0x90001, -1},
        decode_case{"unsigned12_all_ones", 0, 12, unsigned12, true, {0xFF, 0x0F}, 0x90001, 4095},
        decode_case{"signed12_most_negative", 0, 12, signed12, true, {0x00, 0x08}, 0x90001, -2048},
        decode_case{"bit4_16bits", 4, 16, unsigned32, true, {0xA5, 0xC3, 0x7E}, 0x90001, 0xEC3A},
        decode_case{"bit3_32bits_signed", 3, 32, full32, true, {0xF8, 0xFF, 0xFF, 0xFF, 0x07}, 0x90001, -1},
        decode_case{"bit7_32bits", 7, 32, unsigned32, true, {0x80, 0x00, 0x00, 0x00, 0x40}, 0x90001,
                    static_cast<int32_t>(0x80000001)},
        decode_case{"bit7_single_bit", 7, 1, {0x15, 0x00, 0x25, 0x01}, true, {0x80}, 0x90001, 1},
        decode_case{"one_bit_signed", 0, 1, {0x15, 0xFF, 0x25, 0x00}, true, {0x01}, 0x90001, -1},
        decode_case{"array_empty_slot", 0, 8, keys101, false, {0x00}, 0x90001, 0},
        decode_case{"array_index", 0, 8, keys101, false, {0x03}, 0x90004, 1},
        decode_case{"array_index_past_usages", 0, 8, keys101, false, {0x20}, 0, 1},
        decode_case{"array_above_max", 0, 8, keys101, false, {200}, 0, 0},
        decode_case{"array_signed_below_min", 0, 8, {0x15, 0xFF, 0x25, 0x05}, false, {0xFE}, 0, 0},
        decode_case{"array_signed_min", 0, 8, {0x15, 0xFF, 0x25, 0x05}, false, {0xFF}, 0x90001, 1},
        decode_case{"array_signed_zero", 0, 8, {0x15, 0xFF, 0x25, 0x05}, false, {0x00}, 0x90002, 0},
        decode_case{"array_offset_min", 0, 8, {0x15, 0x05, 0x25, 0x10}, false, {0x06}, 0x90002, 1},
        // Logical Minimum 16 above Logical Maximum 5: no value is in range.
        decode_case{"array_min_above_max", 0, 8, {0x15, 0x10, 0x25, 0x05}, false, {0x10}, 0, 0},
        decode_case{"array_16bit_index", 0, 16, {0x15, 0x00, 0x26, 0xFF, 0x03}, false, {0x0F, 0x00}, 0x90010, 1},
        decode_case{"short_report_reads_zero", 12, 12, unsigned12, true, {0xFF}, 0x90001, 0},
        decode_case{"partly_received", 4, 12, unsigned12, true, {0xF0}, 0x90001, 0x00F},
        decode_case{"size_zero", 0, 0, unsigned12, true, {0xFF}, 0x90001, 0}),
    [](const ::testing::TestParamInfo<decode_case> &i) { return std::string(i.param.what); });

TEST_F(HidInput, WideSlotYieldsLow32Bits)
{
    kt::recording_driver drv;
    hid_parser *hp = attach(app_collection(0xFF00, 0x01, {
        0x75, 0x28, 0x95, 0x02, 0x15, 0x00, 0x25, 0x01, 0x81, 0x02,  // 2 slots of 40 bits
    }), drv);
    // Slot 0 takes its low 32 bits from bytes 0 to 3 and drops 0xAA. Slot 1 must still start at
    // bit 40, the byte 0x11, so the full width counts for the position. No usages are declared, so
    // both usages are 0.
    feed(hp, {0x01, 0x02, 0x03, 0x04, 0xAA, 0x11, 0x12, 0x13, 0x14, 0xBB});
    ASSERT_EQ(drv.events.size(), 1u);
    const hid_field *hf = nth_field(drv.events[0].hr, HID_INPUT, 0);
    expect_slot(hf, 0, 0, 0x04030201);
    expect_slot(hf, 1, 0, 0x14131211);
}

TEST_F(HidInput, ArrayIndexBeyondUsageLimitKeepsSlot)
{
    kt::recording_driver drv;
    hid_parser *hp = attach(app_collection(0x0C, 0x01, {
        0x15, 0x00, 0x26, 0xFF, 0x7F,  // Logical 0 .. 32767
        0x19, 0x00, 0x2A, 0xFF, 0x7F,  // Usage Minimum 0, Maximum 0x7FFF: 4096 kept
        0x75, 0x10, 0x95, 0x01, 0x81, 0x00,
    }), drv);
    feed(hp, {0x0A, 0x00});
    // 0x1000 is inside the logical range, yet the slot keeps what the previous report left. This
    // differs from an index past a short usage list but below the limit, which sets usage 0.
    feed(hp, {0x00, 0x10});  // index 4096: names no usage the list can hold
    ASSERT_EQ(drv.events.size(), 2u);
    expect_slot(nth_field(drv.events[1].hr, HID_INPUT, 0), 0, 0xC000A, 1);
    feed(hp, {0xFF, 0x0F});  // index 4095: the last one kept
    // The slots belong to the report, not to the event, so the pointer stored with the second
    // event also shows what the third report decoded.
    expect_slot(nth_field(drv.events[1].hr, HID_INPUT, 0), 0, 0xC0FFF, 1);
}

TEST_F(HidInput, ConstantFieldsAreDecodedToo)
{
    kt::recording_driver drv;
    hid_parser *hp = attach(app_collection(0x01, 0x05, {
        0x05, 0x09, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
        0x81, 0x03,  // Input (Constant, Variable)
    }), drv);
    // The constant flag only keeps a field out of the trace; 0x5A must still arrive in the slot.
    feed(hp, {0x5A});
    expect_slot(nth_field(drv.events[0].hr, HID_INPUT, 0), 0, 0x90001, 0x5A);
}

// Random layouts and reports, short and long, against the bit-by-bit
// reference decoder.
TEST_F(HidInput, RandomLayoutsMatchReference)
{
    // The fixed seed repeats the same layouts from run to run. The distribution's algorithm is
    // left to the standard library, so another library may produce others.
    std::mt19937 rng(20240601);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> body;
        // One ID at most, placed before all fields, so the whole layout ends up in a single input
        // report.
        const bool with_id = pick(0, 1);
        if (with_id)
            body.insert(body.end(), {0x85, static_cast<uint8_t>(pick(1, 255))});
        int nfields = pick(1, 6);
        for (int f = 0; f < nfields; f++) {
            int size = pick(1, 32);
            int count = pick(1, 5);
            // About a third of the fields get a negative minimum and so signed slots.
            int32_t lmin = pick(0, 2) == 0 ? -pick(1, 1000) : pick(0, 3);
            // At least 5, while the minimum is at most 3, so the range is never empty. The small
            // maxima make many array values fall outside it.
            int32_t lmax = pick(0, 3) == 0 ? pick(5, 200) : 0x7FFFFFFF;
            // 0x17 and 0x27 carry four data bytes, low byte first, so negative limits keep their
            // full sign.
            body.insert(body.end(), {0x17, static_cast<uint8_t>(lmin), static_cast<uint8_t>(lmin >> 8),
                                     static_cast<uint8_t>(lmin >> 16), static_cast<uint8_t>(lmin >> 24)});
            body.insert(body.end(), {0x27, static_cast<uint8_t>(lmax), static_cast<uint8_t>(lmax >> 8),
                                     static_cast<uint8_t>(lmax >> 16), static_cast<uint8_t>(lmax >> 24)});
            // The two usage limits are drawn independently, so the minimum can exceed the maximum,
            // as with 3 and 0.
            body.insert(body.end(), {0x05, static_cast<uint8_t>(pick(1, 12)), 0x19, static_cast<uint8_t>(pick(0, 3)),
                                     0x29, static_cast<uint8_t>(pick(0, 40))});
            body.insert(body.end(), {0x75, static_cast<uint8_t>(size), 0x95, static_cast<uint8_t>(count),
                                     0x81, static_cast<uint8_t>(pick(0, 1) ? 0x02 : 0x00)});
        }
        kt::recording_driver drv;
        hid_parser *hp = attach(app_collection(0x01, 0x05, body), drv);
        hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
        ASSERT_NE(hr, nullptr);
        // Bits rounded up to bytes, plus the ID byte: 13 bits with an ID give 2 + 1 = 3.
        int bytes = (hr->hr_pos[HID_INPUT] + 7) / 8 + (with_id ? 1 : 0);
        for (int rep = 0; rep < 4; rep++) {
            // From three bytes short to two bytes too long, but never empty, because the ID is
            // written to the first byte.
            std::vector<uint8_t> data(static_cast<size_t>(std::max(1, pick(bytes - 3, bytes + 2))));
            for (auto &b : data)
                b = static_cast<uint8_t>(pick(0, 255));
            // Overwrites the random first byte, as the report would not be routed otherwise.
            if (with_id)
                data[0] = static_cast<uint8_t>(hr->hr_id);
            // Slots that are kept need their previous contents.
            std::vector<std::vector<kt::slot>> before;
            // Taken anew before each report, since slot contents carry over from one report to the
            // next.
            for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
                std::vector<kt::slot> s;
                for (int i = 0; i < hf->hf_count; i++)
                    s.push_back({hf->hf_slot_usage[i], hf->hf_slot_value[i], false});
                before.push_back(s);
            }
            feed(hp, data);
            int fi = 0;
            for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next, fi++) {
                // The reference gets the same bytes, ID and excess included, and the expected
                // result is computed separately for each field.
                auto want = kt::reference_decode(hr, hf, data.data(), static_cast<int>(data.size()));
                for (int i = 0; i < hf->hf_count; i++) {
                    const kt::slot &w = want[i].kept ? before[fi][i] : want[i];
                    ASSERT_EQ(hf->hf_slot_usage[i], w.usage) << "round " << round << " field " << fi << " slot " << i;
                    ASSERT_EQ(hf->hf_slot_value[i], w.value) << "round " << round << " field " << fi << " slot " << i;
                }
            }
        }
        // This driver takes decoded reports only, so four reports make four events. A dropped
        // report would show up here.
        ASSERT_EQ(drv.events.size(), 4u);
    }
}

}  // namespace
