// Output path: packing output slots into report bytes, and passing raw
// reports to the write callback.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hid_testutil.h"
#include "hid/hidcore.h"

using kt::app_collection;
using kt::nth_appcol;
using kt::nth_field;
using kt::nth_report;

namespace {

// Captures what the output path hands to the write callback and compares it with the expected
// report bytes. A typical test parses a descriptor, stores values in output slots and calls
// hid_appcol_xfer_data, which packs the fields and calls record_write; raw transfers reach the
// same callback without packing. The captured reports and the callback's result live at file
// level, because a plain function pointer carries no state, and the fixture resets them before
// each test. The threaded test installs a callback of its own, since the shared vector has no
// lock.
struct sent {
    void *priv;
    int id;
    std::vector<uint8_t> data;
};
std::vector<sent> sent_reports;
int write_result;

int record_write(void *priv, int id, const uint8_t *data, int len)
{
    // The bytes are copied because the composed buffer belongs to the call in progress. A length
    // of 0 gives an empty vector, which is how a report with neither ID nor output fields is
    // recorded.
    sent_reports.push_back({priv, id, std::vector<uint8_t>(data, data + len)});
    return write_result;
}

class HidOutput : public kt::hid_test {
protected:
    void SetUp() override
    {
        kt::hid_test::SetUp();
        sent_reports.clear();
        write_result = 0;
    }
    // Hides the base fixture's parse to add the private pointer, whose address the tests expect
    // back in the callback. Passing false leaves the callback unset, for tests that want none or
    // their own.
    hid_parser *parse(const std::vector<uint8_t> &d, bool with_cb = true)
    {
        hid_parser *hp = kt::hid_test::parse(d);
        hid_parser_set_private(hp, &iface);
        if (with_cb)
            hid_parser_set_write_callback(hp, record_write);
        return hp;
    }
    int iface = 0;
};

// LED report of the boot keyboard, optionally under a report ID.
std::vector<uint8_t> led_report(int id)
{
    std::vector<uint8_t> body;
    // ID 0 stands for a report without an ID, so no Report ID item is written and the report goes
    // out without a leading ID byte.
    if (id)
        body.insert(body.end(), {0x85, static_cast<uint8_t>(id)});
    // Five LED bits and three constant bits make exactly one payload byte.
    body.insert(body.end(), {
        0x05, 0x08, 0x19, 0x01, 0x29, 0x05,  // LEDs: Num Lock .. Kana
        0x15, 0x00, 0x25, 0x01,
        0x75, 0x01, 0x95, 0x05, 0x91, 0x02,  // Output: 5 LED bits at 0
        0x75, 0x03, 0x95, 0x01, 0x91, 0x01,  // Output (Constant): 3 bits at 5
    });
    return app_collection(0x01, 0x06, body);
}

TEST_F(HidOutput, BootKeyboardLeds)
{
    for (int id : {0, 1}) {
        // Each round expects exactly one report, so the one from the round before has to go.
        sent_reports.clear();
        hid_parser *hp = parse(led_report(id));
        hid_appcol *ha = nth_appcol(hp, 0);
        hid_report *hr = nth_report(ha, 0);
        hid_field *leds = nth_field(hr, HID_OUTPUT, 0);
        hid_field_set_value(leds, 0, 1);  // Num Lock
        hid_field_set_value(leds, 1, 1);  // Caps Lock
        hid_field *pad = nth_field(hr, HID_OUTPUT, 1);
        hid_field_set_value(pad, 0, 7);   // constant bits go out as 0 whatever is stored
        hid_appcol_xfer_data(ha, hr);
        ASSERT_EQ(sent_reports.size(), 1u);
        EXPECT_EQ(sent_reports[0].priv, &iface);
        EXPECT_EQ(sent_reports[0].id, id);
        // Num Lock is bit 0 and Caps Lock bit 1, giving 0x03; had the 7 stored in the padding been
        // sent, the byte would be 0xE3. With an ID, that byte comes first.
        if (id)
            EXPECT_EQ(sent_reports[0].data, (std::vector<uint8_t>{0x01, 0x03}));
        else
            EXPECT_EQ(sent_reports[0].data, (std::vector<uint8_t>{0x03}));
    }
}

struct pack_case {
    const char *what;
    std::vector<uint8_t> fields;  // Output items; Logical range 0..0x7FFFFFFF in effect
    // Slots beyond the end of this list keep the 0 they have after parsing.
    std::vector<int32_t> values;  // for the slots of the field at index value_field
    int value_field;
    std::vector<uint8_t> want;
};

class Packing : public HidOutput, public ::testing::WithParamInterface<pack_case> {};

TEST_P(Packing, Bytes)
{
    const pack_case &c = GetParam();
    // Logical Minimum and Maximum are global items, so giving them once here covers every field of
    // the case.
    std::vector<uint8_t> body = {0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0x7F};
    body.insert(body.end(), c.fields.begin(), c.fields.end());
    hid_parser *hp = parse(app_collection(0xFF00, 0x01, body));
    hid_appcol *ha = nth_appcol(hp, 0);
    hid_report *hr = nth_report(ha, 0);
    hid_field *hf = nth_field(hr, HID_OUTPUT, c.value_field);
    ASSERT_NE(hf, nullptr);
    // Values are stored as they are, outside the logical range too: the case with -1 and -8
    // expects them cut to four bits, 0xF and 0x8, not clamped to 0.
    for (size_t i = 0; i < c.values.size(); i++)
        hid_field_set_value(hf, static_cast<int>(i), c.values[i]);
    hid_appcol_xfer_data(ha, hr);
    ASSERT_EQ(sent_reports.size(), 1u);
    EXPECT_EQ(sent_reports[0].data, c.want);
}

// Slots fill each byte from its lowest bit. 0xABC at bit 4 puts its low digit in the upper half of
// byte 0 (0xC0) and the rest in byte 1 (0xAB). Two-bit slots given 5, 0, 3, 1 hold 1, 0, 3, 1, so
// 1 + 3 * 16 + 1 * 64 = 0x71. A 40-bit slot takes the 32 stored bits and a zero top byte, even
// when the value is negative. A field of size zero takes no bits, so the 0x42 after it lands in
// byte 0.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Packing,
    ::testing::Values(
        pack_case{"twelve_bits_at_4",
                  {0x75, 0x04, 0x95, 0x01, 0x91, 0x02, 0x75, 0x0C, 0x91, 0x02}, {0xABC}, 1, {0xC0, 0xAB}},
        pack_case{"low_nibble_kept_beside_slot",
                  {0x75, 0x04, 0x95, 0x01, 0x91, 0x02, 0x75, 0x0C, 0x91, 0x02}, {0x5}, 0, {0x05, 0x00}},
        pack_case{"value_cut_to_slot", {0x75, 0x02, 0x95, 0x04, 0x91, 0x02}, {5, 0, 3, 1}, 0, {0x71}},
        pack_case{"negative_value_cut", {0x75, 0x04, 0x95, 0x02, 0x91, 0x02}, {-1, -8}, 0, {0x8F}},
        pack_case{"full_32_bits_unaligned",
                  {0x75, 0x03, 0x95, 0x01, 0x91, 0x03, 0x75, 0x20, 0x91, 0x02},
                  {static_cast<int32_t>(0xDEADBEEF)}, 1, {0x78, 0xF7, 0x6D, 0xF5, 0x06}},
        pack_case{"wide_slot_low_32_bits", {0x75, 0x28, 0x95, 0x01, 0x91, 0x02},
                  {static_cast<int32_t>(0x89ABCDEF)}, 0, {0xEF, 0xCD, 0xAB, 0x89, 0x00}},
        pack_case{"odd_total_rounds_up", {0x75, 0x09, 0x95, 0x01, 0x91, 0x02}, {0x1FF}, 0, {0xFF, 0x01}},
        pack_case{"size_zero_field", {0x75, 0x00, 0x95, 0x03, 0x91, 0x02, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02},
                  {0x42}, 1, {0x42}}),
    [](const ::testing::TestParamInfo<pack_case> &i) { return std::string(i.param.what); });

