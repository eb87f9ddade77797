// Real devices as data: every reference descriptor parses into a
// consistent tree, and every recorded report decodes as the independent
// bit-by-bit reading says it should.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "paths.h"
#include "hid/trace.h"

namespace {

// Checks the HID parser against descriptor files and recorded reports from the shared data
// directory, with one parameterized test for each file found. Both suites verify the parsed tree
// with check_tree. The recording suite then attaches a recording driver, feeds the reports in
// order and compares the input slots with a separate reference decoder. Slots carry their contents
// from one report to the next, so the order of the reports matters and the state before each one
// is saved for comparison.
std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string n = path.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = n.rfind('.');
    return n.substr(0, dot);
}

// Test names in GoogleTest may hold only letters, digits and underscores, and must be unique
// within a suite. Files called a-b.hex and a_b.hex would both become a_b and clash.
std::string test_name(const std::string &path)
{
    std::string n = base_name(path);
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

std::vector<std::string> descriptor_files()
{
    return kt::list_files(kt::shared_dir() + "/reference/devices/rdesc", ".hex");
}

// Recordings from both directories share one suite, so a base name present in both would give the
// same test name twice.
std::vector<std::string> recording_files()
{
    std::vector<std::string> all;
    for (const char *dir : {"hid-recorder", "usbhid-dump-converted"}) {
        auto v = kt::list_files(kt::shared_dir() + "/reference/devices/recordings/" + dir, ".hid");
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

// Checks the invariants of a parsed tree against its descriptor.
void check_tree(const hid_parser *hp, const std::vector<uint8_t> &rdesc)
{
    // A failed ASSERT leaves only this function; the calling test goes on with its own checks.
    ASSERT_EQ(hp->hp_rsz, static_cast<int>(rdesc.size()));
    int offset = 0;
    bool saw_unclosed = false;
    for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        EXPECT_EQ(ha->ha_hp, hp);
        // Spans follow one another from the start of the descriptor.
        if (ha->ha_rsz == 0) {
            // A size of 0 marks a collection the descriptor never closed. It has no span to
            // compare, and no closed collection may come after it.
            saw_unclosed = true;
        } else {
            EXPECT_FALSE(saw_unclosed) << "closed collection after an unclosed one";
            ASSERT_LE(offset + ha->ha_rsz, hp->hp_rsz);
            EXPECT_EQ(memcmp(ha->ha_rdesc, rdesc.data() + offset, static_cast<size_t>(ha->ha_rsz)), 0);
            offset += ha->ha_rsz;
        }
        // The set is made anew for each collection, so the same report ID may appear in two
        // collections but not twice in one.
        std::set<int> ids;
        for (const hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            EXPECT_TRUE(ids.insert(hr->hr_id).second) << "report " << hr->hr_id << " twice in a collection";
            for (int kind = HID_INPUT; kind <= HID_FEATURE; kind++) {
                // Each kind has its own positions, counted from 0. A field of 8 slots of 1 bit
                // puts the next field at 8, and the final sum must equal the report's recorded
                // length.
                int pos = 0;
                for (const hid_field *hf = hr->hr_fields[kind]; hf; hf = hf->hf_next) {
                    EXPECT_EQ(hf->hf_pos, pos) << "fields of a report must tile it";
                    EXPECT_GE(hf->hf_count, 0);
                    EXPECT_GE(hf->hf_nusages, 0);
                    EXPECT_LE(hf->hf_nusages, HID_USAGES_MAX);
                    for (int i = 0; i < hf->hf_count; i++) {
                        // A Variable slot past the usage list has the last usage.
                        uint32_t want = 0;
                        // With 3 usages and 5 slots, slots 3 and 4 repeat the usage at index 2.
                        // Array fields, and fields without usages, start with usage 0.
                        if ((hf->hf_flags & HID_FLAG_VARIABLE) && hf->hf_nusages > 0)
                            want = hf->hf_usages[i < hf->hf_nusages ? i : hf->hf_nusages - 1];
                        ASSERT_EQ(hf->hf_slot_usage[i], want) << "slot " << i;
                        ASSERT_EQ(hf->hf_slot_value[i], 0);
                    }
                    pos += hf->hf_count * hf->hf_size;
                }
                EXPECT_EQ(hr->hr_pos[kind], pos);
            }
        }
    }
}

class ReferenceDescriptor : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { kt::hid_reset_hooks(); }
    void TearDown() override { kt::hid_reset_hooks(); }
};

TEST_P(ReferenceDescriptor, ParsesConsistently)
{
    const std::vector<uint8_t> rdesc = kt::parse_hex(kt::read_file(GetParam()));
    ASSERT_FALSE(rdesc.empty());
    ASSERT_LE(rdesc.size(), static_cast<size_t>(HID_RDESC_MAX));
    // Created before the parse so that its warnings and fatal errors are caught.
    kt::diag_recorder diag;
    verbose = 2;  // the summary walks every field, names included
    ::testing::internal::CaptureStdout();
    hid_parser *hp = hid_parser_init(rdesc.data(), static_cast<int>(rdesc.size()), nullptr);
    std::string summary = ::testing::internal::GetCapturedStdout();
    // Restored before the first ASSERT after the parse, since a failure there returns at once and
    // would leave the global raised for later tests.
    verbose = 0;
    ASSERT_NE(hp, nullptr);
    EXPECT_TRUE(diag.fatals.empty());
    // Real descriptors use no reserved items and no layout too long to
    // carry; the one oddity is a trailing 0x00 (a Main item of tag 0).
    for (const std::string &w : diag.warnings) {
        // Accepted only as the sole warning and only when the last byte is 0x00; the same warning
        // beside another one fails.
        if (w == "hid_parser: unknown Main item(0)" && rdesc.back() == 0x00 && diag.warnings.size() == 1)
            continue;
        ADD_FAILURE() << w;
    }
    check_tree(hp, rdesc);
    int lines = 0;
    // Counts the summary's collection headings, which must match the number of application
    // collections in the tree.
    for (size_t at = 0; (at = summary.find("HID APPLICATION COLLECTION (", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, kt::count_appcols(hp));
    hid_parser_free(hp);
}

INSTANTIATE_TEST_SUITE_P(Devices, ReferenceDescriptor, ::testing::ValuesIn(descriptor_files()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return test_name(i.param); });

class Recording : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { kt::hid_reset_hooks(); }
    void TearDown() override { kt::hid_reset_hooks(); }
};

TEST_P(Recording, ReportsDecodeAsRecorded)
{
    kt::recording rec = kt::read_recording(GetParam());
    ASSERT_EQ(rec.rdescs.size(), 1u);
    ASSERT_FALSE(rec.reports.empty());
    hid_parser *hp = kt::parse(rec.rdescs[0]);
    ASSERT_NE(hp, nullptr);
    check_tree(hp, rec.rdescs[0]);

    kt::recording_driver drv(true, true);
    drv.priority = 5;
    const hid_driver *table[] = {&drv.ops};
    // The table holds a single driver, which is expected to take each application collection; the
    // count below confirms it.
    hid_set_drivers(table, 1);
    hid_parser_attach_drivers(hp);
    EXPECT_EQ(hp->hp_attached, kt::count_appcols(hp));

    int routed = 0, unmatched = 0;
    for (const kt::recorded_report &r : rec.reports) {
        // What each kept array slot held before this report.
        std::vector<std::vector<kt::slot>> before;
        // Fields are saved in the order collection, report, field. The comparison further down
        // walks the tree the same way, so one running index finds the saved slots.
        for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
            for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next)
                for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
                    std::vector<kt::slot> s;
                    for (int i = 0; i < hf->hf_count; i++)
                        s.push_back({hf->hf_slot_usage[i], hf->hf_slot_value[i], false});
                    before.push_back(s);
                }

        const size_t events = drv.events.size();
        hid_parser_recv_data(hp, r.data.data(), static_cast<int>(r.data.size()));
        // No new event means the report reached no driver; it is counted here and fails the test
        // at the end.
        if (drv.events.size() == events) {
            unmatched++;
            continue;
        }
        routed++;
        // A routed report makes exactly two events: the first holds the raw bytes, the second the
        // report they were decoded into.
        ASSERT_EQ(drv.events.size(), events + 2);
        EXPECT_EQ(drv.events[events].data, r.data);
        hid_report *hr = drv.events[events + 1].hr;
        // Where reports are numbered, the first byte of the data is the report ID.
        if (hr->hr_id != 0) {
            ASSERT_EQ(hr->hr_id, r.data[0]);
        }

        size_t bi = 0;
        for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
            for (hid_report *h = ha->ha_reports; h; h = h->hr_next)
                for (hid_field *hf = h->hr_fields[HID_INPUT]; hf; hf = hf->hf_next, bi++) {
                    if (h != hr) {
                        // Other reports are untouched.
                        for (int i = 0; i < hf->hf_count; i++)
                            ASSERT_EQ(hf->hf_slot_value[i], before[bi][i].value);
                        // The loop's step still advances bi here, which keeps it in line with the
                        // saved fields.
                        continue;
                    }
                    auto want = kt::reference_decode(hr, hf, r.data.data(), static_cast<int>(r.data.size()));
                    for (int i = 0; i < hf->hf_count; i++) {
                        // Where the reference decoder marks a slot as kept, the report must leave
                        // it alone, so the expected content is what was saved before the report.
                        const kt::slot &w = want[i].kept ? before[bi][i] : want[i];
                        ASSERT_EQ(hf->hf_slot_usage[i], w.usage) << "report " << routed << " slot " << i;
                        ASSERT_EQ(hf->hf_slot_value[i], w.value) << "report " << routed << " slot " << i;
                    }
                }
    }
    // Every recorded report belongs to the recorded descriptor.
    EXPECT_EQ(unmatched, 0);
    // Guards against a loop that compares nothing: the count of compared reports must equal the
    // count in the file.
    EXPECT_EQ(routed, static_cast<int>(rec.reports.size()));
    hid_parser_free(hp);
}

INSTANTIATE_TEST_SUITE_P(Devices, Recording, ::testing::ValuesIn(recording_files()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return test_name(i.param); });

// Both lists are empty without the shared data; ReferenceData.IsThere
// then says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReferenceDescriptor);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Recording);

TEST(ReferenceData, IsThere)
{
    KT_NEED_SHARED(kt::shared_dir() + "/reference/devices");
    // Missing files would otherwise only mean fewer generated tests, not a failure, so a minimum
    // number is required.
    EXPECT_GT(descriptor_files().size(), 100u) << kt::shared_dir();
    EXPECT_GT(recording_files().size(), 40u) << kt::shared_dir();
}

}  // namespace
