// Usage page and usage names: the named ids of every page, the fixed and
// odd entries that configurations rely on, the numbered pages, and the
// Consumer names with underscores used by the key map.
#include "hid/usage_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "paths.h"

namespace {

// A null result counts as a mismatch instead of reaching strcmp.
bool is(const char *got, const char *want)
{
    return got && std::strcmp(got, want) == 0;
}

// One row per usage page: what the lookup must call the page and exactly which ids it must name.
// The rows drive PageTest and also give the other tests their list of known pages.
struct page_case {
    unsigned page;
    const char *name;
    const char *ranges;  // named ids, hexadecimal, "lo-hi" or single ids
    // Written separately from ranges so that a slip in either shows up. For page 0x01 the ranges
    // hold 10 + 15 + 9 + 20 + 9 + 8 = 71 ids.
    int count;
};

// Pages 0x90 and 0x91 have a name but no named ids, so their usages must answer "Unknown Usage"
// and not "Unknown Page".
const page_case pages[] = {
    {0x01, "Generic Desktop", "0-9 30-3E 40-48 80-93 A0-A8 B0-B7", 71},
    {0x02, "Simulation Controls", "0-C 20-26 B0-D0", 53},
    {0x03, "VR Controls", "0-A 20-21", 13},
    {0x04, "Sports Controls", "0-4 30-39 50-63", 35},
    {0x05, "Game Controls", "0-3 20-37 39", 29},
    {0x06, "Generic Device Control", "0 20-26", 8},
    {0x07, "Keyboard", "0-A4 B0-DD E0-E7", 219},
    {0x08, "LEDs", "0-4D", 78},
    {0x09, "Button", "0-FF", 256},
    {0x0A, "Ordinal", "0-FF", 256},
    {0x0B, "Telephony", "0-7 20-31 50-53 70-74 90-9E B0-BF", 66},
    {0x0C, "Consumer",
     "0-6 20-22 30-36 40-48 60-66 80-9E A0-A4 B0-CE E0-EA F0-F5 100-10D 150-155 "
     "160-16A 170-174 180-1BA 1BC-1C7 200-209 21A-29C",
     365},
    {0x0D, "Digitizer", "0-D 20-22 30-46", 40},
    {0x0F, "Physical Interface Device", "0-1 20-28 30-34 40-43 50-89 8B-92 94-9C 9F-A0 A4-AC", 106},
    {0x10, "Unicode", "1-FF", 255},
    {0x14, "Alphnumeric Display", "0-2 20-4D 80-81 83-88 8A-95", 69},
    {0x40, "Medical Instrument", "0-1 20-27 40-44 60-61 70 80-89 A0-A1", 30},
    {0x80, "Monitor", "0-4", 5},
    {0x81, "Monitor Enumerated Values", "0-FF", 256},
    {0x82, "VESA Virtual Controls",
     "1 10 12 16 18 1A 1C 20 22 24 26 28 2A 2C 30 32 34 36 38 3A 3C 40 42 44 46 48 4A 4C 56 58 "
     "5E 60 6C 6E 70 A2 A4 A6 A8 AA AC AE B0 CA D4",
     45},
    {0x84, "Power Device", "0-5 10-25 30-38 40-47 50-5A 60-73 FD-FF", 79},
    {0x85, "Battery System", "0-9 10-1D 28-2F 40-4B 60-6B 80-8F C0-C2 D0-DC F0-F3", 92},
    {0x8C, "Bar Code Scanner",
     "0-5 10-1F 30-46 4D-52 55-66 6D-70 75-76 7A-80 82-8B 91-98 9A-A2 A9-B5 B7-C0 C3-C4 C7-CE "
     "D3-DF F0-F2 FB-104 106-10D 110-121",
     194},
    {0x8D, "Weighing Device", "0-1 20-2A 30-35 40-41 50-5C 60-61 70-77 80-81", 46},
    {0x8E, "Magnetic Stripe Reader", "0-1 11-14 20-24", 11},
    {0x90, "Camera Control", "", 0},
    {0x91, "Arcade Device", "", 0},
    {0xFF00, "Microsoft", "E9-EA", 2},
};

// Expands the ranges text into the set of ids, both ends included: "20-22 39" gives 0x20, 0x21,
// 0x22 and 0x39. An empty text gives an empty set.
std::set<unsigned> parse_ranges(const char *text)
{
    std::set<unsigned> ids;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        size_t dash = tok.find('-');
        unsigned lo = std::stoul(tok.substr(0, dash), nullptr, 16);
        // Without a dash, the substr above has already taken the whole token, and hi equals lo for
        // a single id.
        unsigned hi = dash == std::string::npos ? lo : std::stoul(tok.substr(dash + 1), nullptr, 16);
        for (unsigned i = lo; i <= hi; i++)
            ids.insert(i);
    }
    return ids;
}

