// Report descriptor parser: the tree it builds (collections, reports,
// fields, positions, usages, logical ranges, spans), its item-state rules,
// its warnings and fatal conditions, and the summary it prints.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "hid_testutil.h"
#include "paths.h"
#include "hid/hidcore.h"
#include "hid/trace.h"
#include "hid/usage_names.h"

using kt::app_collection;
using kt::nth_appcol;
using kt::nth_field;
using kt::nth_report;

namespace {

class HidParser : public kt::hid_test {
protected:
    // The first Input field of a Generic Desktop application collection
    // of the items and then the main item's items.
    hid_field *first_input(const std::vector<uint8_t> &items, const std::vector<uint8_t> &main_item)
    {
        std::vector<uint8_t> body = items;
        body.insert(body.end(), main_item.begin(), main_item.end());
        hid_parser *hp = parse(app_collection(0x01, 0x05, body));
        return nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0);
    }
    // A key array over the keyboard usages 0 .. last: page, range and list.
    static void expect_keyboard_keys(const hid_field *keys, uint32_t last)
    {
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(keys->hf_usage_page, 0x70000u);
        EXPECT_EQ(keys->hf_usage_min, 0x70000u);
        EXPECT_EQ(keys->hf_usage_max, 0x70000u | last);
        ASSERT_EQ(keys->hf_nusages, static_cast<int>(last) + 1);
        EXPECT_EQ(keys->hf_usages[0], 0x70000u);
        EXPECT_EQ(keys->hf_usages[4], 0x70004u);  // a
        EXPECT_EQ(keys->hf_usages[last], 0x70000u | last);
    }
    // Attaches a recording driver to every collection and gives the parser
    // one input report.
    static void feed_attached(hid_parser *hp, const std::vector<uint8_t> &report)
    {
        kt::recording_driver drv;
        drv.priority = 5;
        const hid_driver *table[] = {&drv.ops};
        hid_set_drivers(table, 1);
        hid_parser_attach_drivers(hp);
        hid_parser_recv_data(hp, report.data(), static_cast<int>(report.size()));
    }
};

TEST_F(HidParser, BootKeyboardLayout)
{
    hid_parser *hp = parse(kt::boot_keyboard);
    ASSERT_EQ(kt::count_appcols(hp), 1);
    hid_appcol *ha = nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_usage, 0x10006u);
    EXPECT_EQ(ha->ha_hp, hp);
    ASSERT_EQ(kt::count_reports(ha), 1);
    hid_report *hr = nth_report(ha, 0);
    EXPECT_EQ(hr->hr_id, 0);
    EXPECT_EQ(hr->hr_pos[HID_INPUT], 64);
    EXPECT_EQ(hr->hr_pos[HID_OUTPUT], 8);
    EXPECT_EQ(hr->hr_pos[HID_FEATURE], 0);

    struct want {
        int kind, pos, size, count;
        uint32_t flags;
    };
    const want fields[] = {
        {HID_INPUT, 0, 1, 8, 0x02},  {HID_INPUT, 8, 8, 1, 0x01}, {HID_INPUT, 16, 8, 6, 0x00},
        {HID_OUTPUT, 0, 1, 5, 0x02}, {HID_OUTPUT, 5, 3, 1, 0x01},
    };
    int index[3] = {0, 0, 0};
    for (const want &w : fields) {
        hid_field *hf = nth_field(hr, w.kind, index[w.kind]++);
        ASSERT_NE(hf, nullptr);
        EXPECT_EQ(hf->hf_pos, w.pos);
        EXPECT_EQ(hf->hf_size, w.size);
        EXPECT_EQ(hf->hf_count, w.count);
        EXPECT_EQ(hf->hf_flags, w.flags);
    }
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), 3);
    EXPECT_EQ(kt::count_fields(hr, HID_OUTPUT), 2);
    EXPECT_EQ(kt::count_fields(hr, HID_FEATURE), 0);

    hid_field *mods = nth_field(hr, HID_INPUT, 0);
    EXPECT_EQ(mods->hf_usage_page, 0x70000u);
    EXPECT_EQ(mods->hf_usage_min, 0x700E0u);
    EXPECT_EQ(mods->hf_usage_max, 0x700E7u);
    ASSERT_EQ(mods->hf_nusages, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(mods->hf_usages[i], 0x700E0u + i);
        EXPECT_EQ(mods->hf_slot_usage[i], 0x700E0u + i);  // Variable: usages placed at once
        EXPECT_EQ(mods->hf_slot_value[i], 0);
    }
    hid_field *reserved = nth_field(hr, HID_INPUT, 1);
    EXPECT_EQ(reserved->hf_nusages, 0);
    EXPECT_EQ(reserved->hf_usage_min, 0u);  // locals were cleared by the previous main item

    hid_field *keys = nth_field(hr, HID_INPUT, 2);
    EXPECT_EQ(keys->hf_logical_min, 0);
    EXPECT_EQ(keys->hf_logical_max, 101);
    ASSERT_EQ(keys->hf_nusages, 102);
    EXPECT_EQ(keys->hf_usages[0], 0x70000u);
    EXPECT_EQ(keys->hf_usages[101], 0x70065u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(keys->hf_slot_usage[i], 0u);  // Array: nothing placed before a report

    EXPECT_EQ(ha->ha_rsz, static_cast<int>(kt::boot_keyboard.size()));
    ASSERT_NE(ha->ha_rdesc, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(ha->ha_rdesc, ha->ha_rdesc + ha->ha_rsz), kt::boot_keyboard);
    EXPECT_EQ(hp->hp_rsz, static_cast<int>(kt::boot_keyboard.size()));
    EXPECT_EQ(hp->hp_attached, 0);
    EXPECT_EQ(hp->hp_write_cb, nullptr);
    EXPECT_EQ(ha->ha_driver, nullptr);
}

// Logical Minimum is sign-corrected only when it is not below the maximum,
// and only from the width it was written in; the maximum never is.
struct logical_case {
    const char *what;
    std::vector<uint8_t> items;
    int32_t min, max;
};

class LogicalRange : public HidParser, public ::testing::WithParamInterface<logical_case> {};

TEST_P(LogicalRange, Corrected)
{
    const logical_case &c = GetParam();
    std::vector<uint8_t> body = c.items;
    body.insert(body.end(), {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});  // 8 bits x 1, Input
    hid_parser *hp = parse(app_collection(0x01, 0x05, body));
    hid_field *hf = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0);
    ASSERT_NE(hf, nullptr);
    EXPECT_EQ(hf->hf_logical_min, c.min);
    EXPECT_EQ(hf->hf_logical_max, c.max);
}

INSTANTIATE_TEST_SUITE_P(
    Items, LogicalRange,
    ::testing::Values(
        logical_case{"byte_min_above_max", {0x15, 0x81, 0x25, 0x7F}, -127, 127},
        logical_case{"byte_min_below_two_byte_max", {0x15, 0x81, 0x26, 0xFF, 0x00}, 129, 255},
        logical_case{"word_min", {0x16, 0x01, 0x80, 0x26, 0xFF, 0x7F}, -32767, 32767},
        logical_case{"word_min_below_max", {0x16, 0x01, 0x80, 0x27, 0xFF, 0xFF, 0x00, 0x00}, 32769, 65535},
        logical_case{"dword_min_taken_as_read", {0x17, 0x00, 0x00, 0x00, 0x80, 0x27, 0xFF, 0xFF, 0xFF, 0x7F},
                     INT32_MIN, INT32_MAX},
        logical_case{"dword_max_all_ones", {0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},
        logical_case{"negative_max_not_corrected", {0x15, 0x81, 0x25, 0xFF}, 129, 255},
        logical_case{"equal_min_and_max", {0x15, 0xFF, 0x25, 0xFF}, -1, 255},
        logical_case{"zero_size_min", {0x14, 0x25, 0x01}, 0, 1},
        logical_case{"min_equal_max_corrected", {0x15, 0x80, 0x25, 0x80}, -128, 128}),
    [](const ::testing::TestParamInfo<logical_case> &i) { return std::string(i.param.what); });

TEST_F(HidParser, CorrectedMinimumStaysForLaterFields)
{
    hid_parser *hp = parse(app_collection(0x01, 0x05, {
        0x15, 0x81,              // Logical Minimum (0x81, one byte)
        0x25, 0x7F,              // Logical Maximum (127): corrects the minimum to -127
        0x75, 0x08, 0x95, 0x01,  // 8 bits x 1
        0x81, 0x02,              // Input
        0x26, 0xFF, 0x00,        // Logical Maximum (255): -127 is now below it
        0x81, 0x02,              // Input
    }));
    hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 0)->hf_logical_min, -127);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 1)->hf_logical_min, -127);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 1)->hf_logical_max, 255);
}