TEST_F(HidOutput, ReportWithoutOutputFields)
{
    std::vector<uint8_t> d = app_collection(0x01, 0x05, {
        0x85, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,  // report 2: Input only
    });
    std::vector<uint8_t> e = app_collection(0x01, 0x04, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02});  // no ID
    hid_parser *hp = parse(d);
    // Having no output fields does not suppress the call: a report with an ID goes out as the ID
    // byte alone, one without as zero bytes.
    hid_appcol_xfer_data(nth_appcol(hp, 0), nth_report(nth_appcol(hp, 0), 0));
    hid_parser *hq = parse(e);
    hid_appcol_xfer_data(nth_appcol(hq, 0), nth_report(nth_appcol(hq, 0), 0));
    ASSERT_EQ(sent_reports.size(), 2u);
    EXPECT_EQ(sent_reports[0].id, 2);
    EXPECT_EQ(sent_reports[0].data, (std::vector<uint8_t>{0x02}));
    EXPECT_EQ(sent_reports[1].id, 0);
    EXPECT_TRUE(sent_reports[1].data.empty());
}

TEST_F(HidOutput, NoCallbackSendsNothing)
{
    hid_parser *hp = parse(led_report(1), false);
    hid_appcol *ha = nth_appcol(hp, 0);
    hid_appcol_xfer_data(ha, nth_report(ha, 0));
    const uint8_t raw[] = {0x01, 0x02};
    // Without a callback the raw transfer returns 0, so the caller cannot tell this from a
    // callback that returned 0.
    EXPECT_EQ(hid_appcol_xfer_raw_data(ha, 1, raw, 2), 0);
    EXPECT_TRUE(sent_reports.empty());
}