class PageTest : public testing::TestWithParam<page_case> {};

// Runs once per row of pages. It collects every id from 0 to 0xFFFF that the lookup names and
// compares that set with the expanded ranges, so both a lost name and an extra one fail.
TEST_P(PageTest, NamesExactlyItsIds)
{
    const page_case &c = GetParam();
    EXPECT_STREQ(hid_usage_page_name(c.page), c.name);

    std::set<unsigned> want = parse_ranges(c.ranges);
    // Checks the test's own table before the code under test. Overlapping ranges also fail here,
    // because the set holds a repeated id once.
    ASSERT_EQ(static_cast<int>(want.size()), c.count) << "test table ranges disagree with count";

    std::set<unsigned> named;
    for (unsigned id = 0; id <= 0xFFFF; id++) {
        const char *n = hid_usage_name(c.page, id);
        // The assertions stop at the first bad id; otherwise one broken page could report up to
        // 65536 failures. The null check has to precede the string functions below.
        ASSERT_NE(n, nullptr);
        ASSERT_STRNE(n, "Unknown Page") << std::hex << id;
        ASSERT_GT(std::strlen(n), 0u);
        // "Unknown Usage" is the lookup's answer for an id without a name on a known page, so
        // anything else counts as named.
        if (!is(n, "Unknown Usage"))
            named.insert(id);
    }
    EXPECT_EQ(static_cast<int>(named.size()), c.count);
    EXPECT_EQ(named, want);

    // Ids with high bits set name nothing, even when the low 16 bits would.
    for (unsigned hi : {0x10000u, 0x20000u, 0x10000u * c.page, 0x80000000u, 0xFFFF0000u})
        for (unsigned id : want)
            ASSERT_STREQ(hid_usage_name(c.page, hi | id), "Unknown Usage") << std::hex << (hi | id);
}

INSTANTIATE_TEST_SUITE_P(AllPages, PageTest, testing::ValuesIn(pages),
                         [](const testing::TestParamInfo<page_case> &i) {
                             // Test names may hold only letters, digits and underscores, and page
                             // names contain spaces. The number is used instead, which is also
                             // unique: page 0x0C becomes Page000C.
                             char buf[16];
                             std::snprintf(buf, sizeof buf, "Page%04X", i.param.page);
                             return std::string(buf);
                         });

TEST(UsagePageName, OnlyTheKnownPagesHaveNames)
{
    std::set<unsigned> known;
    for (const page_case &c : pages)
        known.insert(c.page);
    // A page listed twice would collapse in the set and leave fewer than 28.
    ASSERT_EQ(known.size(), 28u);
    // Goes one past the 16-bit range: 0x10000 has a low half of 0 and must be unknown as well.
    for (unsigned page = 0; page <= 0x10000; page++) {
        if (known.count(page))
            continue;
        ASSERT_STREQ(hid_usage_page_name(page), "Unknown Page") << std::hex << page;
        ASSERT_STREQ(hid_usage_name(page, 0), "Unknown Page") << std::hex << page;
        ASSERT_STREQ(hid_usage_name(page, 1), "Unknown Page") << std::hex << page;
    }
    // A page number with a high half is not the page of its low half.
    EXPECT_STREQ(hid_usage_page_name(0x10001), "Unknown Page");
    // Usage 0x30 is named on page 0x01, so a lookup that cut the page to 16 bits would return that
    // name here.
    EXPECT_STREQ(hid_usage_name(0x10001, 0x30), "Unknown Page");
    EXPECT_STREQ(hid_usage_page_name(0xFFFFFFFF), "Unknown Page");
}

