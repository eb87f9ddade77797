// A collection's own report descriptor: its part of the interface's
// descriptor with the global state it starts in, so that a system parsing
// it alone sees the collection's reports exactly as they are.
#include <gtest/gtest.h>

#include <vector>

#include "hid_testutil.h"
#include "hid/hidcore.h"

using kt::nth_appcol;
using kt::nth_field;
using kt::nth_report;

namespace {

using bytes = std::vector<uint8_t>;

bytes own_rdesc(hid_appcol *ha, int room = 4096)
{
    bytes out(static_cast<size_t>(room));
    int n = hid_appcol_get_own_rdesc(ha, out.data(), room);
    if (n < 0)
        return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

struct own_case {
    const char *what;
    bytes rdesc;
    int appcol;
    bytes own;
};

class HidOwnRdesc : public kt::hid_test, public ::testing::WithParamInterface<own_case> {};

// A keyboard (ID 1) whose Report Size 8, Report Count 6, Logical Maximum
// 0x65 and Usage Page Keyboard stay in effect after it.
const bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x85, 0x01,  // Generic Desktop / Keyboard, Collection, Report ID 1
    0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x95, 0x06, 0x75, 0x08, 0x25, 0x65, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  // 6 key slots
    0xc0,
};
// A vendor collection (ID 2) that leaves Report Size and Count to what is
// in effect: 6 bytes in.
const bytes kVendorInherits = {
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x02, 0x81, 0x02, 0xc0,
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_P(HidOwnRdesc, CarriesTheGlobalStateItStartsIn)
{
    const own_case &c = GetParam();
    hid_parser *hp = parse(c.rdesc);
    ASSERT_NE(hp, nullptr);
    hid_appcol *ha = nth_appcol(hp, c.appcol);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(own_rdesc(ha), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HidOwnRdesc,
    ::testing::Values(
        // The other collections follow as empty ones: Vendor 0xFF00 / 1 ...
        own_case{"first_collection_is_its_span", cat({kKeyboard, kVendorInherits}), 0,
                 cat({kKeyboard, {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0}})},
        // ... and Generic Desktop / Keyboard.
        own_case{"second_gets_page_limits_size_count_and_id",
                 cat({kKeyboard, kVendorInherits}), 1,
                 cat({{0x05, 0x07, 0x15, 0x00, 0x25, 0x65, 0x75, 0x08, 0x85, 0x01, 0x95, 0x06}, kVendorInherits,
                      {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0}})},
        // Push before the first collection, Pop inside the second: the
        // second starts one level down, so the Push comes with it.
        own_case{"push_in_effect_is_pushed_again",
                 cat({{0x75, 0x08, 0xa4, 0x75, 0x10},
                      {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x95, 0x01, 0x81, 0x02, 0xc0},
                      {0x06, 0x00, 0xff, 0x09, 0x02, 0xa1, 0x01, 0xb4, 0x95, 0x02, 0x81, 0x02, 0xc0}}),
                 1,
                 {0x75, 0x08, 0xa4, 0x06, 0x00, 0xff, 0x75, 0x10, 0x95, 0x01,
                  0x06, 0x00, 0xff, 0x09, 0x02, 0xa1, 0x01, 0xb4, 0x95, 0x02, 0x81, 0x02, 0xc0,
                  0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0}},
        own_case{"push_and_pop_before_leave_nothing_pushed",
                 cat({{0xa4, 0x75, 0x10, 0xb4, 0x75, 0x04},
                      {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x95, 0x02, 0x81, 0x02, 0xc0},
                      {0x09, 0x02, 0xa1, 0x01, 0x81, 0x02, 0xc0}}),
                 1,
                 {0x06, 0x00, 0xff, 0x75, 0x04, 0x95, 0x02, 0x09, 0x02, 0xa1, 0x01, 0x81, 0x02, 0xc0,
                  0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0}},
        // A usage page and id above 0xFF take two bytes.
        own_case{"two_byte_page_and_usage_of_an_empty_collection",
                 cat({{0x06, 0x0c, 0x01, 0x0a, 0x34, 0x12, 0xa1, 0x01, 0xc0}, {0x09, 0x01, 0xa1, 0x01, 0xc0}}),
                 1,
                 {0x06, 0x0c, 0x01, 0x09, 0x01, 0xa1, 0x01, 0xc0, 0x06, 0x0c, 0x01, 0x0a, 0x34, 0x12, 0xa1, 0x01, 0xc0}}),
    [](const ::testing::TestParamInfo<own_case> &i) { return std::string(i.param.what); });

TEST_F(HidOwnRdesc, ParsedAloneItHasTheSameReports)
{
    hid_parser *hp = parse(cat({kKeyboard, kVendorInherits}));
    ASSERT_NE(hp, nullptr);
    hid_parser *alone = parse(own_rdesc(nth_appcol(hp, 1)));
    ASSERT_NE(alone, nullptr);
    // The collection, and the keyboard without its reports.
    ASSERT_EQ(kt::count_appcols(alone), 2);
    EXPECT_EQ(hid_appcol_get_usage(nth_appcol(alone, 1)), 0x10006);
    EXPECT_EQ(kt::count_reports(nth_appcol(alone, 1)), 0);
    hid_report *hr = nth_report(nth_appcol(alone, 0), 0);
    ASSERT_NE(hr, nullptr);
    EXPECT_EQ(hid_report_get_id(hr), 2);
    hid_field *hf = nth_field(hr, HID_INPUT, 0);
    ASSERT_NE(hf, nullptr);
    EXPECT_EQ(hf->hf_size, 8);
    EXPECT_EQ(hf->hf_count, 6);
    EXPECT_EQ(hf->hf_logical_max, 0x65);
    ASSERT_EQ(hf->hf_nusages, 1);
    EXPECT_EQ(hf->hf_usages[0], 0xff000002u);
}

TEST_F(HidOwnRdesc, TooLittleRoomWritesNothing)
{
    hid_parser *hp = parse(cat({kKeyboard, kVendorInherits}));
    ASSERT_NE(hp, nullptr);
    bytes out(32, 0xee);
    // 12 bytes of state, 14 of the span and 7 of the empty keyboard: 33.
    EXPECT_EQ(hid_appcol_get_own_rdesc(nth_appcol(hp, 1), out.data(), 32), -1);
    EXPECT_EQ(out, bytes(32, 0xee));
    EXPECT_EQ(own_rdesc(nth_appcol(hp, 1), 33).size(), 33u);
}

}  // namespace
