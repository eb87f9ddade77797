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

TEST_F(HidOwnRdesc, CollectionInsidePhysicalParsesAloneWithItsReport)
{
    // The second pen collection of a tablet sits inside a Physical
    // collection that names its report ID, after a Consumer collection of
    // report 3: its own descriptor starts in report 3 and still gives it
    // report 0x11.
    hid_parser *hp = parse({
        0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x03, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0,
        0x05, 0x0d, 0x09, 0x01, 0xa1, 0x00, 0x85, 0x11, 0x09, 0x02, 0xa1, 0x01,
        0x09, 0x30, 0x81, 0x02, 0xc0, 0xc0,
    });
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(kt::count_appcols(hp), 2);
    const bytes own = own_rdesc(nth_appcol(hp, 1));
    hid_parser *alone = parse(own);
    ASSERT_NE(alone, nullptr);
    ASSERT_EQ(kt::count_appcols(alone), 2);
    EXPECT_EQ(hid_appcol_get_usage(nth_appcol(alone, 0)), 0xd0002);
    ASSERT_EQ(kt::count_reports(nth_appcol(alone, 0)), 1);
    hid_report *hr = nth_report(nth_appcol(alone, 0), 0);
    EXPECT_EQ(hid_report_get_id(hr), 0x11);
    hid_field *hf = nth_field(hr, HID_INPUT, 0);
    ASSERT_NE(hf, nullptr);
    EXPECT_EQ(hf->hf_size, 8);
    ASSERT_EQ(hf->hf_nusages, 1);
    EXPECT_EQ(hf->hf_usages[0], 0xd0030u);
    EXPECT_EQ(hid_appcol_get_usage(nth_appcol(alone, 1)), 0xc0001);
    EXPECT_EQ(kt::count_reports(nth_appcol(alone, 1)), 0);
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

// Several collections in one descriptor: each member's span after the
// items that bring the state to the one it starts in.
struct members_case {
    const char *what;
    bytes rdesc;
    std::vector<int> members;
    bytes out;
};

class HidRdescOf : public kt::hid_test, public ::testing::WithParamInterface<members_case> {};

// Vendor 0xFF00 / 1, ID 2: Report Size 8, Report Count 2.
const bytes kVendorA = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x02,
                        0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xc0};
// Vendor 0xFF00 / 3, ID 3, which leaves page, limits, size and count to
// what is in effect.
const bytes kVendorB = {0x06, 0x00, 0xff, 0x09, 0x03, 0xa1, 0x01, 0x85, 0x03, 0x09, 0x04, 0x81, 0x02, 0xc0};

TEST_P(HidRdescOf, EachMemberStartsInItsOwnState)
{
    const members_case &c = GetParam();
    hid_parser *hp = parse(c.rdesc);
    ASSERT_NE(hp, nullptr);
    std::vector<const hid_appcol *> members;
    for (int n : c.members)
        members.push_back(nth_appcol(hp, n));
    bytes out(4096);
    const int n = hid_parser_get_rdesc_of(hp, members.data(), static_cast<int>(members.size()), out.data(), 4096);
    ASSERT_GE(n, 0);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HidRdescOf,
    ::testing::Values(
        // The keyboard between them is kelmo's: its page, limits, ID and
        // count come back before the second (its Report Size 8 is the first
        // one's too), and it follows empty.
        members_case{"state_left_by_the_one_between_comes_back", cat({kVendorA, kKeyboard, kVendorB}), {0, 2},
                     cat({kVendorA, {0x05, 0x07, 0x15, 0x00, 0x25, 0x65, 0x85, 0x01, 0x95, 0x06}, kVendorB,
                          {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0}})},
        // Side by side nothing comes between them.
        members_case{"neighbours_are_the_interface_as_it_is", cat({kKeyboard, kVendorA, kVendorB}), {1, 2},
                     cat({{0x05, 0x07, 0x15, 0x00, 0x25, 0x65, 0x75, 0x08, 0x85, 0x01, 0x95, 0x06}, kVendorA, kVendorB,
                          {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0}})},
        // A Push the first one leaves is popped and pushed again with the
        // level's state.
        members_case{"a_push_left_over_is_popped_and_pushed_again",
                     cat({{0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x75, 0x08, 0x95, 0x01, 0xa4, 0x75, 0x10, 0x81,
                           0x02, 0xc0},
                          {0x09, 0x02, 0xa1, 0x01, 0x95, 0x02, 0x81, 0x02, 0xc0}}),
                     {0, 1},
                     {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x75, 0x08, 0x95, 0x01, 0xa4, 0x75, 0x10, 0x81, 0x02,
                      0xc0, 0xb4, 0xa4, 0x06, 0x00, 0xff, 0x75, 0x10, 0x95, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x95,
                      0x02, 0x81, 0x02, 0xc0}}),
    [](const ::testing::TestParamInfo<members_case> &i) { return std::string(i.param.what); });

TEST_F(HidRdescOf, ParsedTheMembersHaveTheSameReports)
{
    hid_parser *hp = parse(cat({kVendorA, kKeyboard, kVendorB}));
    ASSERT_NE(hp, nullptr);
    const hid_appcol *members[] = {nth_appcol(hp, 0), nth_appcol(hp, 2)};
    bytes out(4096);
    const int n = hid_parser_get_rdesc_of(hp, members, 2, out.data(), 4096);
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    hid_parser *alone = parse(out);
    ASSERT_NE(alone, nullptr);
    ASSERT_EQ(kt::count_appcols(alone), 3);
    EXPECT_EQ(hid_appcol_get_usage(nth_appcol(alone, 2)), 0x10006);
    EXPECT_EQ(kt::count_reports(nth_appcol(alone, 2)), 0);
    hid_field *a = nth_field(nth_report(nth_appcol(alone, 0), 0), HID_INPUT, 0);
    hid_report *rb = nth_report(nth_appcol(alone, 1), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(a->hf_size, 8);
    EXPECT_EQ(a->hf_count, 2);
    EXPECT_EQ(hid_report_get_id(rb), 3);
    hid_field *b = nth_field(rb, HID_INPUT, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->hf_size, 8);
    EXPECT_EQ(b->hf_count, 6);
    EXPECT_EQ(b->hf_logical_max, 0x65);
}

}  // namespace