// Every row of the reference list names its usage, and nothing else is named.
TEST(UsageName, MatchesTheReferenceList)
{
    KT_NEED_SHARED(kt::shared_dir() + "/reference/hid-usage-names.tsv");
    std::ifstream in(kt::shared_dir() + "/reference/hid-usage-names.tsv");
    ASSERT_TRUE(in) << "reference list missing";
    std::string line;
    // The first line is read and dropped, so it is not taken as a usage row.
    std::getline(in, line);
    std::map<std::pair<unsigned, unsigned>, std::string> rows;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::istringstream f(line);
        std::string page, id, name;
        std::getline(f, page, '\t');
        std::getline(f, id, '\t');
        // Reading up to a tab keeps columns after the third, if there are some, out of the name.
        std::getline(f, name, '\t');
        // Keyed by page and id, both hexadecimal. A repeated row overwrites the earlier one, which
        // the size check below then shows as a missing row.
        rows[{std::stoul(page, nullptr, 16), std::stoul(id, nullptr, 16)}] = name;
    }
    // The same total as the count column of pages: 71 + 53 + 13 and so on down to 2 adds up to
    // 2679.
    ASSERT_EQ(rows.size(), 2679u);
    for (const auto &[key, name] : rows)
        EXPECT_STREQ(hid_usage_name(key.first, key.second), name.c_str())
            << std::hex << key.first << "/" << key.second;

    // The loop above proves that every row is named; counting the named ids proves the reverse,
    // that no other id is. Stopping at 0x3FF is enough for the table, whose highest id is 0x29C on
    // the Consumer page, and PageTest covers the ids beyond.
    size_t named = 0;
    for (const page_case &c : pages)
        for (unsigned id = 0; id <= 0x3FF; id++)
            if (!is(hid_usage_name(c.page, id), "Unknown Usage"))
                named++;
    EXPECT_EQ(named, rows.size());
}

// One lookup and its expected answer, used by both tests that walk a fixed list of cases.
struct name_case {
    unsigned page, id;
    const char *name;
};

// Pins exact strings, including spellings that look like mistakes, such as "PowerSummeryID".
// Correcting one of them in the name table fails this test.
TEST(UsageName, FixedEntriesAndKeptSpellings)
{
    const name_case cases[] = {
        // id 0 of every page that names it
        {0x01, 0, "Undefined"}, {0x02, 0, "Undefined"}, {0x05, 0, "Undefined"},
        {0x08, 0, "Undefined"}, {0x0D, 0, "Undefined"}, {0x0F, 0, "Undefined"},
        {0x14, 0, "Undefined"}, {0x40, 0, "Undefined"}, {0x80, 0, "Undefined"},
        {0x84, 0, "Undefined"}, {0x85, 0, "Undefined"}, {0x8C, 0, "Undefined"},
        {0x8D, 0, "Undefined"}, {0x8E, 0, "Undefined"},
        {0x03, 0, "Unidentified"}, {0x04, 0, "Unidentified"}, {0x06, 0, "Unidentified"},
        {0x0B, 0, "Unassigned"}, {0x0C, 0, "Unassigned"},
        {0x07, 0, "Reserved (no event indicated)"},
        {0x82, 0, "Unknown Usage"}, {0xFF00, 0, "Unknown Usage"},
        // fixed Reserved entries
        {0x01, 0x03, "Reserved"}, {0x02, 0x26, "Reserved"}, {0x0A, 0, "Reserved"},
        {0x84, 0x6A, "Reserved"},
        // spellings kept as they are
        {0x0C, 0xBA, "Select DisC"},
        {0x0C, 0x1A2, "AL Select Tast/Application"},
        {0x0C, 0x1AB, "AC Spell Check"},
        {0x0C, 0x256, "AC Justify Decrease"},
        {0x0C, 0x257, "AC Justify Increase"},
        {0x84, 0x25, "PowerSummeryID"},
        {0x85, 0x19, "Usenext"},
        {0x85, 0x41, "TermminateDischarge"},
        {0x85, 0x63, "Maxerror"},
        {0x85, 0x89, "iDeviceChemistery"},
        {0x8C, 0x70, "Set parapeter default values"},
        {0x8C, 0x7E, "Good Read Tone Frequence"},
        {0x8D, 0x21, "Scale Class I Metric"},
        {0x8D, 0x22, "Scale Class I Metric"},
        // written as in the usage tables
        {0x01, 0x38, "Wheel"}, {0x0C, 0xE9, "Volume Increment"},
        {0x07, 0x04, "Keyboard a and A"}, {0x0C, 0x192, "AL Calculator"},
        {0x0C, 0x238, "AC Pan"}, {0x84, 0x72, "Awaiting Power"},
        {0x84, 0x02, "PresentStatus"}, {0x85, 0x66, "RemainingCapacity"},
        {0x84, 0xFD, "iManufacturer"},
        {0xFF00, 0xE9, "Base Up"}, {0xFF00, 0xEA, "Base Down"},
    };
    for (const name_case &c : cases)
        EXPECT_STREQ(hid_usage_name(c.page, c.id), c.name) << std::hex << c.page << "/" << c.id;
}