struct usage_case {
    const char *what;
    std::vector<uint8_t> items;  // local items before an Input of 8 one-bit slots
    std::vector<uint32_t> first;  // the first usages expected
    int nusages;
    uint32_t last;
};

class UsageList : public HidParser, public ::testing::WithParamInterface<usage_case> {};

TEST_P(UsageList, Collected)
{
    const usage_case &c = GetParam();
    hid_field *hf = first_input(c.items, {0x75, 0x01, 0x95, 0x08, 0x81, 0x00});
    ASSERT_NE(hf, nullptr);
    ASSERT_EQ(hf->hf_nusages, c.nusages);
    for (size_t i = 0; i < c.first.size(); i++)
        EXPECT_EQ(hf->hf_usages[i], c.first[i]) << i;
    if (c.nusages > 0) {
        EXPECT_EQ(hf->hf_usages[c.nusages - 1], c.last);
    }
}

std::vector<uint8_t> many_usages(int n)
{
    std::vector<uint8_t> d = {0x05, 0x09};  // Usage Page (Button)
    for (int i = 0; i < n; i++) {
        d.push_back(0x0A);  // Usage, two bytes
        d.push_back(static_cast<uint8_t>(i));
        d.push_back(static_cast<uint8_t>(i >> 8));
    }
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Items, UsageList,
    ::testing::Values(
        usage_case{"button_range", {0x05, 0x09, 0x19, 0x01, 0x29, 0xFF}, {0x90001, 0x90002}, 255, 0x900FF},
        usage_case{"full_range_capped", {0x05, 0x09, 0x19, 0x00, 0x2A, 0xFF, 0xFF}, {0x90000}, 4096, 0x90FFF},
        usage_case{"single_usages_in_order", {0x05, 0x0C, 0x09, 0xE9, 0x09, 0xEA, 0x09, 0xE2},
                   {0xC00E9, 0xC00EA, 0xC00E2}, 3, 0xC00E2},
        usage_case{"usages_and_range_mixed", {0x05, 0x09, 0x09, 0x07, 0x19, 0x01, 0x29, 0x03, 0x09, 0x08},
                   {0x90007, 0x90001, 0x90002, 0x90003, 0x90008}, 5, 0x90008},
        usage_case{"reversed_range_appends_nothing", {0x05, 0x09, 0x19, 0x05, 0x29, 0x01}, {}, 0, 0},
        usage_case{"maximum_without_minimum", {0x05, 0x09, 0x29, 0x05}, {}, 0, 0},
        usage_case{"four_byte_usage_keeps_page_ored", {0x05, 0x01, 0x0B, 0x38, 0x02, 0x0C, 0x00},
                   {0xC0238 | 0x10000}, 1, 0xD0238},
        usage_case{"single_usages_capped", many_usages(4100), {0x90000, 0x90001}, 4096, 0x90FFF}),
    [](const ::testing::TestParamInfo<usage_case> &i) { return std::string(i.param.what); });

TEST_F(HidParser, RangeFlagOutlivesMainItem)
{
    // The range flag survives the main item that cleared usage_min, so the
    // next Usage Maximum expands from 0: the list holds raw ids from 0 up.
    hid_parser *hp = parse(app_collection(0x01, 0x05, {
        0x05, 0x09,              // Usage Page (Button)
        0x19, 0x01,              // Usage Minimum (1): range flag set
        0x75, 0x01, 0x95, 0x01,  // 1 bit x 1
        0x81, 0x02,              // Input: locals cleared, flag kept
        0x29, 0x03,              // Usage Maximum (3): 0 .. 0x90003
        0x81, 0x02,              // Input
    }));
    hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
    hid_field *second = nth_field(hr, HID_INPUT, 1);
    ASSERT_EQ(second->hf_nusages, 4096);
    EXPECT_EQ(second->hf_usages[0], 0u);
    EXPECT_EQ(second->hf_usages[4095], 4095u);
    EXPECT_EQ(second->hf_usage_min, 0u);
    EXPECT_EQ(second->hf_usage_max, 0x90003u);
}

// A Variable field's slots take its usages in order; the slots past the
// end of the usage list take the last usage, as the HID standard assigns
// them (and the kernel's HID core); a field without usages has none.
struct slot_case {
    const char *what;
    std::vector<uint8_t> items;  // a Generic Desktop application collection's items up to the main item
    std::vector<uint32_t> slots;  // hf_slot_usage right after parsing
};

void PrintTo(const slot_case &c, std::ostream *os)
{
    *os << c.what;
}

class VariableSlotUsages : public HidParser, public ::testing::WithParamInterface<slot_case> {};

TEST_P(VariableSlotUsages, AfterParsing)
{
    const slot_case &c = GetParam();
    hid_field *hf = first_input(c.items, {0x81, 0x02});  // Input (Data,Var,Abs)
    ASSERT_NE(hf, nullptr);
    ASSERT_EQ(hf->hf_count, static_cast<int>(c.slots.size()));
    for (size_t i = 0; i < c.slots.size(); i++) {
        uint32_t usage;
        int32_t value;
        hid_field_get_usage_value(hf, static_cast<int>(i), &usage, &value);
        EXPECT_EQ(usage, c.slots[i]) << "slot " << i;
        EXPECT_EQ(value, 0) << "slot " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HidParser, VariableSlotUsages,
    ::testing::Values(
        slot_case{"five buttons over Button 1 to 3",
                  {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x05},
                  {0x90001, 0x90002, 0x90003, 0x90003, 0x90003}},
        slot_case{"eight system keys over Power Down to Wake Up",
                  {0x19, 0x81, 0x29, 0x83, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08},
                  {0x10081, 0x10082, 0x10083, 0x10083, 0x10083, 0x10083, 0x10083, 0x10083}},
        slot_case{"two Usage items, four slots",
                  {0x05, 0x09, 0x09, 0x01, 0x09, 0x02, 0x75, 0x01, 0x95, 0x04},
                  {0x90001, 0x90002, 0x90002, 0x90002}},
        slot_case{"as many slots as usages",
                  {0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x02},
                  {0x10030, 0x10031}},
        slot_case{"fewer slots than usages",
                  {0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x75, 0x08, 0x95, 0x02},
                  {0x10030, 0x10031}},
        slot_case{"no usage at all", {0x05, 0x09, 0x75, 0x01, 0x95, 0x03}, {0, 0, 0}}));

TEST_F(HidParser, VariableSlotPastTheUsagesReportsTheLastUsage)
{
    // Five buttons over Button 1 to 3: bit 3 (the fourth button) is Button 3.
    hid_parser *hp = parse(app_collection(0x01, 0x02, {
        0x05, 0x09, 0x19, 0x01, 0x29, 0x03,  // Usage Page (Button), Usage Minimum (1), Maximum (3)
        0x15, 0x00, 0x25, 0x01,              // Logical 0 .. 1
        0x75, 0x01, 0x95, 0x05, 0x81, 0x02,  // 1 bit x 5, Input (Variable)
        0x75, 0x03, 0x95, 0x01, 0x81, 0x01,  // 3 bits of padding
    }));
    feed_attached(hp, {0x08});
    hid_field *hf = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0);
    const uint32_t usages[] = {0x90001, 0x90002, 0x90003, 0x90003, 0x90003};
    const int32_t values[] = {0, 0, 0, 1, 0};
    for (int i = 0; i < 5; i++) {
        uint32_t usage;
        int32_t value;
        hid_field_get_usage_value(hf, i, &usage, &value);
        EXPECT_EQ(usage, usages[i]) << "slot " << i;
        EXPECT_EQ(value, values[i]) << "slot " << i;
    }
}