TEST_F(HidOutput, RawDataPassedUnchanged)
{
    hid_parser *hp = parse(kt::vendor_rid1);
    hid_appcol *ha = nth_appcol(hp, 0);
    const uint8_t raw[] = {0x01, 0xAA, 0xBB};
    EXPECT_EQ(hid_appcol_xfer_raw_data(ha, 7, raw, 3), 0);  // any ID, any bytes: not checked
    write_result = -1;
    // The callback's result comes back unchanged. The ID travels only as an argument here: unlike
    // a composed report, the raw bytes get no ID byte put in front.
    EXPECT_EQ(hid_appcol_xfer_raw_data(ha, 1, raw + 1, 2), -1);
    ASSERT_EQ(sent_reports.size(), 2u);
    EXPECT_EQ(sent_reports[0].priv, &iface);
    EXPECT_EQ(sent_reports[0].id, 7);
    EXPECT_EQ(sent_reports[0].data, (std::vector<uint8_t>{0x01, 0xAA, 0xBB}));
    EXPECT_EQ(sent_reports[1].id, 1);
    EXPECT_EQ(sent_reports[1].data, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST_F(HidOutput, LargestReportFitsBuffer)
{
    // The count bytes 0xFF, 0x0F read as 0x0FFF = 4095; with the ID byte the report is 4096 bytes,
    // exactly HID_XFER_MAX.
    hid_parser *hp = parse(app_collection(0xFF00, 0x01, {
        0x85, 0x09, 0x75, 0x08, 0x96, 0xFF, 0x0F, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x91, 0x02,  // 4095 bytes
    }));
    hid_appcol *ha = nth_appcol(hp, 0);
    hid_report *hr = nth_report(ha, 0);
    hid_field *hf = nth_field(hr, HID_OUTPUT, 0);
    ASSERT_NE(hf, nullptr);
    for (int i = 0; i < hf->hf_count; i++)
        hid_field_set_value(hf, i, i);
    hid_appcol_xfer_data(ha, hr);
    ASSERT_EQ(sent_reports.size(), 1u);
    ASSERT_EQ(sent_reports[0].data.size(), static_cast<size_t>(HID_XFER_MAX));
    EXPECT_EQ(sent_reports[0].data[0], 0x09);
    EXPECT_EQ(sent_reports[0].data[1], 0x00);
    // Slot i lands in byte i + 1 behind the ID, so the last byte holds slot 4094 = 0xFFE, cut to
    // 0xFE.
    EXPECT_EQ(sent_reports[0].data[4095], static_cast<uint8_t>(4094));
}

TEST_F(HidOutput, LayoutPastBufferIsNotSent)
{
    // The parser never builds such a layout; one put together by hand is
    // refused whole rather than cut.
    hid_parser *hp = parse(led_report(1));
    hid_appcol *ha = nth_appcol(hp, 0);
    hid_report *hr = nth_report(ha, 0);
    hid_field *leds = nth_field(hr, HID_OUTPUT, 0);
    const int32_t saved = leds->hf_size;
    // Each of the five LED slots now claims the whole buffer, 4096 bytes, so the layout needs
    // about five times what fits.
    leds->hf_size = 8 * HID_XFER_MAX;
    hid_appcol_xfer_data(ha, hr);
    // The parser still owns this field, so its parsed size is put back before the tree is used or
    // released.
    leds->hf_size = saved;
    EXPECT_TRUE(sent_reports.empty());
}

// Random layouts round-trip: what the composer packs, the decoder reads
// back, slot for slot, cut to each slot's width.
TEST_F(HidOutput, RandomLayoutsRoundTrip)
{
    // A fixed seed gives the same sequence of layouts on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(77);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 200; round++) {
        const int id = pick(0, 1) ? pick(1, 255) : 0;
        std::vector<std::pair<int, int>> layout;  // size, count
        // At most 5 fields of 6 slots of 32 bits, 960 bits or 120 bytes, so no layout comes near
        // the buffer limit.
        for (int f = pick(1, 5); f > 0; f--)
            layout.push_back({pick(1, 32), pick(1, 6)});
        std::vector<uint8_t> body = {0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0xFF};  // read back unsigned
        if (id)
            body.insert(body.end(), {0x85, static_cast<uint8_t>(id)});
        // Bit positions are counted separately for each kind, so the Input fields start again at
        // bit 0 and lie exactly over the Output fields.
        for (uint8_t main : {0x91, 0x81}) {  // the same layout as Output, then as Input
            for (auto [size, count] : layout)
                body.insert(body.end(), {0x75, static_cast<uint8_t>(size), 0x95, static_cast<uint8_t>(count),
                                         main, 0x02});
        }
        hid_parser *hp = parse(app_collection(0xFF00, 0x01, body));
        hid_appcol *ha = nth_appcol(hp, 0);
        hid_report *hr = nth_report(ha, 0);
        std::vector<int32_t> values;
        for (hid_field *hf = hr->hr_fields[HID_OUTPUT]; hf; hf = hf->hf_next)
            for (int i = 0; i < hf->hf_count; i++) {
                // All 32 bits are random, so in narrower slots the bits above the width must be
                // cut and must not spill into the next slot.
                int32_t v = static_cast<int32_t>(rng());
                hid_field_set_value(hf, i, v);
                values.push_back(v);
            }
        sent_reports.clear();
        hid_appcol_xfer_data(ha, hr);
        ASSERT_EQ(sent_reports.size(), 1u);
        const std::vector<uint8_t> &bytes = sent_reports[0].data;
        // Bits are rounded up to whole bytes before the ID byte is added: 9 bits with an ID give
        // (9 + 7) / 8 + 1 = 3.
        ASSERT_EQ(static_cast<int>(bytes.size()), (hr->hr_pos[HID_OUTPUT] + 7) / 8 + (id ? 1 : 0));

        // Runs on across fields without a reset, since the values were stored in this same field
        // and slot order.
        size_t vi = 0;
        for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
            auto got = kt::reference_decode(hr, hf, bytes.data(), static_cast<int>(bytes.size()));
            for (int i = 0; i < hf->hf_count; i++, vi++) {
                // Shifting a 32-bit value by 32 is undefined, so full width gets its own mask; a
                // 5-bit slot gives (1 << 5) - 1 = 0x1F.
                uint32_t mask = hf->hf_size >= 32 ? 0xFFFFFFFFu : (1u << hf->hf_size) - 1;
                ASSERT_EQ(static_cast<uint32_t>(got[i].value), static_cast<uint32_t>(values[vi]) & mask)
                    << "round " << round;
            }
        }
    }
}