// The power and battery pages write names as single words, with one exception.
TEST(UsageName, PowerAndBatteryNamesAreSingleWords)
{
    for (unsigned page : {0x84u, 0x85u})
        for (unsigned id = 1; id <= 0xFF; id++) {
            const char *n = hid_usage_name(page, id);
            // The fallback text contains a space itself, so ids without a name must be skipped. Id
            // 0x72 on page 0x84 is "Awaiting Power", the one name allowed a space.
            if (is(n, "Unknown Usage") || (page == 0x84 && id == 0x72))
                continue;
            EXPECT_EQ(std::strchr(n, ' '), nullptr) << std::hex << page << "/" << id << " " << n;
        }
}

// On these pages the name is a word followed by the id in decimal, so id 0xFF on page 0x10 is
// "Unicode255". Id 0 does not follow the pattern and has its own text on each page, and 0x100 is
// the first id past the end.
TEST(UsageName, NumberedPages)
{
    struct numbered {
        unsigned page;
        const char *id0;
        const char *word;
    } cases[] = {
        {0x09, "No Button Pressed", "Button"},
        {0x0A, "Reserved", "Ordinal"},
        {0x10, "Unknown Usage", "Unicode"},
        {0x81, "unassigned", "Monitor"},
    };
    for (const numbered &c : cases) {
        EXPECT_STREQ(hid_usage_name(c.page, 0), c.id0);
        for (unsigned id = 1; id <= 255; id++) {
            char want[32];
            std::snprintf(want, sizeof want, "%s%u", c.word, id);
            EXPECT_STREQ(hid_usage_name(c.page, id), want);
        }
        EXPECT_STREQ(hid_usage_name(c.page, 0x100), "Unknown Usage");
        // Constant data: the same id gives the same pointer every time.
        EXPECT_EQ(hid_usage_name(c.page, 7), hid_usage_name(c.page, 7));
    }
}

// Probes the edges of the lookup: the id after the last one (0x29D on the Consumer page), a gap
// inside a page (0x10), the neighbours of a short range (0xE8 and 0xEB around 0xE9 to 0xEA), and
// ids whose low 16 bits alone would match, such as 0x10038 against 0x38 "Wheel".
TEST(UsageName, LookupCornerCases)
{
    const name_case cases[] = {
        {0x0C, 0xE9, "Volume Increment"},
        {0x0C, 0x29D, "Unknown Usage"},
        {0x0C, 0x10, "Unknown Usage"},
        {0x09, 0, "No Button Pressed"},
        {0x09, 3, "Button3"},
        {0x09, 0x100, "Unknown Usage"},
        {0x10, 0, "Unknown Usage"},
        {0x10, 0xFF, "Unicode255"},
        {0x90, 1, "Unknown Usage"},
        {0x91, 0, "Unknown Usage"},
        {0x92, 1, "Unknown Page"},
        {0x00, 0, "Unknown Page"},
        {0x00, 0x38, "Unknown Page"},
        {0xFF00, 0xE8, "Unknown Usage"},
        {0xFF00, 0xEB, "Unknown Usage"},
        {0xFF01, 0xE9, "Unknown Page"},
        {0x01, 0x10038, "Unknown Usage"},
        {0x01, 0x38, "Wheel"},
        {0x01, 0xFFFFFFFF, "Unknown Usage"},
        // the bar code page's last ids lie above 0xFF
        {0x8C, 0x121, "VeriCode"},
        {0x8C, 0x122, "Unknown Usage"},
    };
    for (const name_case &c : cases)
        EXPECT_STREQ(hid_usage_name(c.page, c.id), c.name) << std::hex << c.page << "/" << c.id;
}