TEST_F(HidParser, ReportsArePerCollection)
{
    std::vector<uint8_t> d = app_collection(0x01, 0x02, {
        0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,  // Report ID 1, Input 8 bits
    });
    std::vector<uint8_t> b = app_collection(0x0C, 0x01, {
        0x85, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00,  // Report ID 1 again, Input 16 bits
    });
    d.insert(d.end(), b.begin(), b.end());
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 2);
    hid_report *ra = nth_report(nth_appcol(hp, 0), 0);
    hid_report *rb = nth_report(nth_appcol(hp, 1), 0);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(ra->hr_id, 1);
    EXPECT_EQ(rb->hr_id, 1);
    EXPECT_EQ(ra->hr_pos[HID_INPUT], 8);
    EXPECT_EQ(rb->hr_pos[HID_INPUT], 16);
}

TEST_F(HidParser, RepeatedReportIdJoinsEarlierReport)
{
    hid_parser *hp = parse(app_collection(0x01, 0x05, {
        0x75, 0x08, 0x95, 0x01,  // 8 bits x 1
        0x85, 0x02, 0x81, 0x02,  // Report ID 2, Input: bits 0-7 of report 2
        0x85, 0x01, 0x81, 0x02,  // Report ID 1, Input
        0x85, 0x02, 0x91, 0x02,  // Report ID 2, Output
        0x81, 0x02,              // Input: bits 8-15 of report 2
    }));
    hid_appcol *ha = nth_appcol(hp, 0);
    ASSERT_EQ(kt::count_reports(ha), 2);
    hid_report *r2 = nth_report(ha, 0);
    hid_report *r1 = nth_report(ha, 1);
    EXPECT_EQ(r2->hr_id, 2);
    EXPECT_EQ(r1->hr_id, 1);
    EXPECT_EQ(kt::count_fields(r2, HID_INPUT), 2);
    EXPECT_EQ(nth_field(r2, HID_INPUT, 1)->hf_pos, 8);
    EXPECT_EQ(r2->hr_pos[HID_INPUT], 16);
    EXPECT_EQ(r2->hr_pos[HID_OUTPUT], 8);
    EXPECT_EQ(r1->hr_pos[HID_INPUT], 8);
}

TEST_F(HidParser, PushPopRestoresState)
{
    hid_parser *hp = parse(app_collection(0x01, 0x05, {
        0x05, 0x01,              // Usage Page (Generic Desktop)
        0x75, 0x08, 0x95, 0x02,  // 8 bits x 2
        0xA4,                    // Push
        0x05, 0x09,              //   Usage Page (Button)
        0x75, 0x01, 0x95, 0x10,  //   1 bit x 16
        0x09, 0x05,              //   Usage (Button 5): lost with the pop
        0xB4,                    // Pop
        0x09, 0x30,              // Usage (X)
        0x81, 0x02,              // Input
    }));
    hid_field *hf = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0);
    EXPECT_EQ(hf->hf_usage_page, 0x10000u);
    EXPECT_EQ(hf->hf_size, 8);
    EXPECT_EQ(hf->hf_count, 2);
    // The usage list is no part of the state: the usage given inside the
    // pushed state stays in it, ORed with the page of that moment.
    ASSERT_EQ(hf->hf_nusages, 2);
    EXPECT_EQ(hf->hf_usages[0], 0x90005u);
    EXPECT_EQ(hf->hf_usages[1], 0x10030u);
}

// A usage given in one or two bytes takes the Usage Page in effect at its
// main item when that differs from the page it was given under: the walk
// goes back from the last usage and ends at the first that already has the
// current page. Usages of four bytes keep the page they carry.