TEST_F(HidOutput, ConcurrentComposersDoNotMix)
{
    // Two threads compose different reports of one parser at once; each
    // composition is local to its call.
    std::vector<uint8_t> d = led_report(1);
    std::vector<uint8_t> e = led_report(2);
    d.insert(d.end(), e.begin(), e.end());
    hid_parser *hp = parse(d, false);
    // Static so that the lambda can reach it without a capture, which would stop it converting to
    // a function pointer; atomic because both threads may count.
    static std::atomic<int> bad;
    bad = 0;
    hid_parser_set_write_callback(hp, [](void *, int id, const uint8_t *data, int len) {
        // Report 1 has slot 0 set, hence 0x01, and report 2 has slot 2 set, hence 1 << 2 = 0x04; a
        // byte from the other report shows up as a mismatch.
        if (len != 2 || data[0] != id || data[1] != (id == 1 ? 0x01 : 0x04))
            bad++;
        return 0;
    });
    hid_appcol *a = nth_appcol(hp, 0);
    hid_appcol *b = nth_appcol(hp, 1);
    hid_report *ra = nth_report(a, 0);
    hid_report *rb = nth_report(b, 0);
    // All slot values are stored before the threads start, so the test itself writes nothing to
    // the tree while both are composing.
    hid_field_set_value(nth_field(ra, HID_OUTPUT, 0), 0, 1);
    hid_field_set_value(nth_field(rb, HID_OUTPUT, 0), 2, 1);
    std::thread t1([&] { for (int i = 0; i < 20000; i++) hid_appcol_xfer_data(a, ra); });
    std::thread t2([&] { for (int i = 0; i < 20000; i++) hid_appcol_xfer_data(b, rb); });
    // Both threads must end before the count is final and before the locals they hold by reference
    // go away.
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