// Consumer names with underscores.

struct cc_exception {
    // Usage id on the Consumer page, and also the index into cc_usage_names.
    unsigned id;
    const char *spaced;
    const char *underscore;
};

// Entries whose underscore form is not the spaced name with its spaces replaced. Plain replacement
// would turn 0x1AB into AC_Spell_Check, while the table has AL_Spell_Check. Both columns are
// tested, so a change to either name table shows up here.
const cc_exception cc_exceptions[] = {
    {0x0BA, "Select DisC", "Select_Disc"},
    {0x1A2, "AL Select Tast/Application", "AL_Select_Task/Application"},
    {0x1A5, "AL Preemptive Halt Task/Application", "AL_Preemptive_Halt"},
    {0x1AB, "AC Spell Check", "AL_Spell_Check"},
    {0x1BD, "AL OEM Feature/Tips/Tutorial Browser", "AL_OEM_Features/_Tips/Tutorial_Browser"},
    {0x247, "AC Flip Horizontal", "AC_Flip_horizontal"},
    {0x256, "AC Justify Decrease", "AC_Indent_Decrease"},
    {0x257, "AC Justify Increase", "AC_Indent_Increase"},
    {0x28F, "AC Download (Save Target As)", "AC_Download"},
    {0x29B, "AC Distribute Horizontally", "AC_Disribute_Horizontally"},
};

TEST(CcUsageNames, SizeAndReservedEntries)
{
    // The array is indexed by usage id from 0 to 0x29C, which is 668, so it has 669 entries.
    ASSERT_EQ(cc_usage_names_count, 669);
    EXPECT_STREQ(cc_usage_names[0], "Unassigned");
    EXPECT_STREQ(cc_usage_names[0xE9], "Volume_Increment");
    EXPECT_STREQ(cc_usage_names[0x10], "Reserved");
    EXPECT_STREQ(cc_usage_names[0x29C], "AC_Distribute_Vertically");
    int reserved = 0;
    for (int id = 0; id < cc_usage_names_count; id++) {
        ASSERT_NE(cc_usage_names[id], nullptr) << id;
        bool unknown = is(hid_usage_name(0x0C, id), "Unknown Usage");
        // Holds in both directions: an id without a usage name must be "Reserved" in the array,
        // and a "Reserved" entry must have no usage name.
        EXPECT_EQ(unknown, is(cc_usage_names[id], "Reserved")) << std::hex << id;
        reserved += unknown;
    }
    // 669 entries less the 365 ids that the Consumer page names leaves 304.
    EXPECT_EQ(reserved, 304);
}

// Derives each expected name from the usage lookup instead of listing them all, so the two tables
// cannot drift apart unnoticed. Only the ids in cc_exceptions are compared with fixed text.
TEST(CcUsageNames, SpacesBecomeUnderscoresWithTenExceptions)
{
    std::map<unsigned, const cc_exception *> exc;
    for (const cc_exception &e : cc_exceptions)
        exc[e.id] = &e;
    // Two exceptions with the same id would share one map entry and leave fewer than 10.
    ASSERT_EQ(exc.size(), 10u);

    // Starts at 1 because SizeAndReservedEntries already checks entry 0.
    for (int id = 1; id < cc_usage_names_count; id++) {
        const char *spaced = hid_usage_name(0x0C, id);
        if (is(spaced, "Unknown Usage"))
            continue;
        auto it = exc.find(id);
        if (it != exc.end()) {
            EXPECT_STREQ(spaced, it->second->spaced) << std::hex << id;
            EXPECT_STREQ(cc_usage_names[id], it->second->underscore) << std::hex << id;
            continue;
        }
        // For example "Volume Increment" at 0xE9 must appear in the array as Volume_Increment.
        std::string want = spaced;
        for (char &ch : want)
            if (ch == ' ')
                ch = '_';
        EXPECT_STREQ(cc_usage_names[id], want.c_str()) << std::hex << id;
    }
}