TEST_F(HidParser, PageGivenJustBeforeInputNamesTheKeys)
{
    // The key array's range is given while the page is still LEDs, and the
    // page turns to Keyboard only before the Input item.
    hid_parser *hp = parse(app_collection(0x01, 0x06, {
        0x05, 0x08,              // Usage Page (LEDs)
        0x19, 0x00,              // Usage Minimum (0)
        0x29, 0x65,              // Usage Maximum (0x65)
        0x05, 0x07,              // Usage Page (Keyboard)
        0x15, 0x00, 0x25, 0x65,  // Logical 0 .. 101
        0x75, 0x08, 0x95, 0x06,  // 8 bits x 6
        0x81, 0x00,              // Input (Array)
    }));
    hid_appcol *ha = nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_usage, 0x10006u);
    hid_report *hr = nth_report(ha, 0);
    hid_field *keys = nth_field(hr, HID_INPUT, 0);
    expect_keyboard_keys(keys, 0x65);

    // Keys pressed come out as keyboard usages: a, b.
    feed_attached(hp, {0x04, 0x05, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(keys->hf_slot_usage[0], 0x70004u);
    EXPECT_EQ(keys->hf_slot_usage[1], 0x70005u);
}

struct page_case {
    const char *what;
    std::vector<uint8_t> items;  // before 1 bit x 4 Input (Variable)
    std::vector<uint32_t> usages;
    uint32_t usage_min, usage_max;
};

void PrintTo(const page_case &c, std::ostream *os)
{
    *os << c.what;
}

class UsagePageAtMainItem : public HidParser, public ::testing::WithParamInterface<page_case> {};

TEST_P(UsagePageAtMainItem, Taken)
{
    const page_case &c = GetParam();
    hid_field *hf = first_input(c.items, {0x75, 0x01, 0x95, 0x04, 0x81, 0x02});
    ASSERT_NE(hf, nullptr);
    ASSERT_EQ(hf->hf_nusages, static_cast<int>(c.usages.size()));
    for (size_t i = 0; i < c.usages.size(); i++) {
        EXPECT_EQ(hf->hf_usages[i], c.usages[i]) << i;
        if (i < 4) {
            EXPECT_EQ(hf->hf_slot_usage[i], c.usages[i]) << i;
        }
    }
    EXPECT_EQ(hf->hf_usage_min, c.usage_min);
    EXPECT_EQ(hf->hf_usage_max, c.usage_max);
}

INSTANTIATE_TEST_SUITE_P(
    Items, UsagePageAtMainItem,
    ::testing::Values(
        // Button 1; X; LED 1, LED 2; then Generic Desktop: the two LED
        // usages become Generic Desktop ones, X ends the walk and Button 1
        // before it stays.
        page_case{"walk_ends_at_usage_with_current_page",
                  {0x05, 0x09, 0x09, 0x01, 0x05, 0x01, 0x09, 0x30, 0x05, 0x08, 0x09, 0x01, 0x09,
                   0x02, 0x05, 0x01},
                  {0x90001, 0x10030, 0x10001, 0x10002}, 0, 0},
        // The last usage already has the page: nothing changes.
        page_case{"last_usage_on_current_page",
                  {0x05, 0x08, 0x09, 0x01, 0x05, 0x09, 0x09, 0x02, 0x05, 0x08, 0x09, 0x03},
                  {0x80001, 0x90002, 0x80003}, 0, 0},
        // X in one byte, then Button 1 in four (ORed with Generic Desktop,
        // which adds no bit to page 9), then Consumer: X takes Consumer,
        // the four-byte usage is passed over and keeps page 9.
        page_case{"four_byte_usage_keeps_its_page",
                  {0x09, 0x30, 0x0B, 0x01, 0x00, 0x09, 0x00, 0x05, 0x0C},
                  {0xC0030, 0x90001}, 0, 0},
        // A range of four-byte minimum and maximum keeps its page.
        page_case{"four_byte_range_keeps_its_page",
                  {0x1B, 0x01, 0x00, 0x09, 0x00, 0x2B, 0x03, 0x00, 0x09, 0x00, 0x05, 0x0C},
                  {0x90001, 0x90002, 0x90003}, 0x90001, 0x90003},
        // A range given under LEDs, then Button: entries, minimum and
        // maximum all take Button.
        page_case{"range_takes_page",
                  {0x05, 0x08, 0x19, 0x01, 0x29, 0x03, 0x05, 0x09},
                  {0x90001, 0x90002, 0x90003}, 0x90001, 0x90003},
        // A range followed by a usage, both under LEDs, then Button.
        page_case{"range_and_usage_take_page",
                  {0x05, 0x08, 0x19, 0x01, 0x29, 0x03, 0x09, 0x10, 0x05, 0x09},
                  {0x90001, 0x90002, 0x90003, 0x90010}, 0x90001, 0x90003},
        // Button 1, then a range under LEDs, then Button: the range takes
        // Button and the walk ends at Button 1.
        page_case{"range_walk_ends_before_it",
                  {0x05, 0x09, 0x09, 0x01, 0x05, 0x08, 0x19, 0x02, 0x29, 0x03, 0x05, 0x09},
                  {0x90001, 0x90002, 0x90003}, 0x90002, 0x90003},
        // LED 1 .. 2, then Button 5, then LEDs: Button 5 takes LEDs and the
        // walk ends at the range, which already has them.
        page_case{"walk_ends_at_range_with_current_page",
                  {0x05, 0x08, 0x19, 0x01, 0x29, 0x02, 0x05, 0x09, 0x09, 0x05, 0x05, 0x08},
                  {0x80001, 0x80002, 0x80005}, 0x80001, 0x80002},
        // Button 5, then LED 1 .. 2, last in the list: the range has the
        // page, the walk ends there and Button 5 stays.
        page_case{"walk_ends_at_last_range_with_current_page",
                  {0x05, 0x09, 0x09, 0x05, 0x05, 0x08, 0x19, 0x01, 0x29, 0x02},
                  {0x90005, 0x80001, 0x80002}, 0x80001, 0x80002},
        // Under LEDs a two-byte minimum of 0xFFFE and a four-byte maximum
        // of Button 1 (ORed with LEDs: 0x90001) make a range over two pages;
        // under LEDs again the entries of page 9 take LEDs, the walk ends at
        // 0x8FFFF, and the four-byte maximum keeps its page.
        page_case{"range_across_pages_entry_by_entry",
                  {0x05, 0x08, 0x1A, 0xFE, 0xFF, 0x2B, 0x01, 0x00, 0x09, 0x00, 0x05, 0x08},
                  {0x8FFFE, 0x8FFFF, 0x80000, 0x80001}, 0x8FFFE, 0x90001},
        // Pushed, the page turns to Keyboard for Usage 4; popped, LEDs are
        // back: the usage given in the pushed state takes LEDs at the Input.
        page_case{"usage_given_in_pushed_state",
                  {0x05, 0x08, 0x09, 0x01, 0xA4, 0x05, 0x07, 0x09, 0x04, 0xB4},
                  {0x80001, 0x80004}, 0, 0},
        // Only the Pop moves the page after the usage: Keyboard 4 given in
        // the pushed state takes LEDs all the same.
        page_case{"page_moved_by_pop_alone",
                  {0x05, 0x08, 0xA4, 0x05, 0x07, 0x09, 0x04, 0xB4},
                  {0x80004}, 0, 0}),
    [](const ::testing::TestParamInfo<page_case> &i) { return std::string(i.param.what); });

TEST_F(HidParser, UsagesOfAnEarlierMainItemKeepTheirPage)
{
    hid_parser *hp = parse(app_collection(0x01, 0x06, {
        0x05, 0x08,              // Usage Page (LEDs)
        0x19, 0x00, 0x29, 0x65,  // Usage Minimum (0), Usage Maximum (0x65)
        0xA4,                    // Push: the range goes with the state
        0x05, 0x07,              //   Usage Page (Keyboard)
        0x75, 0x08, 0x95, 0x06,  //   8 bits x 6
        0x81, 0x00,              //   Input (Array): keyboard usages
        0xB4,                    // Pop: LEDs, and the range of the state pushed
        0x05, 0x09,              // Usage Page (Button)
        0x81, 0x00,              // Input (Array): the range was given before
                                 // the last main item and keeps LEDs
    }));
    hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
    hid_field *first = nth_field(hr, HID_INPUT, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->hf_usage_min, 0x70000u);
    EXPECT_EQ(first->hf_usage_max, 0x70065u);
    ASSERT_EQ(first->hf_nusages, 102);
    EXPECT_EQ(first->hf_usages[101], 0x70065u);
    hid_field *second = nth_field(hr, HID_INPUT, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->hf_usage_page, 0x90000u);
    EXPECT_EQ(second->hf_nusages, 0);
    EXPECT_EQ(second->hf_usage_min, 0x80000u);
    EXPECT_EQ(second->hf_usage_max, 0x80065u);
}

TEST_F(HidParser, CollectionUsageTakesPageAtCollection)
{
    hid_parser *hp = parse({
        0x05, 0x08, 0x09, 0x06,  // Usage Page (LEDs), Usage (6)
        0x05, 0x01,              // Usage Page (Generic Desktop)
        0xA1, 0x01, 0xC0,        // Collection (Application): Keyboard
        0x05, 0x01, 0x09, 0x02,  // Usage Page (Generic Desktop), Usage (Mouse)
        0x05, 0x0C, 0x09, 0x01,  // Usage Page (Consumer), Usage (Consumer Control)
        0xA1, 0x01,              // Collection (Application): the last usage has the page
        0x05, 0x01, 0x09, 0x06,  //   Usage Page (Generic Desktop), Usage (Keyboard)
        0xC0,                    // End Collection: the usage stays in the state
        0x05, 0x0C,              // Usage Page (Consumer)
        0xA1, 0x01, 0xC0,        // Collection (Application): its usage came before a
                                 // main item and keeps its page
    });
    ASSERT_EQ(kt::count_appcols(hp), 3);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_usage, 0x10006u);
    EXPECT_EQ(nth_appcol(hp, 1)->ha_usage, 0xC0001u);
    EXPECT_EQ(nth_appcol(hp, 2)->ha_usage, 0x10006u);
}

TEST_F(HidParser, PrimaxKeyboardKeysAreKeyboardUsages)
{
    const std::string path = kt::shared_dir() + "/reference/devices/rdesc/primax-keyboard.hex";
    KT_NEED_SHARED(path);
    hid_parser *hp = parse(kt::parse_hex(kt::read_file(path)));
    ASSERT_EQ(kt::count_appcols(hp), 1);
    hid_appcol *ha = nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_usage, 0x10006u);
    hid_report *hr = nth_report(ha, 0);
    ASSERT_EQ(kt::count_fields(hr, HID_INPUT), 3);
    ASSERT_EQ(kt::count_fields(hr, HID_OUTPUT), 2);

    hid_field *mods = nth_field(hr, HID_INPUT, 0);
    EXPECT_EQ(mods->hf_usage_min, 0x700E0u);
    EXPECT_EQ(mods->hf_usage_max, 0x700E7u);

    // The key array: Usage Minimum 0 and Maximum 0xFF given under LEDs,
    // Usage Page Keyboard right before the Input item.
    hid_field *keys = nth_field(hr, HID_INPUT, 2);
    EXPECT_EQ(keys->hf_pos, 16);
    EXPECT_EQ(keys->hf_count, 6);
    EXPECT_EQ(keys->hf_flags, 0x00u);
    expect_keyboard_keys(keys, 0xFF);

    // The LEDs stay LEDs.
    hid_field *leds = nth_field(hr, HID_OUTPUT, 0);
    EXPECT_EQ(leds->hf_usage_page, 0x80000u);
    ASSERT_EQ(leds->hf_nusages, 3);
    EXPECT_EQ(leds->hf_usages[0], 0x80001u);
    EXPECT_EQ(leds->hf_usages[2], 0x80003u);

    // Left Shift and a: the key comes out as Keyboard a.
    feed_attached(hp, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(mods->hf_slot_value[1], 1);
    EXPECT_EQ(keys->hf_slot_usage[0], 0x70004u);
    EXPECT_EQ(keys->hf_slot_usage[1], 0x70000u);
}

