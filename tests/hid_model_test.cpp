// Accessors of the parsed tree: what drivers see of collections, reports
// and fields, and the argument checks that stop a caller's bug at once.
#include <gtest/gtest.h>

#include <vector>

#include "hid_testutil.h"
#include "hid/hidcore.h"

using kt::app_collection;
using kt::nth_appcol;
using kt::nth_field;
using kt::nth_report;

namespace {

// Checks the accessors of a parsed descriptor tree by walking from parser to collection to report
// to field and comparing the answers with known descriptors. The nth_ helpers pick a node by
// index, while the accessors under test step on from a previous node, null meaning the start.
// Values and private pointers are written through the setters and read back through the getters.
// The death tests build on the same fixture and run each stopping call in a child process, so the
// tree in the parent stays usable from one check to the next.
class HidModel : public kt::hid_test {};

TEST_F(HidModel, WalkingReportsAndFields)
{
    // Collection without any main item: no report.
    hid_parser *empty = parse(app_collection(0x01, 0x06, {}));
    hid_appcol *ha0 = nth_appcol(empty, 0);
    ASSERT_NE(ha0, nullptr);
    EXPECT_EQ(hid_appcol_get_next_report(ha0, nullptr), nullptr);

    hid_parser *hp = parse(kt::boot_keyboard);
    hid_appcol *ha = nth_appcol(hp, 0);
    hid_report *hr = hid_appcol_get_next_report(ha, nullptr);
    ASSERT_NE(hr, nullptr);
    EXPECT_EQ(hid_appcol_get_next_report(ha, hr), nullptr);
    EXPECT_EQ(hid_report_get_id(hr), 0);
    // The boot keyboard has Input and Output items but no Feature item, so the first step for that
    // kind already ends the walk.
    EXPECT_EQ(hid_report_get_next_field(hr, nullptr, HID_FEATURE), nullptr);

    hid_field *in0 = hid_report_get_next_field(hr, nullptr, HID_INPUT);
    hid_field *in1 = hid_report_get_next_field(hr, in0, HID_INPUT);
    hid_field *in2 = hid_report_get_next_field(hr, in1, HID_INPUT);
    ASSERT_NE(in2, nullptr);
    EXPECT_EQ(hid_report_get_next_field(hr, in2, HID_INPUT), nullptr);
    // With a field given, the kind is not looked at.
    EXPECT_EQ(hid_report_get_next_field(hr, in0, HID_OUTPUT), in1);
    // 7 is no report kind at all, yet it passes because in0 is given; with a null field the kind
    // is checked, as the death test below shows.
    EXPECT_EQ(hid_report_get_next_field(hr, in0, 7), in1);

    // The page sits in the upper 16 bits and the usage in the lower: page 1, usage 6 gives
    // 0x10006.
    EXPECT_EQ(hid_appcol_get_usage(ha), 0x10006);
    EXPECT_EQ(hid_field_get_flags(in0), 0x02u);
    EXPECT_EQ(hid_field_get_flags(in1), 0x01u);
    EXPECT_EQ(hid_field_get_usage_count(in2), 6);  // slots, not usages
    EXPECT_EQ(in2->hf_nusages, 102);
    EXPECT_EQ(hid_field_get_usage_min(in0), 0x700E0u);
    EXPECT_EQ(hid_field_get_usage_max(in0), 0x700E7u);
}

TEST_F(HidModel, LedSlotsBeforeAnyReport)
{
    hid_parser *hp = parse(app_collection(0x01, 0x06, {
        0x05, 0x08,              // Usage Page (LEDs)
        0x09, 0x01,              // Usage (Num Lock)
        0x09, 0x02,              // Usage (Caps Lock)
        0x09, 0x03,              // Usage (Scroll Lock)
        0x75, 0x01, 0x95, 0x03,  // 1 bit x 3
        0x91, 0x02,              // Output (Data, Variable, Absolute)
    }));
    // The field is Variable, so the parser places its usages in the slots at once and they can be
    // read before any report arrives.
    hid_field *hf = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_OUTPUT, 0);
    ASSERT_NE(hf, nullptr);
    const uint32_t want[] = {0x80001, 0x80002, 0x80003};
    for (int i = 0; i < 3; i++) {
        // Both outputs start at 1 so that a call which leaves them untouched fails; the expected
        // value is 0.
        uint32_t usage = 1;
        int32_t value = 1;
        hid_field_get_usage_value(hf, i, &usage, &value);
        EXPECT_EQ(usage, want[i]);
        EXPECT_EQ(value, 0);
    }
    // The slot is one bit wide, but the stored value is kept whole; cutting to the width happens
    // only when a report is packed.
    hid_field_set_value(hf, 1, 7);
    int32_t value = 0;
    hid_field_get_usage_value(hf, 1, nullptr, &value);
    EXPECT_EQ(value, 7);
    uint32_t usage = 0;
    hid_field_get_usage_value(hf, 1, &usage, nullptr);
    EXPECT_EQ(usage, 0x80002u);
    // Either output may be null, and so may both; this call only has to return.
    hid_field_get_usage_value(hf, 2, nullptr, nullptr);
}