// The key-map syntax relies on the names' characters: letters, '_' and '/',
// apart from five known entries.
TEST(CcUsageNames, CharacterSet)
{
    // These hold a plus sign, digits or a hyphen, so they are compared as whole strings and skip
    // the character check below.
    const std::map<int, std::string> odd = {
        {0x020, "+10"}, {0x021, "+100"}, {0x170, "Sub-channel"},
        {0x171, "Sub-channel_Increment"}, {0x172, "Sub-channel_Decrement"},
    };
    std::set<std::string> seen;
    for (int id = 0; id < cc_usage_names_count; id++) {
        std::string n = cc_usage_names[id];
        if (n != "Reserved") {
            // insert reports false for a name already seen. Names have to be unique for a name to
            // lead back to one usage; "Reserved" is left out because it fills every unnamed id.
            EXPECT_TRUE(seen.insert(n).second) << "duplicate " << n;
        }
        auto it = odd.find(id);
        if (it != odd.end()) {
            EXPECT_EQ(n, it->second);
            continue;
        }
        // Spaces and digits fail here too, so an entry whose spaces were not replaced is caught
        // even without the spaced name to compare with.
        for (char ch : n)
            EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_' || ch == '/')
                << std::hex << id << " " << n;
    }
}

}  // namespace

// What a HID action may name, and the names offered for one that names nothing.
TEST(UsageText, KnownAsTheBindingSpellsIt)
{
    EXPECT_TRUE(hid_usage_text_known("Consumer:Volume Increment"));
    EXPECT_TRUE(hid_usage_text_known("consumer:volume increment"));
    EXPECT_TRUE(hid_usage_text_known("Button:Button1"));
    EXPECT_TRUE(hid_usage_text_known("Generic Desktop:Unknown Usage"));
    EXPECT_TRUE(hid_usage_text_known("Unknown Page:Unknown Page"));
    EXPECT_FALSE(hid_usage_text_known("Consumer:Volume Up"));
    EXPECT_FALSE(hid_usage_text_known("Consumer:Volume Increment "));
    EXPECT_FALSE(hid_usage_text_known("Volume Increment"));
    EXPECT_FALSE(hid_usage_text_known("Consumr:Mute"));
    EXPECT_FALSE(hid_usage_text_known(":"));
}

struct SuggestCase {
    const char *text;
    std::vector<std::string> want;
};

class UsageSuggest : public ::testing::TestWithParam<SuggestCase> {};

TEST_P(UsageSuggest, ClosestNamesInTableOrder)
{
    const SuggestCase &c = GetParam();
    std::string out[3];
    int n = hid_usage_suggest(c.text, out, 3);
    EXPECT_EQ(std::vector<std::string>(out, out + n), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageSuggest,
    ::testing::Values(
        // A letter or two away.
        SuggestCase{"Consumer:Volume Incremnt", {"Consumer:Volume Increment"}},
        SuggestCase{"Consumr:Mute", {"Consumer:Mute"}},
        SuggestCase{"Generic Desktop:wheell", {"Generic Desktop:Wheel"}},
        // Names that hold the text.
        SuggestCase{"Keyboard:Return", {"Keyboard:Keyboard Return (ENTER)", "Keyboard:Keyboard Return"}},
        // Names that start with its first word.
        SuggestCase{"Consumer:Volume Up", {"Consumer:Volume", "Consumer:Volume Increment", "Consumer:Volume Decrement"}},
        // Nothing close.
        SuggestCase{"Consumer:Qqqqqqq", {}}),
    [](const auto &info) {
        std::string name;
        for (const char *p = info.param.text; *p; p++)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST(UsageSuggest, AmongTheNamesGiven)
{
    std::string out[3];
    ASSERT_EQ(hid_usage_suggest("Play_Pase", out, 3, cc_usage_names, cc_usage_names_count), 1);
    EXPECT_EQ(out[0], "Play/Pause");
    EXPECT_EQ(hid_usage_suggest("Volume_Incremnt", out, 1, cc_usage_names, cc_usage_names_count), 1);
    EXPECT_EQ(out[0], "Volume_Increment");
}