TEST_F(HidParser, PhysicalCollectionAtTopLevel)
{
    static int hook_calls;
    static hid_appcol *hooked[4];
    hook_calls = 0;
    hid_set_appcol_hook([](hid_appcol *ha) {
        // The collection is complete when the hook runs.
        EXPECT_NE(ha->ha_rdesc, nullptr);
        EXPECT_NE(ha->ha_reports, nullptr);
        if (hook_calls < 4)
            hooked[hook_calls] = ha;
        hook_calls++;
    });
    std::vector<uint8_t> first = app_collection(0x01, 0x02, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    const std::vector<uint8_t> physical = {
        0xA1, 0x00,  // Collection (Physical) at depth 0: opens nothing
        0x09, 0x01,  //   Usage (1)
        0xC0,        // End Collection: closes nothing
    };
    std::vector<uint8_t> second = app_collection(0x0C, 0x01, {0x85, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00});
    std::vector<uint8_t> d = first;
    d.insert(d.end(), physical.begin(), physical.end());
    d.insert(d.end(), second.begin(), second.end());

    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 2);
    EXPECT_EQ(hook_calls, 2);
    hid_appcol *a = nth_appcol(hp, 0);
    hid_appcol *b = nth_appcol(hp, 1);
    EXPECT_EQ(hooked[0], a);
    EXPECT_EQ(hooked[1], b);
    EXPECT_EQ(std::vector<uint8_t>(a->ha_rdesc, a->ha_rdesc + a->ha_rsz), first);
    std::vector<uint8_t> span_b = physical;
    span_b.insert(span_b.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(b->ha_rdesc, b->ha_rdesc + b->ha_rsz), span_b);
}

TEST_F(HidParser, PhysicalCollectionAfterLastApplication)
{
    static int hook_calls;
    hook_calls = 0;
    hid_set_appcol_hook([](hid_appcol *) { hook_calls++; });
    std::vector<uint8_t> d = app_collection(0x01, 0x02, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    const size_t first_len = d.size();
    d.insert(d.end(), {0xA1, 0x00, 0x75, 0x04, 0x81, 0x02, 0xC0});  // Physical with an Input inside
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 1);
    EXPECT_EQ(hook_calls, 1);
    hid_appcol *ha = nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_rsz, static_cast<int>(first_len));
    // The Input after the collection closed still joins its current report.
    hid_report *hr = nth_report(ha, 0);
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), 2);
    EXPECT_EQ(hr->hr_pos[HID_INPUT], 12);
}

TEST_F(HidParser, SecondCollectionWithoutReportIdJoinsFirstReport)
{
    std::vector<uint8_t> d = app_collection(0x01, 0x06, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    std::vector<uint8_t> b = app_collection(0x0C, 0x01, {0x75, 0x10, 0x95, 0x01, 0x81, 0x00});
    d.insert(d.end(), b.begin(), b.end());
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 2);
    hid_appcol *a = nth_appcol(hp, 0);
    hid_appcol *c = nth_appcol(hp, 1);
    EXPECT_EQ(c->ha_usage, 0xC0001u);
    EXPECT_EQ(kt::count_reports(c), 0);
    hid_report *hr = nth_report(a, 0);
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), 2);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 1)->hf_pos, 8);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 1)->hf_usage_page, 0xC0000u);
}

TEST_F(HidParser, CollectionUsageIsLastUsageBeforeIt)
{
    hid_parser *hp = parse({
        0x05, 0x01, 0x09, 0x02, 0x09, 0x06,  // Usage Page (Generic Desktop), Usage (Mouse), Usage (Keyboard)
        0xA1, 0x01, 0xC0,                    // Collection (Application), End Collection
        0xA1, 0x01, 0xC0,                    // no Usage before this one: locals were cleared
    });
    ASSERT_EQ(kt::count_appcols(hp), 2);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_usage, 0x10006u);
    EXPECT_EQ(nth_appcol(hp, 1)->ha_usage, 0u);
    EXPECT_EQ(nth_appcol(hp, 1)->ha_rsz, 3);
}

TEST_F(HidParser, NestedApplicationCollectionIsNotTopLevel)
{
    hid_parser *hp = parse(app_collection(0x01, 0x02, {
        0x09, 0x01, 0xA1, 0x01,  // Usage (Pointer), Collection (Application) inside
        0x75, 0x08, 0x95, 0x01, 0x81, 0x06,
        0xC0,
    }));
    ASSERT_EQ(kt::count_appcols(hp), 1);
    EXPECT_EQ(kt::count_fields(nth_report(nth_appcol(hp, 0), 0), HID_INPUT), 1);
}

TEST_F(HidParser, ApplicationInsidePhysicalCollectionOpensOne)
{
    // A pen tablet's layout: its pen collections sit each inside a
    // Physical collection that names the report ID before them; the first
    // comes before any top-level application collection.
    const std::vector<uint8_t> pen = {
        0x05, 0x0D, 0x09, 0x01, 0xA1, 0x00,  // Digitizer, Usage (Digitizer), Collection (Physical)
        0x85, 0x07, 0x09, 0xEE, 0xA1, 0x01,  //   Report ID (7), Usage (0xEE), Collection (Application)
        0x09, 0xEE, 0x15, 0x00, 0x25, 0x7F,  //     Usage (0xEE), Logical 0 .. 127
        0x75, 0x08, 0x95, 0x02, 0x81, 0x02,  //     2 x 8 bits Input
        0xC0, 0xC0,                          //   End Collection, End Collection
    };
    const std::vector<uint8_t> consumer = {
        0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03,  // Consumer Control, Report ID (3)
        0x09, 0xE9, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0,
    };
    const std::vector<uint8_t> second_pen = {
        0x05, 0x0D, 0x09, 0x01, 0xA1, 0x00, 0x85, 0x11,  // Physical, Report ID (0x11)
        0x09, 0x02, 0xA1, 0x01,                          //   Usage (Pen), Collection (Application)
        0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,  //     Tip Pressure, 8 bits
        0xC0, 0xC0,
    };
    std::vector<uint8_t> d = pen;
    d.insert(d.end(), consumer.begin(), consumer.end());
    d.insert(d.end(), second_pen.begin(), second_pen.end());
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 3);
    hid_appcol *a = nth_appcol(hp, 0), *c = nth_appcol(hp, 1), *b = nth_appcol(hp, 2);
    EXPECT_EQ(a->ha_usage, 0xD00EEu);
    EXPECT_EQ(c->ha_usage, 0xC0001u);
    EXPECT_EQ(b->ha_usage, 0xD0002u);
    // Each span holds its Physical collection whole.
    EXPECT_EQ(std::vector<uint8_t>(a->ha_rdesc, a->ha_rdesc + a->ha_rsz), pen);
    EXPECT_EQ(std::vector<uint8_t>(b->ha_rdesc, b->ha_rdesc + b->ha_rsz), second_pen);
    // Report 7 is the first collection's; report 0x11 the third's, and the
    // Consumer collection keeps report 3 only.
    ASSERT_EQ(kt::count_reports(a), 1);
    EXPECT_EQ(nth_report(a, 0)->hr_id, 7);
    EXPECT_EQ(kt::count_fields(nth_report(a, 0), HID_INPUT), 1);
    EXPECT_EQ(nth_report(a, 0)->hr_pos[HID_INPUT], 16);
    ASSERT_EQ(kt::count_reports(c), 1);
    EXPECT_EQ(nth_report(c, 0)->hr_id, 3);
    ASSERT_EQ(kt::count_reports(b), 1);
    EXPECT_EQ(nth_report(b, 0)->hr_id, 0x11);
    ASSERT_EQ(kt::count_fields(nth_report(b, 0), HID_INPUT), 1);
    EXPECT_EQ(nth_field(nth_report(b, 0), HID_INPUT, 0)->hf_usages[0], 0xD0030u);

    kt::recording_driver drv;
    const hid_driver *table[] = {&drv.ops};
    hid_set_drivers(table, 1);
    hid_parser_attach_drivers(hp);
    const std::vector<uint8_t> reports[] = {{0x07, 0x12, 0x34}, {0x11, 0x40}, {0x03, 0xE9}};
    for (const std::vector<uint8_t> &r : reports)
        hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
    ASSERT_EQ(drv.events.size(), 3u);
    EXPECT_EQ(drv.events[0].ha, a);
    EXPECT_EQ(drv.events[1].ha, b);
    EXPECT_EQ(drv.events[2].ha, c);
    EXPECT_EQ(nth_field(nth_report(a, 0), HID_INPUT, 0)->hf_slot_value[1], 0x34);
}