TEST_F(HidModel, UsagePageIsSigned16Bit)
{
    // The page is read as a signed 16-bit number: 0x7FFF is the largest that stays positive, and
    // 0xFF00 becomes 0xFF00 - 0x10000 = -256.
    struct {
        uint16_t page;
        int want;
    } cases[] = {{0x0007, 7}, {0x0001, 1}, {0x7FFF, 0x7FFF}, {0x8000, -32768}, {0xFF00, -256}, {0xFFFF, -1}};
    for (const auto &c : cases) {
        hid_parser *hp = parse(app_collection(c.page, 0x01, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}));
        hid_field *hf = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0);
        ASSERT_NE(hf, nullptr);
        EXPECT_EQ(hid_field_get_usage_page(hf), c.want) << std::hex << c.page;
        // The field itself keeps the page unsigned in the upper half. The cast comes before the
        // shift because a uint16_t promotes to int, which 0xFFFF << 16 would overflow.
        EXPECT_EQ(hf->hf_usage_page, static_cast<uint32_t>(c.page) << 16);
    }
}

TEST_F(HidModel, PrivatePointersAndCallback)
{
    hid_parser *hp = parse(kt::boot_mouse);
    hid_appcol *ha = nth_appcol(hp, 0);
    int iface = 0, state = 0;
    EXPECT_EQ(hid_parser_get_private(hp), nullptr);
    hid_parser_set_private(hp, &iface);
    EXPECT_EQ(hid_parser_get_private(hp), &iface);
    // The collection gets this pointer through its parser; its own private pointer is a separate
    // one and is still null on the next line.
    EXPECT_EQ(hid_appcol_get_parser_private(ha), &iface);
    EXPECT_EQ(hid_appcol_get_private(ha), nullptr);
    hid_appcol_set_private(ha, &state);
    EXPECT_EQ(hid_appcol_get_private(ha), &state);

    // A lambda without captures converts to a plain function pointer, which is what the parser
    // stores and what can be compared below.
    hid_write_callback cb = [](void *, int, const uint8_t *, int) { return 0; };
    hid_parser_set_write_callback(hp, cb);
    EXPECT_EQ(hp->hp_write_cb, cb);
}

// Every accessor stops the process on a null record: a caller's bug.
class HidModelDeathTest : public HidModel {};