TEST_F(HidParser, ApplicationInsidePhysicalAfterFieldsOfItsReport)
{
    // The Physical collection's report already holds a field when the
    // Application collection opens: its fields go on in that report.
    std::vector<uint8_t> d = app_collection(0x01, 0x02, {0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    d.insert(d.end(), {
        0xA1, 0x00, 0x85, 0x05, 0x81, 0x02,  // Physical, Report ID (5), 8 bits Input
        0x09, 0x02, 0xA1, 0x01, 0x81, 0x02,  //   Application, 8 bits Input
        0xC0, 0xC0,
    });
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 2);
    EXPECT_EQ(kt::count_reports(nth_appcol(hp, 1)), 0);
    hid_report *hr = nth_report(nth_appcol(hp, 0), 1);
    ASSERT_NE(hr, nullptr);
    EXPECT_EQ(hr->hr_id, 5);
    ASSERT_EQ(kt::count_fields(hr, HID_INPUT), 2);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 1)->hf_pos, 8);
}

TEST_F(HidParser, ItemsBeforeAnyApplicationAreDropped)
{
    std::vector<uint8_t> d = {
        0x85, 0x05,                          // Report ID (5) with no collection
        0x75, 0x08, 0x95, 0x01, 0x81, 0x02,  // Input with no collection
        0xA1, 0x02, 0x81, 0x02, 0xC0,        // Logical collection at depth 0 with an Input
    };
    std::vector<uint8_t> a = app_collection(0x01, 0x02, {0x81, 0x02});
    d.insert(d.end(), a.begin(), a.end());
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 1);
    hid_appcol *ha = nth_appcol(hp, 0);
    ASSERT_EQ(kt::count_reports(ha), 1);
    hid_report *hr = nth_report(ha, 0);
    EXPECT_EQ(hr->hr_id, 0);
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), 1);
    EXPECT_EQ(nth_field(hr, HID_INPUT, 0)->hf_pos, 0);
    EXPECT_EQ(ha->ha_rsz, static_cast<int>(d.size()));  // the prelude belongs to the span
}

TEST_F(HidParser, DescriptorWithoutApplicationCollection)
{
    hid_parser *hp = parse({0x05, 0x20, 0x09, 0x76, 0xA1, 0x00, 0x75, 0x20, 0x95, 0x01, 0x81, 0x02, 0xC0});
    EXPECT_EQ(kt::count_appcols(hp), 0);
}

TEST_F(HidParser, UnbalancedEndCollection)
{
    // An extra End Collection drives the depth to -1; the next Collection
    // only brings it back to 0 and opens nothing; the one after opens.
    std::vector<uint8_t> d = {0xC0, 0x09, 0x06, 0xA1, 0x01};
    std::vector<uint8_t> a = app_collection(0x01, 0x02, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    d.insert(d.end(), a.begin(), a.end());
    hid_parser *hp = parse(d);
    ASSERT_EQ(kt::count_appcols(hp), 1);
    hid_appcol *ha = nth_appcol(hp, 0);
    EXPECT_EQ(ha->ha_usage, 0x10002u);
    EXPECT_EQ(ha->ha_rsz, static_cast<int>(d.size()));
}

TEST_F(HidParser, UnclosedCollectionHasNoSpan)
{
    static int hook_calls;
    hook_calls = 0;
    hid_set_appcol_hook([](hid_appcol *) { hook_calls++; });
    hid_parser *hp = parse({0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    ASSERT_EQ(kt::count_appcols(hp), 1);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_rsz, 0);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(kt::count_fields(nth_report(nth_appcol(hp, 0), 0), HID_INPUT), 1);
}

TEST_F(HidParser, LongItemsAreSkipped)
{
    hid_parser *hp = parse(app_collection(0x01, 0x05, {
        0xFE, 0x03, 0x10, 0x81, 0x02, 0x81,  // long item: 3 data bytes that look like Inputs
        0x75, 0x08, 0x95, 0x01, 0x81, 0x02,  // Input
    }));
    hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), 1);
}

TEST_F(HidParser, DataPastTheEndReadsZero)
{
    // The last item claims two data bytes of which one is there.
    std::vector<uint8_t> d = app_collection(0x01, 0x05, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    d.insert(d.end(), {0x0A, 0xAB});  // Usage with its high byte missing
    hid_parser *hp = parse(d);
    EXPECT_EQ(kt::count_appcols(hp), 1);

    // An End Collection whose data byte is missing: the span ends with the
    // descriptor.
    std::vector<uint8_t> e = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC1};
    hid_parser *hp2 = parse(e);
    ASSERT_EQ(kt::count_appcols(hp2), 1);
    EXPECT_EQ(nth_appcol(hp2, 0)->ha_rsz, static_cast<int>(e.size()));
}

TEST_F(HidParser, FullSizeDescriptorEndingInTruncatedItem)
{
    std::vector<uint8_t> d(HID_RDESC_MAX, 0x00);  // zero bytes: Main item tag 0, unknown
    const std::vector<uint8_t> head = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
                                       0x08};  // Usage with no data: puts the items below on odd offsets
    std::copy(head.begin(), head.end(), d.begin());
    for (size_t i = head.size(); i < d.size(); i++)
        d[i] = 0x09;  // Usage items of one byte, each followed by its data byte
    d[HID_RDESC_MAX - 1] = 0xC3;  // End Collection whose 4 data bytes lie past the end
    kt::diag_recorder diag;
    hid_parser *hp = parse(d, &diag);
    ASSERT_EQ(kt::count_appcols(hp), 1);
    EXPECT_EQ(nth_appcol(hp, 0)->ha_rsz, HID_RDESC_MAX);
    EXPECT_TRUE(diag.warnings.empty());
}

TEST_F(HidParser, EmptyAndOversizedInput)
{
    hid_parser *hp = hid_parser_init(nullptr, 0, nullptr);
    parsers.push_back(hp);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_appcols, nullptr);
    EXPECT_EQ(hp->hp_rsz, 0);

    hid_parser *neg = hid_parser_init(kt::boot_keyboard.data(), -5, nullptr);
    parsers.push_back(neg);
    EXPECT_EQ(neg->hp_appcols, nullptr);

    int tag;
    hid_parser *withpriv = hid_parser_init(kt::boot_keyboard.data(), static_cast<int>(kt::boot_keyboard.size()), &tag);
    parsers.push_back(withpriv);
    EXPECT_EQ(withpriv->hp_private, &tag);
    EXPECT_EQ(std::vector<uint8_t>(withpriv->hp_rdesc, withpriv->hp_rdesc + withpriv->hp_rsz), kt::boot_keyboard);

    // Callers must not pass more than the core keeps; if one does, the
    // excess is not read.
    std::vector<uint8_t> big(HID_RDESC_MAX + 100, 0x09);
    hid_parser *clipped = hid_parser_init(big.data(), static_cast<int>(big.size()), nullptr);
    parsers.push_back(clipped);
    EXPECT_EQ(clipped->hp_rsz, HID_RDESC_MAX);
}