TEST_F(HidModelDeathTest, NullRecordsAssert)
{
    // In this style the child starts the test binary afresh and runs this test up to the checked
    // call, so the parse is repeated for each check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hid_parser *hp = parse(kt::boot_keyboard);
    hid_appcol *ha = nth_appcol(hp, 0);
    hid_report *hr = nth_report(ha, 0);
    hid_field *hf = nth_field(hr, HID_INPUT, 0);
    (void)hf;

    EXPECT_DEATH(hid_parser_set_private(nullptr, nullptr), "Assertion");
    EXPECT_DEATH(hid_parser_get_private(nullptr), "Assertion");
    EXPECT_DEATH(hid_parser_set_write_callback(nullptr, nullptr), "Assertion");
    EXPECT_DEATH(hid_appcol_get_usage(nullptr), "Assertion");
    EXPECT_DEATH(hid_appcol_set_private(nullptr, nullptr), "Assertion");
    EXPECT_DEATH(hid_appcol_get_private(nullptr), "Assertion");
    EXPECT_DEATH(hid_appcol_get_parser_private(nullptr), "Assertion");
    EXPECT_DEATH(hid_appcol_get_next_report(nullptr, nullptr), "Assertion");
    EXPECT_DEATH(hid_report_get_id(nullptr), "Assertion");
    EXPECT_DEATH(hid_report_get_next_field(nullptr, nullptr, HID_INPUT), "Assertion");
    // With no field to step from, the kind selects the list to start in, so values just outside
    // the valid kinds, 3 and -1, must stop.
    EXPECT_DEATH(hid_report_get_next_field(hr, nullptr, 3), "Assertion");
    EXPECT_DEATH(hid_report_get_next_field(hr, nullptr, -1), "Assertion");
    EXPECT_DEATH(hid_field_get_flags(nullptr), "Assertion");
    EXPECT_DEATH(hid_field_get_usage_page(nullptr), "Assertion");
    EXPECT_DEATH(hid_field_get_usage_count(nullptr), "Assertion");
    EXPECT_DEATH(hid_field_get_usage_min(nullptr), "Assertion");
    EXPECT_DEATH(hid_field_get_usage_max(nullptr), "Assertion");
    EXPECT_DEATH(hid_field_get_usage_value(nullptr, 0, nullptr, nullptr), "Assertion");
    EXPECT_DEATH(hid_field_set_value(nullptr, 0, 0), "Assertion");
    EXPECT_DEATH(hid_parser_recv_data(nullptr, nullptr, 0), "Assertion");
    // The report is a real one, so the stop can only come from the null collection.
    EXPECT_DEATH(hid_appcol_xfer_data(nullptr, hr), "Assertion");
    EXPECT_DEATH(hid_appcol_xfer_raw_data(nullptr, 0, nullptr, 0), "Assertion");
    EXPECT_DEATH(hid_parser_attach_drivers(nullptr), "Assertion");
}

TEST_F(HidModelDeathTest, CollectionWithoutParserAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A zeroed record has a null parser link, so the call must stop although the collection
    // pointer itself is valid.
    hid_appcol orphan = {};
    EXPECT_DEATH(hid_appcol_get_parser_private(&orphan), "Assertion");
}

TEST_F(HidModelDeathTest, SlotIndexOutOfRangeAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hid_parser *hp = parse(kt::boot_keyboard);
    // Field 2 is the key array: six slots, so the valid indexes are 0 to 5.
    hid_field *keys = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 2);
    ASSERT_EQ(keys->hf_count, 6);
    uint32_t u;
    int32_t v;
    hid_field_get_usage_value(keys, 5, &u, &v);  // the last slot is fine
    EXPECT_DEATH(hid_field_get_usage_value(keys, 6, &u, &v), "Assertion");
    // The index is checked even when the caller asks for neither output.
    EXPECT_DEATH(hid_field_get_usage_value(keys, 6, nullptr, nullptr), "Assertion");
    EXPECT_DEATH(hid_field_get_usage_value(keys, -1, &u, &v), "Assertion");
    EXPECT_DEATH(hid_field_set_value(keys, 6, 1), "Assertion");
    EXPECT_DEATH(hid_field_set_value(keys, -1, 1), "Assertion");
}

}  // namespace