struct warning_case {
    const char *what;
    std::vector<uint8_t> items;
    const char *message;
};

class ParserWarning : public HidParser, public ::testing::WithParamInterface<warning_case> {};

TEST_P(ParserWarning, ReportedAndParsingGoesOn)
{
    const warning_case &c = GetParam();
    std::vector<uint8_t> body = c.items;
    body.insert(body.end(), {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
    kt::diag_recorder diag;
    hid_parser *hp = parse(app_collection(0x01, 0x05, body), &diag);
    ASSERT_EQ(diag.warnings.size(), 1u);
    EXPECT_EQ(diag.warnings[0], c.message);
    // The Input after the odd item is still parsed.
    hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
    ASSERT_NE(hr, nullptr);
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Items, ParserWarning,
    ::testing::Values(
        warning_case{"reserved_type", {0x0C}, "hid_parser: unknown bType(3)"},
        warning_case{"reserved_type_with_data", {0x0D, 0x81}, "hid_parser: unknown bType(3)"},
        warning_case{"main_tag_0", {0x00}, "hid_parser: unknown Main item(0)"},
        warning_case{"main_tag_13", {0xD1, 0x00}, "hid_parser: unknown Main item(13)"},
        warning_case{"global_tag_12", {0xC4}, "hid_parser: unknown Global item(12)"},
        warning_case{"global_tag_15", {0xF5, 0x01}, "hid_parser: unknown Global item(15)"},
        warning_case{"local_tag_6", {0x69, 0x01}, "hid_parser: unknown Local item(6)"},
        warning_case{"local_tag_11", {0xB8}, "hid_parser: unknown Local item(11)"},
        warning_case{"local_tag_15", {0xFA, 0x00, 0x00}, "hid_parser: unknown Local item(15)"}),
    [](const ::testing::TestParamInfo<warning_case> &i) { return std::string(i.param.what); });

TEST_F(HidParser, StoredOnlyItemsChangeNothing)
{
    // Physical range, units, designators, strings and delimiters are kept
    // in the state but shape no field.
    hid_parser *hp = parse(app_collection(0x01, 0x05, {
        0x35, 0x00, 0x46, 0xFF, 0x0F, 0x55, 0x0E, 0x65, 0x11,  // physical range, exponent, unit
        0x39, 0x01, 0x49, 0x02, 0x59, 0x03,                    // designator index, min, max
        0x79, 0x04, 0x89, 0x05, 0x99, 0x06, 0xA9, 0x01,        // string index, min, max, delimiter
        0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
    }));
    hid_field *hf = nth_field(nth_report(nth_appcol(hp, 0), 0), HID_INPUT, 0);
    EXPECT_EQ(hf->hf_pos, 0);
    EXPECT_EQ(hf->hf_nusages, 0);
    EXPECT_EQ(hf->hf_usage_min, 0u);
}

struct oversize_case {
    const char *what;
    std::vector<uint8_t> items;  // globals for the middle Input
    int report_bits;             // hr_pos of Input afterwards
    size_t warnings;
};

class OversizeField : public HidParser, public ::testing::WithParamInterface<oversize_case> {};

// A field that cannot fit a report buffer is refused with a warning rather
// than laid out past it; the fields around it are kept.
TEST_P(OversizeField, RefusedOrKept)
{
    const oversize_case &c = GetParam();
    std::vector<uint8_t> body = {0x75, 0x08, 0x95, 0x02, 0x81, 0x02};  // 16 bits before
    body.insert(body.end(), c.items.begin(), c.items.end());
    body.insert(body.end(), {0x81, 0x02});                          // the Input under test
    body.insert(body.end(), {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});  // 8 bits after
    kt::diag_recorder diag;
    hid_parser *hp = parse(app_collection(0x01, 0x05, body), &diag);
    hid_report *hr = nth_report(nth_appcol(hp, 0), 0);
    EXPECT_EQ(hr->hr_pos[HID_INPUT], c.report_bits);
    ASSERT_EQ(diag.warnings.size(), c.warnings);
    EXPECT_EQ(kt::count_fields(hr, HID_INPUT), c.warnings ? 2 : 3);
    if (c.warnings) {
        EXPECT_EQ(diag.warnings[0].rfind("hid_parser: Input item of ", 0), 0u) << diag.warnings[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Items, OversizeField,
    ::testing::Values(
        oversize_case{"count_all_ones", {0x75, 0x08, 0x97, 0xFF, 0xFF, 0xFF, 0xFF}, 24, 1},
        oversize_case{"negative_size", {0x77, 0x00, 0x00, 0x00, 0x80, 0x95, 0x01}, 24, 1},
        oversize_case{"size_zero_huge_count", {0x74, 0x97, 0x00, 0x00, 0x00, 0x10}, 24, 1},
        oversize_case{"just_past_buffer", {0x75, 0x08, 0x96, 0xFF, 0x0F}, 24, 1},  // 2 + 4095 + 1 bytes
        oversize_case{"fills_buffer", {0x75, 0x08, 0x96, 0xFD, 0x0F}, 4096 * 8, 0},  // 2 + 4093 + 1
        oversize_case{"wide_slot", {0x75, 0x40, 0x95, 0x01}, 16 + 64 + 8, 0},
        oversize_case{"zero_count_any_size", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x95, 0x00}, 24, 0}),
    [](const ::testing::TestParamInfo<oversize_case> &i) { return std::string(i.param.what); });

TEST_F(HidParser, OversizeLimitCountsReportIdByte)
{
    // With a report ID the payload may take 4095 bytes of the 4096.
    kt::diag_recorder diag;
    hid_parser *hp = parse(app_collection(0xFF00, 0x01, {
        0x85, 0x01, 0x75, 0x08, 0x96, 0xFF, 0x0F, 0x81, 0x02,  // ID 1, 4095 bytes of Input: kept
        0x85, 0x02, 0x96, 0x00, 0x10, 0x91, 0x02,              // ID 2, 4096 bytes of Output: refused
        0x96, 0x00, 0x10, 0xB1, 0x02,                          // ID 2, 4096 bytes of Feature: kept
    }), &diag);
    hid_appcol *ha = nth_appcol(hp, 0);
    EXPECT_EQ(nth_report(ha, 0)->hr_pos[HID_INPUT], 4095 * 8);
    EXPECT_EQ(nth_report(ha, 1)->hr_pos[HID_OUTPUT], 0);
    EXPECT_EQ(nth_report(ha, 1)->hr_pos[HID_FEATURE], 4096 * 8);
    ASSERT_EQ(diag.warnings.size(), 1u);
    EXPECT_EQ(diag.warnings[0].rfind("hid_parser: Output item of ", 0), 0u) << diag.warnings[0];
}

TEST_F(HidParser, PopWithoutPushIsFatal)
{
    kt::diag_recorder diag;
    const std::vector<uint8_t> d = app_collection(0x01, 0x05, {0xB4});
    EXPECT_EQ(hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr), nullptr);
    ASSERT_EQ(diag.fatals.size(), 1u);
    EXPECT_EQ(diag.fatals[0].msg, "hid_parser: hid_pop state failed");
    EXPECT_EQ(diag.fatals[0].errnum, 0);
}

TEST_F(HidParser, PopBelowPushedStateIsFatal)
{
    kt::diag_recorder diag;
    const std::vector<uint8_t> d = app_collection(0x01, 0x05, {0xA4, 0xB4, 0xB4});
    EXPECT_EQ(hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr), nullptr);
    ASSERT_EQ(diag.fatals.size(), 1u);
    EXPECT_EQ(diag.fatals[0].msg, "hid_parser: hid_pop state failed");
}

TEST_F(HidParser, DeepPushIsFreedWithTheParse)
{
    // Push without Pop at the end must not leak (checked under sanitizers).
    std::vector<uint8_t> body(1000, 0xA4);
    hid_parser *hp = parse(app_collection(0x01, 0x05, body));
    EXPECT_EQ(kt::count_appcols(hp), 1);
}

using HidParserDeathTest = HidParser;

TEST_F(HidParserDeathTest, DefaultFatalExitsWithMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> d = app_collection(0x01, 0x05, {0xB4});
    EXPECT_EXIT(hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr), ::testing::ExitedWithCode(1),
                ": hid_parser: hid_pop state failed\n");
}

TEST_F(HidParserDeathTest, DefaultWarningGoesToStderr)
{
    const std::vector<uint8_t> d = app_collection(0x01, 0x05, {0x0C});
    ::testing::internal::CaptureStderr();
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    parsers.push_back(hp);
    EXPECT_NE(err.find(": hid_parser: unknown bType(3)\n"), std::string::npos) << err;
}

// --- allocation failures ---------------------------------------------------

int calloc_countdown;  // allocations left before the failing one; -1 = never fail
int calloc_calls;

void *failing_calloc(size_t n, size_t size)
{
    calloc_calls++;
    if (calloc_countdown == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    if (calloc_countdown > 0)
        calloc_countdown--;
    return std::calloc(n, size);
}

struct alloc_case {
    const char *what;
    std::vector<uint8_t> rdesc;
    const char *message;
    bool with_errno;
};

class AllocationFailure : public HidParser, public ::testing::WithParamInterface<alloc_case> {};

// Fails each allocation of the parse in turn and checks that the failure
// is reported with the message of what was being built, and that the
// partial tree is released (under sanitizers).
TEST_P(AllocationFailure, EachAllocationReported)
{
    const alloc_case &c = GetParam();
    hid_set_calloc(failing_calloc);
    calloc_countdown = -1;
    calloc_calls = 0;
    hid_parser_free(hid_parser_init(c.rdesc.data(), static_cast<int>(c.rdesc.size()), nullptr));
    const int total = calloc_calls;
    ASSERT_GT(total, 0);

    bool seen = false;
    for (int k = 0; k < total; k++) {
        kt::diag_recorder diag;
        calloc_countdown = k;
        hid_parser *hp = hid_parser_init(c.rdesc.data(), static_cast<int>(c.rdesc.size()), nullptr);
        EXPECT_EQ(hp, nullptr) << "allocation " << k;
        ASSERT_EQ(diag.fatals.size(), 1u) << "allocation " << k;
        const auto &f = diag.fatals[0];
        if (f.msg == c.message) {
            seen = true;
            EXPECT_EQ(f.errnum, c.with_errno ? ENOMEM : 0);
        }
        EXPECT_TRUE(f.msg == "calloc" || f.msg == "hid_parser: calloc" || f.msg == "hid_add_report failed" ||
                    f.msg == "hid_parser: hid_add_report failed" || f.msg == "hid_parser: hid_push_state failed")
            << f.msg;
    }
    EXPECT_TRUE(seen) << c.message;
    hid_set_calloc(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, AllocationFailure,
    ::testing::Values(
        alloc_case{"parser", kt::boot_keyboard, "calloc", true},
        alloc_case{"field", kt::boot_keyboard, "hid_parser: calloc", true},
        alloc_case{"report_by_main_item", kt::boot_keyboard, "hid_add_report failed", false},
        alloc_case{"report_by_id", kt::consumer_rid3, "hid_parser: hid_add_report failed", false},
        alloc_case{"push", app_collection(0x01, 0x05, {0xA4, 0xB4}), "hid_parser: hid_push_state failed", false}),
    [](const ::testing::TestParamInfo<alloc_case> &i) { return std::string(i.param.what); });

// --- summary ---------------------------------------------------------------

std::string name_of(uint32_t usage)
{
    return hid_usage_name(usage >> 16, usage & 0xFFFF);
}

TEST_F(HidParser, SummaryAtVerbose2)
{
    std::vector<uint8_t> d = kt::boot_keyboard;
    d.insert(d.end(), kt::consumer_rid3.begin(), kt::consumer_rid3.end());
    for (int v : {1, 2}) {
        verbose = v;
        ::testing::internal::CaptureStdout();
        hid_parser *hp = parse(d);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(hp, nullptr);
        if (v < 2) {
            EXPECT_EQ(out, "");
            continue;
        }
        std::string want = "HID APPLICATION COLLECTION (" + name_of(0x10006) + ") size(" +
                           std::to_string(kt::boot_keyboard.size()) + ")\n" +
                           "  HID REPORT: ID 0\n"
                           "    INPUT: \n"
                           "      POS:0 SIZE:1 COUNT:8 [VARIABLE]\n";
        for (uint32_t u = 0x700E0; u <= 0x700E7; u++)
            want += "        USAGE " + name_of(u) + "\n";
        want += "      POS:8 SIZE:8 COUNT:1 [CONST]\n"
                "      POS:16 SIZE:8 COUNT:6 [ARRAY]\n"
                "        USAGE [0 -> 101] (" + std::string(hid_usage_page_name(7)) + ")\n"
                "    OUTPUT: \n"
                "      POS:0 SIZE:1 COUNT:5 [VARIABLE]\n";
        for (uint32_t u = 0x80001; u <= 0x80005; u++)
            want += "        USAGE " + name_of(u) + "\n";
        want += "      POS:5 SIZE:3 COUNT:1 [CONST]\n";
        want += "HID APPLICATION COLLECTION (" + name_of(0xC0001) + ") size(" +
                std::to_string(kt::consumer_rid3.size()) + ")\n" +
                "  HID REPORT: ID 3\n"
                "    INPUT: \n"
                "      POS:0 SIZE:16 COUNT:1 [ARRAY]\n"
                "        USAGE [0 -> 668] (" + std::string(hid_usage_page_name(0x0C)) + ")\n";
        EXPECT_EQ(out, want);
    }
}

TEST_F(HidParser, SummaryNamesMissingVariableUsagesAsZero)
{
    verbose = 2;
    ::testing::internal::CaptureStdout();
    parse(app_collection(0x09, 0x00, {0x09, 0x01, 0x75, 0x01, 0x95, 0x02, 0xB1, 0x02}));  // Feature
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string want_tail = "    FEATURE: \n"
                            "      POS:0 SIZE:1 COUNT:2 [VARIABLE]\n"
                            "        USAGE " + name_of(0x90001) + "\n"
                            "        USAGE " + name_of(0) + "\n";
    ASSERT_GE(out.size(), want_tail.size());
    EXPECT_EQ(out.substr(out.size() - want_tail.size()), want_tail);
}

// Application collections counted as the kernel counts them: at any
// depth, by the Collection item's value, up to an item cut short.
TEST(HidCountApplications, AsTheKernelCounts)
{
    const struct {
        const char *what;
        std::vector<uint8_t> rdesc;
        int want;
    } cases[] = {
        {"one", {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0}, 1},
        {"two", {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0, 0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0xc0}, 2},
        {"physical only", {0x05, 0x01, 0x09, 0x01, 0xa1, 0x00, 0xc0}, 0},
        {"inside a physical one", {0xa1, 0x00, 0xa1, 0x01, 0xc0, 0xc0}, 1},
        {"nested", {0xa1, 0x01, 0xa1, 0x02, 0xa1, 0x01, 0xc0, 0xc0, 0xc0}, 2},
        {"two-byte value", {0xa2, 0x01, 0x00, 0xc0}, 1},
        {"value 0x101", {0xa2, 0x01, 0x01, 0xc0}, 0},
        {"a long item's data is no item", {0xfe, 0x02, 0x10, 0xa1, 0x01, 0xa1, 0x01, 0xc0}, 1},
        {"cut short", {0xa1, 0x01, 0xc0, 0xa1}, 1},
        {"empty", {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hid_count_applications(c.rdesc.data(), static_cast<int>(c.rdesc.size())), c.want) << c.what;
}

}  // namespace
