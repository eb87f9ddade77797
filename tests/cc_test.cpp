// Consumer-control driver: match and attach, the learned key map and its
// file, configured key maps, Volume steps, slot limits, and learning on two
// interfaces at once.
//
// Records are read back from the simulated keyboards' capture file ("0x54"
// for {0x54}); the key map file lives in the run directory under a run
// prefix of this test program (KELMO_RUNDIR, set before the daemon reads it).
#include <linux/input.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "drivers/cc.h"
#include "drivers/config.h"
#include "daemon/daemon.h"
#include "daemon_runner.h"
#include "driver_testutil.h"
#include "drivers/hid_interface.h"
#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "paths.h"
#include "platform/vkbd.h"
#include "platform/vkbd_backend.h"
#include "hid/trace.h"
#include "hid/usage_names.h"
#include "vkbd_testutil.h"

using ::testing::HasSubstr;
using strings = std::vector<std::string>;

namespace {

// --- fixtures ---------------------------------------------------------------

// Two consumer keys as 16-bit array slots over ids 0 to 0x3FF; no report
// ID. Report: bytes 0-1 first key, bytes 2-3 second key, little endian.
const std::vector<uint8_t> consumer_keys = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x02,        //   Report Count (2)
    0x81, 0x00,        //   Input (Data, Array): two pressed usages
    0xC0,              // End Collection
};

// A Volume control reporting signed steps, then two key slots as above.
// Report: byte 0 Volume, bytes 1-4 the keys.
const std::vector<uint8_t> consumer_volume = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0xE0,        //   Usage (Volume)
    0x15, 0x81,        //   Logical Minimum (-127)
    0x25, 0x7F,        //   Logical Maximum (127)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x06,        //   Input (Data, Variable, Relative): Volume steps
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x02,        //   Report Count (2)
    0x81, 0x00,        //   Input (Data, Array): two keys
    0xC0,              // End Collection
};

// Report 1: one consumer key; report 2: a vendor byte, no consumer slot.
const std::vector<uint8_t> consumer_split = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x00,        //   Input (Data, Array): the key
    0x85, 0x02,        //   Report ID (2)
    0x06, 0x00, 0xFF,  //   Usage Page (Vendor 0xFF00)
    0x09, 0x01,        //   Usage (1)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): a vendor byte
    0xC0,              // End Collection
};

// Volume, then 300 key slots: 301 consumer slots, more than the engine holds.
const std::vector<uint8_t> consumer_wide = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0xE0,        //   Usage (Volume)
    0x15, 0x81,        //   Logical Minimum (-127)
    0x25, 0x7F,        //   Logical Maximum (127)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x06,        //   Input (Data, Variable, Relative): Volume, slot 0, byte 0
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
    0x75, 0x10,        //   Report Size (16)
    0x96, 0x2C, 0x01,  //   Report Count (300)
    0x81, 0x00,        //   Input (Data, Array): keys, slots 1-300, bytes 1-600
    0xC0,              // End Collection
};

std::vector<uint8_t> keys_report(std::vector<uint16_t> ids, int slots = 2)
{
    std::vector<uint8_t> r;
    ids.resize(static_cast<size_t>(slots), 0);
    for (uint16_t id : ids) {
        r.push_back(static_cast<uint8_t>(id));
        r.push_back(static_cast<uint8_t>(id >> 8));
    }
    return r;
}

std::vector<uint8_t> volume_report(int8_t volume, std::vector<uint16_t> ids = {}, int slots = 2)
{
    std::vector<uint8_t> r = keys_report(std::move(ids), slots);
    r.insert(r.begin(), static_cast<uint8_t>(volume));
    return r;
}

constexpr uint16_t PLAY_PAUSE = 0xCD, VOLUME_UP = 0xE9, VOLUME_DOWN = 0xEA, MUTE = 0xE2;

std::string hex2(int code)
{
    char b[16];
    snprintf(b, sizeof b, "0x%02x", code);
    return b;
}

// The key map file for a learned map: entries as (usage id, code), in the
// order the file must list them.
std::string keymap_file(int vendor, int product, const std::vector<std::pair<int, int>> &entries)
{
    char b[64];
    snprintf(b, sizeof b, "0x%04x:0x%04x={\n", vendor, product);
    std::string s = b;
    s += "\tcc_keymap={\n";
    for (const auto &[id, code] : entries) {
        snprintf(b, sizeof b, "=\"0x%02X\"\n", code);
        s += std::string("\t\t") + cc_usage_names[id] + b;
    }
    return s + "\t}\n}\n";
}

// --- the test bench ---------------------------------------------------------

class CcDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::run_prefix();  // KELMO_RUNDIR before anything reads it
        kt::hid_reset_hooks();
        config_init();
        option_config.cc_attach = 1;
        vkbd_set_backend(&vkbd_sim_ops);
        capture = dir.file("kbd.log");
        setenv("KELMO_SIM_VKBD", capture.c_str(), 1);
        unsetenv("KELMO_SIM_VKBD_LEDS");
        kt::park_repeat_tasks();
        hi = new_interface(0);
        threads_before = kt::thread_count();
    }
    void TearDown() override
    {
        // Every keyboard detached (its repeat and LED tasks joined) before
        // the backend the test chose is put back.
        kt::detach_all(parsers);
        kt::expect_threads_ended(threads_before);
        for (hid_parser *hp : parsers)
            hid_parser_free(hp);
        option_config.cc_attach = 0;
        option_config.kbd_attach = 0;
        std::memset(&default_config, 0, sizeof default_config);
        config_init();
        unsetenv("KELMO_SIM_VKBD");
        vkbd_set_backend(nullptr);
        kt::hid_reset_hooks();
    }

    // An interface of a device of its own (name, run directory).
    hid_interface *new_interface(int ndx, bool with_run_dir = true)
    {
        static int counter;
        names.push_back("ugen7." + std::to_string(++counter));
        auto rec = kt::make_interface(names.back().c_str(), ndx, 0x046d, 0xc52b);
        if (with_run_dir)
            mkdir(run_dir(rec.get()).c_str(), 0755);
        interfaces.push_back(std::move(rec));
        return interfaces.back().get();
    }
    static std::string run_dir(const hid_interface *h) { return kt::run_prefix() + "/kelmo." + h->name; }
    std::string keymap_path(const hid_interface *h = nullptr) const
    {
        return run_dir(h ? h : hi) + "/cc_keymap";
    }
    std::string keymap(const hid_interface *h = nullptr) const
    {
        return kt::path_exists(keymap_path(h)) ? kt::read_file(keymap_path(h)) : "(none)";
    }

    hid_parser *parse_only(const std::vector<uint8_t> &d, hid_interface *h = nullptr)
    {
        hid_parser *hp = kt::parse(d);
        if (hp) {
            parsers.push_back(hp);
            hid_parser_set_private(hp, h ? h : hi);
        }
        return hp;
    }
    // Parses d for the interface, runs the real dispatch, and returns the
    // parser; every attached collection's repeat task is parked.
    hid_parser *attach(const std::vector<uint8_t> &d, hid_interface *h = nullptr)
    {
        hid_parser *hp = parse_only(d, h);
        if (!hp)
            return nullptr;
        hid_parser_attach_drivers(hp);
        for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
            if (ha->ha_driver) {
                kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(ha));
                devs.push_back(kd);
                kt::wait_parked(kd);
            }
        return hp;
    }
    static kbd_dev *engine(hid_parser *hp, int n = 0)
    {
        return static_cast<kbd_dev *>(hid_appcol_get_private(kt::nth_appcol(hp, n)));
    }
    static void send(hid_parser *hp, const std::vector<uint8_t> &report)
    {
        hid_parser_recv_data(hp, report.data(), static_cast<int>(report.size()));
    }
    strings records(const kbd_dev *kd) const { return kt::vkbd_records(capture, vkbd_sim_number(kd->fd)); }
    strings fresh(const kbd_dev *kd)
    {
        strings all = records(kd);
        size_t &n = seen[kd];
        strings out(all.begin() + static_cast<long>(std::min(n, all.size())), all.end());
        n = all.size();
        return out;
    }
    // A press and a release of usage id, as two reports.
    strings tap(hid_parser *hp, uint16_t id)
    {
        send(hp, keys_report({id}));
        send(hp, keys_report({}));
        return fresh(engine(hp));
    }
    // A configured key map for a section.
    static void set_map(device_config *dc, const std::vector<std::pair<int, int>> &entries)
    {
        dc->cc_keymap_set = 1;
        for (const auto &[id, code] : entries)
            dc->cc_keymap[id] = static_cast<uint8_t>(code);
    }

    kt::TempDir dir;
    std::string capture;
    std::list<std::string> names;  // stable: the records point into it
    std::vector<std::unique_ptr<hid_interface>> interfaces;
    hid_interface *hi = nullptr;
    std::vector<hid_parser *> parsers;
    std::vector<kbd_dev *> devs;
    int threads_before = -1;
    std::map<const kbd_dev *, size_t> seen;
};

}  // namespace

// --- match and attach -----------------------------------------------------------

namespace {

struct match_case {
    const char *name;
    int32_t option;  // option_config.cc_attach (-o)
    int32_t deflt;   // default section
    uint16_t page, usage;
    bool consumer_field;  // the collection's input field is on the Consumer page
    int want;
};

class CcMatch : public CcDriver, public ::testing::WithParamInterface<match_case> {};

}  // namespace

TEST_P(CcMatch, Priority)
{
    const match_case &c = GetParam();
    option_config.cc_attach = c.option;
    default_config.cc_attach = c.deflt;
    std::vector<uint8_t> body = {
        0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
        0x09, 0x01,        // Usage (1)
        0x26, 0xFF, 0x00,  // Logical Maximum (255)
        0x75, 0x08,        // Report Size (8)
        0x95, 0x01,        // Report Count (1)
        0x91, 0x02,        // Output (Data, Variable, Absolute): a vendor byte, which never counts
    };
    if (c.consumer_field) {
        body.insert(body.end(), {
                                    0x05, 0x0C,  // Usage Page (Consumer)
                                    0x09, 0xE2,  // Usage (Mute)
                                    0x25, 0x01,  // Logical Maximum (1)
                                    0x75, 0x01,  // Report Size (1)
                                    0x81, 0x02,  // Input (Data, Variable, Absolute): Mute
                                });
    } else {
        body.insert(body.end(), {0x81, 0x02});  // Input (Data, Variable, Absolute): a vendor byte
    }
    hid_parser *hp = parse_only(kt::app_collection(c.page, c.usage, body));
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(cc_match(kt::nth_appcol(hp, 0)), c.want);
}

namespace {

const match_case match_cases[] = {
    {"OptionOn", 1, 0, 0x0C, 0x01, true, 10},
    {"DefaultSectionOn", 0, 1, 0x0C, 0x01, true, 10},
    {"Off", 0, 0, 0x0C, 0x01, true, 0},
    {"DefaultSectionNo", 0, -1, 0x0C, 0x01, true, 0},
    {"NoConsumerInputField", 1, 0, 0x0C, 0x01, false, 0},
    {"OtherConsumerCollection", 1, 0, 0x0C, 0x02, true, 0},
    {"KeyboardCollection", 1, 0, 0x01, 0x06, true, 0},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Settings, CcMatch, ::testing::ValuesIn(match_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CcDriver, DispatchAttachesAKeyboardOfItsOwnWithoutLeds)
{
    option_config.kbd_attach = 1;
    std::vector<uint8_t> d = kt::boot_keyboard;
    d.insert(d.end(), kt::consumer_rid3.begin(), kt::consumer_rid3.end());
    hid_parser *hp = attach(d);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 2);
    hid_appcol *cc = kt::nth_appcol(hp, 1);
    EXPECT_EQ(cc->ha_driver, hid_drivers[3]);
    kbd_dev *kd = engine(hp, 1), *kbd = engine(hp, 0);
    ASSERT_NE(kd, nullptr);
    EXPECT_NE(kd->kbd_tr, kbd_default_tr);
    EXPECT_EQ(kd->kbd_tr(kd->context, VOLUME_UP), 0x54) << "the interface's learned map";
    EXPECT_EQ(hi->cc_learned_map[VOLUME_UP], 0x54);
    EXPECT_NE(kd->task, pthread_t());
    EXPECT_EQ(kd->status_task, pthread_t()) << "consumer control gets no LED task";
    EXPECT_NE(vkbd_sim_number(kd->fd), vkbd_sim_number(kbd->fd)) << "a second virtual keyboard";
    EXPECT_EQ(kbd->kbd_tr, kbd_default_tr);
}

TEST_F(CcDriver, FailedKeyboardAttachFailsTheAttach)
{
    {
        kt::env_var cap("KELMO_SIM_VKBD", dir.file("no/such/dir/kbd.log").c_str());
        kt::start_log();
        hid_parser *hp = parse_only(consumer_keys);
        ASSERT_NE(hp, nullptr);
        EXPECT_EQ(cc_attach(kt::nth_appcol(hp, 0)), -1);
        std::string err = kt::end_log();
        EXPECT_THAT(err, HasSubstr(std::string(hi->name) + "[0] could not open /dev/vkbdctl: No such file or directory"));
    }
}

// --- learning -------------------------------------------------------------------

TEST_F(CcDriver, LearnedCodesAndTheFileInUsageOrder)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(keymap(), "(none)");

    verbose = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tap(hp, VOLUME_UP), (strings{"0x54", "0xd4"}));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(hi->name) + "[0]-> remembered new hid key map: 0xe9 => 0x54\n");
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, {{VOLUME_UP, 0x54}}));

    // Learned second, listed first: the file is in usage-id order.
    verbose = 0;
    EXPECT_EQ(tap(hp, PLAY_PAUSE), (strings{"0x5a", "0xda"}));
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, {{PLAY_PAUSE, 0x5A}, {VOLUME_UP, 0x54}}));
    EXPECT_THAT(keymap(), HasSubstr("\t\tPlay/Pause=\"0x5A\"\n\t\tVolume_Increment=\"0x54\"\n"));
    EXPECT_EQ(hi->cc_learned_count, 2);
    EXPECT_EQ(hi->cc_learned_map[VOLUME_UP], 0x54);
}

TEST_F(CcDriver, KnownUsageIsReusedWithoutRewritingTheFile)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    tap(hp, PLAY_PAUSE);
    ASSERT_EQ(std::remove(keymap_path().c_str()), 0);
    verbose = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tap(hp, PLAY_PAUSE), (strings{"0x54", "0xd4"}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(keymap(), "(none)") << "nothing learned, nothing written";
    EXPECT_EQ(hi->cc_learned_count, 1);
}

// The spare codes in the order they are handed out.
const std::vector<int> spare_codes = {
    0x54, 0x5A, 0x5F, 0x62, 0x63, 0x6F, 0x71, 0x72, 0x74, 0x75, 0x7A, 0x7C, 0x7F,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E,
    0x76, 0x73, 0x70, 0x7D, 0x79, 0x7B, 0x5C, 0xF2, 0xF1, 0x78, 0x77, 0x76,
};

TEST_F(CcDriver, ThirtySevenUsagesExhaustTheSpareCodes)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    std::vector<std::pair<int, int>> entries;
    ASSERT_EQ(CC_FREE_KEYS, 36);
    for (int i = 0; i < CC_FREE_KEYS; i++) {
        const uint16_t id = static_cast<uint16_t>(0x100 + i);
        const int code = spare_codes[static_cast<size_t>(i)];
        // 0xF2 and 0xF1 are their own break: sent once, on the press.
        const strings want = code & 0x80 ? strings{hex2(code)} : strings{hex2(code), hex2(code | 0x80)};
        EXPECT_EQ(tap(hp, id), want) << "usage " << id;
        entries.emplace_back(id, code);
    }
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, entries));
    // Codes above 127 are written as they are, though the configuration
    // parser would not take them back.
    EXPECT_THAT(keymap(), HasSubstr(std::string("\t\t") + cc_usage_names[0x11F] + "=\"0xF2\"\n"));
    EXPECT_THAT(keymap(), HasSubstr(std::string("\t\t") + cc_usage_names[0x120] + "=\"0xF1\"\n"));

    const std::string before = keymap();
    const std::string trace = std::string(hi->name) + "[0]-> no more free key for hid key: 0x125\n";
    for (int v : {0, 1}) {
        verbose = v;
        ::testing::internal::CaptureStdout();
        send(hp, keys_report({0x125}));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), v ? trace : "");
        EXPECT_TRUE(fresh(engine(hp)).empty());
        // Every translation of it says so again: its repeat...
        ::testing::internal::CaptureStdout();
        kt::ticks(engine(hp), 21);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), v ? trace : "");
        // ...and its release.
        ::testing::internal::CaptureStdout();
        send(hp, keys_report({}));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), v ? trace : "");
        EXPECT_TRUE(fresh(engine(hp)).empty());
        kt::set_clock(engine(hp), 0);
    }
    EXPECT_EQ(hi->cc_learned_count, CC_FREE_KEYS);
    EXPECT_EQ(keymap(), before);
    // Known usages still work.
    EXPECT_EQ(tap(hp, 0x100), (strings{"0x54", "0xd4"}));
}

TEST_F(CcDriver, UsagesWithoutNameAreUsedButNotWritten)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(cc_usage_names_count, 669);
    EXPECT_EQ(tap(hp, 668), (strings{"0x54", "0xd4"}));
    EXPECT_EQ(tap(hp, 669), (strings{"0x5a", "0xda"}));
    EXPECT_EQ(tap(hp, 0x3FF), (strings{"0x5f", "0xdf"}));
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, {{668, 0x54}}));
    // Ids from 1024 on have no key at all.
    EXPECT_EQ(cc_tr(hi, 0x400), -1);
    EXPECT_EQ(cc_tr(hi, 0xFFFF), -1);
    EXPECT_EQ(hi->cc_learned_count, 3);
}

TEST_F(CcDriver, KeyMapFileThatCannotBeWrittenLeavesTheCodeInUse)
{
    hid_interface *lost = new_interface(0, false);  // no run directory
    hid_parser *hp = attach(consumer_keys, lost);
    ASSERT_NE(hp, nullptr);
    kt::start_log();
    EXPECT_EQ(tap(hp, MUTE), (strings{"0x54", "0xd4"}));
    std::string err = kt::end_log();
    EXPECT_THAT(err, HasSubstr(std::string(lost->name) + "[0] fopen " + keymap_path(lost) +
                               " failed: No such file or directory"));
    EXPECT_EQ(lost->cc_learned_count, 1);
    EXPECT_EQ(tap(hp, MUTE), (strings{"0x54", "0xd4"}));
}

TEST_F(CcDriver, TwoCollectionsOfOneInterfaceShareTheLearnedMap)
{
    // One key slot each, under report IDs 1 and 2.
    auto collection = [](uint8_t id) {
        return std::vector<uint8_t>{
            0x05, 0x0C,        // Usage Page (Consumer)
            0x09, 0x01,        // Usage (Consumer Control)
            0xA1, 0x01,        // Collection (Application)
            0x85, id,          //   Report ID (id)
            0x15, 0x00,        //   Logical Minimum (0)
            0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
            0x19, 0x00,        //   Usage Minimum (0)
            0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
            0x75, 0x10,        //   Report Size (16)
            0x95, 0x01,        //   Report Count (1)
            0x81, 0x00,        //   Input (Data, Array): the key
            0xC0,              // End Collection
        };
    };
    std::vector<uint8_t> d = collection(1), second = collection(2);
    d.insert(d.end(), second.begin(), second.end());
    hid_parser *hp = attach(d);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 2);
    kbd_dev *one = engine(hp, 0), *two = engine(hp, 1);
    auto press = [&](uint8_t id, uint16_t usage) { send(hp, {id, static_cast<uint8_t>(usage), static_cast<uint8_t>(usage >> 8)}); };
    press(1, PLAY_PAUSE);
    EXPECT_EQ(fresh(one), strings{"0x54"});
    press(2, PLAY_PAUSE);
    EXPECT_EQ(fresh(two), strings{"0x54"}) << "known from the first collection";
    press(2, VOLUME_DOWN);
    EXPECT_EQ(fresh(two), (strings{"0xd4", "0x5a"})) << "the next spare code of the interface";
    press(1, VOLUME_DOWN);
    EXPECT_EQ(fresh(one), (strings{"0xd4", "0x5a"}));
    EXPECT_EQ(hi->cc_learned_count, 2);
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, {{PLAY_PAUSE, 0x54}, {VOLUME_DOWN, 0x5A}}));
}

TEST_F(CcDriver, LearningStaysWholeWhenTwoThreadsTranslate)
{
    // Two collections of one interface, driven from two threads at once:
    // more than the daemon does (one input thread per interface), to show
    // that the shared map and count never hand out a code twice.
    std::vector<uint8_t> d = consumer_keys, second = consumer_keys;
    d.insert(d.begin() + 6, {0x85, 0x01});            // Report ID (1) for the first
    second.insert(second.begin() + 6, {0x85, 0x02});  // Report ID (2) for the second
    d.insert(d.end(), second.begin(), second.end());
    hid_parser *hp = attach(d);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 2);
    auto learn = [hp](int n, int first) {
        hid_appcol *ha = kt::nth_appcol(hp, n);
        for (int i = 0; i < 30; i++) {
            const uint16_t k[2] = {static_cast<uint16_t>(first + i), 0};
            const uint16_t none[2] = {0, 0};
            kbd_input(ha, 0, k, 2);
            kbd_input(ha, 0, none, 2);
        }
    };
    std::thread t1(learn, 0, 0x100), t2(learn, 1, 0x110);  // 0x110 .. 0x11d learned by both
    t1.join();
    t2.join();
    EXPECT_EQ(hi->cc_learned_count, CC_FREE_KEYS);  // 46 distinct usages for 36 codes
    std::map<int, int> given;  // code -> how many usages have it
    for (int id = 0; id < CC_LEARNED_MAX; id++)
        if (hi->cc_learned_map[id])
            given[hi->cc_learned_map[id]]++;
    for (const auto &[code, n] : given)
        EXPECT_EQ(n, code == 0x76 ? 2 : 1) << "code " << code;
    EXPECT_EQ(given.size(), static_cast<size_t>(CC_FREE_KEYS - 1));
}

// --- configured key maps --------------------------------------------------------

namespace {

struct map_case {
    const char *name;
    bool section;        // a device section for the interface's ids
    int32_t interface;   // its interface number (-1 = every one)
    bool section_map;    // with a cc_keymap block: Volume Increment = 0x30
    bool default_map;    // the default section's block: Volume Increment = 0x20, Play/Pause = 0x21
    strings volume_up, play_pause;
    bool file;
};

const map_case map_cases[] = {
    {"DeviceSectionBeatsDefault", true, -1, true, true, {"0x30", "0xb0"}, {}, false},
    {"DeviceSectionForThisInterface", true, 0, true, false, {"0x30", "0xb0"}, {}, false},
    {"DefaultWhenTheSectionHasNoBlock", true, -1, false, true, {"0x20", "0xa0"}, {"0x21", "0xa1"}, false},
    {"DefaultAlone", false, -1, false, true, {"0x20", "0xa0"}, {"0x21", "0xa1"}, false},
    {"SectionOfAnotherInterfaceIsNotConsulted", true, 3, true, false, {"0x54", "0xd4"}, {"0x5a", "0xda"}, true},
    {"NoBlockAnywhereLearns", true, -1, false, false, {"0x54", "0xd4"}, {"0x5a", "0xda"}, true},
};

class CcKeyMap : public CcDriver, public ::testing::WithParamInterface<map_case> {};

}  // namespace

TEST_P(CcKeyMap, WhichMapTranslates)
{
    const map_case &c = GetParam();
    std::unique_ptr<device_config> dc;
    if (c.section) {
        dc = kt::device_section(hi, c.interface);
        if (c.section_map)
            set_map(dc.get(), {{VOLUME_UP, 0x30}});
        config_append_device(dc.get());
    }
    if (c.default_map)
        set_map(&default_config, {{VOLUME_UP, 0x20}, {PLAY_PAUSE, 0x21}});
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(tap(hp, VOLUME_UP), c.volume_up);
    EXPECT_EQ(tap(hp, PLAY_PAUSE), c.play_pause);
    EXPECT_EQ(keymap() != "(none)", c.file);
    EXPECT_EQ(hi->cc_learned_count, c.file ? 2 : 0);
    config_init();  // before dc goes
}

INSTANTIATE_TEST_SUITE_P(Sources, CcKeyMap, ::testing::ValuesIn(map_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- reports and Volume -----------------------------------------------------------

namespace {

struct volume_step {
    std::vector<uint8_t> report;  // consumer_volume: Volume, two keys
    strings records;
};

struct volume_case {
    const char *name;
    std::vector<volume_step> steps;
};

// Volume Increment = 0x30, Volume Decrement = 0x2E, Play/Pause = 0x22, Mute = 0x32.
const volume_case volume_cases[] = {
    {"PlusTwoThenTheOtherKeys", {{volume_report(2, {PLAY_PAUSE}), {"0x30", "0xb0", "0x30", "0xb0", "0x22"}}}},
    {"MinusOne", {{volume_report(-1), {"0x2e", "0xae"}}}},
    {"ZeroIsIgnored", {{volume_report(0, {PLAY_PAUSE}), {"0x22"}}, {volume_report(0), {"0xa2"}}}},
    {"HeldKeyIsReleasedAndPressedAgain",
     {{volume_report(0, {PLAY_PAUSE}), {"0x22"}}, {volume_report(1, {PLAY_PAUSE}), {"0xa2", "0x30", "0xb0", "0x22"}}}},
    {"TwoKeys", {{volume_report(0, {PLAY_PAUSE, MUTE}), {"0x22", "0x32"}}, {volume_report(0, {MUTE}), {"0xa2"}}}},
    {"VolumeStepsAreNoHeldKey", {{volume_report(1), {"0x30", "0xb0"}}, {volume_report(0), {}}}},
};

class CcVolume : public CcDriver, public ::testing::WithParamInterface<volume_case> {};

}  // namespace

TEST_P(CcVolume, Records)
{
    set_map(&default_config, {{VOLUME_UP, 0x30}, {VOLUME_DOWN, 0x2E}, {PLAY_PAUSE, 0x22}, {MUTE, 0x32}});
    hid_parser *hp = attach(consumer_volume);
    ASSERT_NE(hp, nullptr);
    int n = 0;
    for (const volume_step &s : GetParam().steps) {
        send(hp, s.report);
        EXPECT_EQ(fresh(engine(hp)), s.records) << "report " << n;
        n++;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, CcVolume, ::testing::ValuesIn(volume_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CcDriver, VolumeStepIsNeverRepeated)
{
    set_map(&default_config, {{VOLUME_UP, 0x30}});
    hid_parser *hp = attach(consumer_volume);
    ASSERT_NE(hp, nullptr);
    send(hp, volume_report(3));
    EXPECT_EQ(fresh(engine(hp)).size(), 6u);
    kt::ticks(engine(hp), 60);
    EXPECT_TRUE(fresh(engine(hp)).empty());
}

// A Volume control with 32-bit signed steps and nothing else.
const std::vector<uint8_t> consumer_volume32 = {
    0x05, 0x0C,                    // Usage Page (Consumer)
    0x09, 0x01,                    // Usage (Consumer Control)
    0xA1, 0x01,                    // Collection (Application)
    0x09, 0xE0,                    //   Usage (Volume)
    0x17, 0x01, 0x00, 0x00, 0x80,  //   Logical Minimum (-2^31 + 1)
    0x27, 0xFF, 0xFF, 0xFF, 0x7F,  //   Logical Maximum (2^31 - 1)
    0x75, 0x20,                    //   Report Size (32)
    0x95, 0x01,                    //   Report Count (1)
    0x81, 0x06,                    //   Input (Data, Variable, Relative): Volume steps
    0xC0,                          // End Collection
};

// A Volume control with 16-bit steps of at most 1000 either way.
const std::vector<uint8_t> consumer_volume16 = {
    0x05, 0x0C,              // Usage Page (Consumer)
    0x09, 0x01,              // Usage (Consumer Control)
    0xA1, 0x01,              // Collection (Application)
    0x09, 0xE0,              //   Usage (Volume)
    0x16, 0x18, 0xFC,        //   Logical Minimum (-1000)
    0x26, 0xE8, 0x03,        //   Logical Maximum (1000)
    0x75, 0x10,              //   Report Size (16)
    0x95, 0x01,              //   Report Count (1)
    0x81, 0x06,              //   Input (Data, Variable, Relative): Volume steps
    0xC0,                    // End Collection
};

namespace {

struct range_case {
    const char *name;
    const std::vector<uint8_t> *rdesc;
    std::vector<uint8_t> report;
    size_t pairs;       // press/release pairs of one key
    const char *first;  // its make code
    const char *dropped;  // the trace at verbose 1, or "" for none
};

const range_case range_cases[] = {
    {"MoreThan255WithinTheRange", &consumer_volume16, {0x84, 0x03}, 900, "0x30", ""},  // +900
    {"WholeRangeDown", &consumer_volume16, {0x18, 0xFC}, 1000, "0x2e", ""},           // -1000
    {"BeyondTheRangeMovesToItsEnd", &consumer_volume16, {0x30, 0x75}, 1000, "0x30",   // +30000
     "Volume 30000 beyond the logical range -1000..1000: 29000 steps dropped\n"},
    {"BeyondTheRangeDown", &consumer_volume16, {0xD0, 0x8A}, 1000, "0x2e",            // -30000
     "Volume -30000 beyond the logical range -1000..1000: 29000 steps dropped\n"},
    {"EightBitsBelowTheirMinimum", &consumer_volume, {0x80, 0, 0, 0, 0}, 127, "0x2e",  // -128
     "Volume -128 beyond the logical range -127..127: 1 steps dropped\n"},
    {"ThreeMovesThree", &consumer_volume32, {0x03, 0x00, 0x00, 0x00}, 3, "0x30", ""},
};

class CcVolumeRange : public CcDriver, public ::testing::WithParamInterface<range_case> {};

}  // namespace

TEST_P(CcVolumeRange, StepsBoundByTheLogicalRange)
{
    const range_case &c = GetParam();
    set_map(&default_config, {{VOLUME_UP, 0x30}, {VOLUME_DOWN, 0x2E}});
    hid_parser *hp = attach(*c.rdesc);
    ASSERT_NE(hp, nullptr);
    verbose = 1;
    ::testing::internal::CaptureStdout();
    send(hp, c.report);
    const std::string out = ::testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(out, *c.dropped ? std::string(hi->name) + "[0]-> " + c.dropped : "");
    const strings got = fresh(engine(hp));
    ASSERT_EQ(got.size(), 2 * c.pairs);
    const int make = std::stoi(c.first, nullptr, 16);
    for (size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i], c.first) << i;
        EXPECT_EQ(got[i + 1], hex2(make | 0x80)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, CcVolumeRange, ::testing::ValuesIn(range_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CcDriver, TracesAtVerboseTwo)
{
    set_map(&default_config, {{VOLUME_UP, 0x30}, {PLAY_PAUSE, 0x22}, {MUTE, 0x32}});
    hid_parser *hp = attach(consumer_volume);
    ASSERT_NE(hp, nullptr);
    const std::string P = std::string(hi->name) + "[0]-> ";
    struct {
        std::vector<uint8_t> report;
        std::string out;
    } steps[] = {
        {volume_report(2, {PLAY_PAUSE, MUTE}),
         P + "hid codes: 0xE9 (HUG_VOLUME)\n" + P + "hid codes: none (HUG_VOLUME)\n" + P +
             "hid codes: 0xE9 (HUG_VOLUME)\n" + P + "hid codes: none (HUG_VOLUME)\n" + P + "hid coeds: 0xCD 0xE2 \n"},
        {volume_report(0), P + "hid coeds: none\n"},
    };
    verbose = 2;
    for (const auto &s : steps) {
        ::testing::internal::CaptureStdout();
        send(hp, s.report);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), s.out);
    }
    verbose = 1;
    ::testing::internal::CaptureStdout();
    send(hp, volume_report(1, {MUTE}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(CcDriver, ReportWithoutConsumerSlotHoldsEverything)
{
    hid_parser *hp = attach(consumer_split);
    ASSERT_NE(hp, nullptr);
    kbd_dev *kd = engine(hp);
    send(hp, {0x01, PLAY_PAUSE, 0x00});
    EXPECT_EQ(fresh(kd), strings{"0x54"});
    send(hp, {0x02, 0x7F});  // report 2: no consumer slot, nkeys 0
    EXPECT_TRUE(fresh(kd).empty()) << "not released";
    EXPECT_EQ(kd->nkeys, 0);
    kt::ticks(kd, 40);
    EXPECT_TRUE(fresh(kd).empty()) << "not repeated";
    send(hp, {0x01, 0x00, 0x00});
    EXPECT_EQ(fresh(kd), strings{"0xd4"});
}

TEST_F(CcDriver, HeldKeyRepeatsLikeAKeyboardKey)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    kbd_dev *kd = engine(hp);
    send(hp, keys_report({MUTE}));
    EXPECT_EQ(fresh(kd), strings{"0x54"});
    std::vector<int> at;
    for (int i = 0; i < 32; i++) {
        const int clock = kt::ticks(kd, 1);
        for (const std::string &r : fresh(kd)) {
            EXPECT_EQ(r, "0x54");
            at.push_back(clock);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{525, 650, 775}));
    send(hp, keys_report({}));
    EXPECT_EQ(fresh(kd), strings{"0xd4"});
}

TEST_F(CcDriver, SlotsBeyondTheEngineAreIgnored)
{
    set_map(&default_config, {{VOLUME_UP, 0x30}, {PLAY_PAUSE, 0x22}, {MUTE, 0x32}, {VOLUME_DOWN, 0x2E}});
    hid_parser *hp = attach(consumer_wide);
    ASSERT_NE(hp, nullptr);
    kbd_dev *kd = engine(hp);
    // Slot 0 is Volume; key slots 1 to 300. Slot 255 is the last one kept.
    std::vector<uint16_t> ids(300, 0);
    ids[254] = PLAY_PAUSE;  // slot 255
    ids[255] = MUTE;        // slot 256: past the 256 the engine holds
    ids[299] = MUTE;
    send(hp, volume_report(0, ids, 300));
    EXPECT_EQ(fresh(kd), strings{"0x22"});
    EXPECT_EQ(kd->nkeys, 256);
    // With 301 consumer slots a Volume value is ignored; the keys are not.
    ids[254] = VOLUME_DOWN;
    send(hp, volume_report(5, ids, 300));
    EXPECT_EQ(fresh(kd), (strings{"0xa2", "0x2e"}));
}

// --- learning on two interfaces at once ---------------------------------------

TEST_F(CcDriver, TwoInterfacesLearnAtOnce)
{
    // Two interfaces of one device, each with its input thread and its map;
    // they share the one key map file of the device. A third thread plays a
    // repeat task on both engines meanwhile.
    hid_interface *other = new_interface(1, false);
    other->name = hi->name;
    hid_parser *a = attach(consumer_keys, hi);
    hid_parser *b = attach(consumer_keys, other);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::atomic<bool> stop{false};
    std::thread repeat([&] {
        while (!stop) {
            kbd_tick(engine(a));
            kbd_tick(engine(b));
        }
    });
    auto learn = [this](hid_parser *hp, int base) {
        for (int i = 0; i < CC_FREE_KEYS; i++) {
            send(hp, keys_report({static_cast<uint16_t>(base + i)}));
            send(hp, keys_report({}));
        }
    };
    std::thread ta(learn, a, 0x100), tb(learn, b, 0x180);
    ta.join();
    tb.join();
    stop = true;
    repeat.join();

    for (const auto &[hp, h, base] : {std::tuple{a, hi, 0x100}, std::tuple{b, other, 0x180}}) {
        EXPECT_EQ(h->cc_learned_count, CC_FREE_KEYS);
        // Every usage its code, in the order of the spare codes.
        for (int i = 0; i < CC_FREE_KEYS; i++)
            EXPECT_EQ(h->cc_learned_map[base + i], spare_codes[static_cast<size_t>(i)]) << i;
        EXPECT_FALSE(records(engine(hp)).empty());
    }
    // The file holds one whole map: the one learned last.
    std::vector<std::pair<int, int>> ea, eb;
    for (int i = 0; i < CC_FREE_KEYS; i++) {
        ea.emplace_back(0x100 + i, spare_codes[static_cast<size_t>(i)]);
        eb.emplace_back(0x180 + i, spare_codes[static_cast<size_t>(i)]);
    }
    const std::string got = keymap();
    EXPECT_TRUE(got == keymap_file(0x046d, 0xc52b, ea) || got == keymap_file(0x046d, 0xc52b, eb)) << got;
}

// --- the spare codes ------------------------------------------------------------

TEST(CcFreeKeys, EveryCodeHasAMakeAndABreakThatAreNoPrefix)
{
    // 0x60 (break code 0xE0, the extended prefix) is not in the list.
    const std::vector<int> &want = spare_codes;
    EXPECT_EQ(std::vector<int>(cc_free_keys, cc_free_keys + CC_FREE_KEYS), want);
    for (int c : want)
        for (int code : {c, c | 0x80})
            EXPECT_TRUE(code != 0xE0 && code != 0xE1) << "code 0x" << std::hex << c;
}

TEST_F(CcDriver, FourthLearnedKeyIsPressedAndReleased)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(tap(hp, PLAY_PAUSE), (strings{"0x54", "0xd4"}));
    EXPECT_EQ(tap(hp, VOLUME_UP), (strings{"0x5a", "0xda"}));
    EXPECT_EQ(tap(hp, VOLUME_DOWN), (strings{"0x5f", "0xdf"}));
    EXPECT_EQ(tap(hp, MUTE), (strings{"0x62", "0xe2"}));
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b,
                                    {{PLAY_PAUSE, 0x54}, {MUTE, 0x62}, {VOLUME_UP, 0x5A}, {VOLUME_DOWN, 0x5F}}));
}

// --- what a keyboard that takes usages is given ------------------------------
//
// A backend of the test's own in place of the uinput keyboard: it records
// the usages the keyboard is opened with and the events of each send.

namespace {

struct usage_keyboard {
    std::vector<uint32_t> usages;                                   // given at open
    const vkbd_collection *col = nullptr;
    std::vector<std::vector<std::pair<uint32_t, int32_t>>> sends;  // one list per send
};
std::mutex usage_lock;
std::map<int, usage_keyboard> usage_kbds;  // by handle; guarded by usage_lock
int next_usage_handle = 100;

int usage_open(const vkbd_collection *col, const input_identity *)
{
    std::lock_guard<std::mutex> g(usage_lock);
    usage_keyboard &k = usage_kbds[next_usage_handle];
    for (int i = 0; col && i < col->nusages; i++)
        k.usages.push_back(col->usages[i].usage);
    k.col = col;
    return next_usage_handle++;
}

int usage_send(int h, const vkbd_collection *, const vkbd_event *ev, int n)
{
    std::lock_guard<std::mutex> g(usage_lock);
    auto &list = usage_kbds[h].sends;
    list.emplace_back();
    for (int i = 0; i < n; i++)
        list.back().emplace_back(ev[i].usage, ev[i].value);
    return 0;
}

int usage_close(int)
{
    return 0;
}

using sends = std::vector<std::vector<std::pair<uint32_t, int32_t>>>;

class CcUsages : public CcDriver {
protected:
    void SetUp() override
    {
        CcDriver::SetUp();
        {
            std::lock_guard<std::mutex> g(usage_lock);
            usage_kbds.clear();
        }
        ops = vkbd_sim_ops;
        ops.open = usage_open;
        ops.write = nullptr;
        ops.send = usage_send;
        ops.close = usage_close;
        ops.axes = true;
        vkbd_set_backend(&ops);
    }
    // What the consumer keyboard of hp was sent since the last call.
    sends sent(hid_parser *hp)
    {
        std::lock_guard<std::mutex> g(usage_lock);
        sends out;
        out.swap(usage_kbds[engine(hp)->fd].sends);
        return out;
    }
    usage_keyboard &kbd(hid_parser *hp)
    {
        std::lock_guard<std::mutex> g(usage_lock);
        return usage_kbds[engine(hp)->fd];
    }
    vkbd_ops ops;
};

}  // namespace

TEST_F(CcUsages, EachUsageGoesOutAsItselfAndNothingIsLearned)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    // More distinct usages than there are spare codes.
    for (int i = 0; i < CC_FREE_KEYS + 4; i++) {
        const uint16_t id = static_cast<uint16_t>(0x100 + i);
        tap(hp, id);
        EXPECT_EQ(sent(hp), (sends{{{0xC0000u | id, 1}}, {{0xC0000u | id, 0}}})) << std::hex << id;
    }
    EXPECT_EQ(hi->cc_learned_count, 0);
    EXPECT_EQ(keymap(), "(none)");
}

TEST_F(CcUsages, KeyboardIsMadeForTheCollectionsUsages)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    const std::vector<uint32_t> &u = kbd(hp).usages;
    // The array's 0x000 .. 0x3FF, Volume (0xE0) among them, and no more:
    // Volume is an axis of its own, not Volume Increment and Decrement.
    ASSERT_EQ(u.size(), 0x400u);
    EXPECT_EQ(u.front(), 0xC0000u);
    EXPECT_EQ(u[0xE0], 0xC00E0u);
    EXPECT_EQ(u[0x3FF], 0xC03FFu);

    hid_parser *volume = attach(consumer_volume, new_interface(1));
    ASSERT_NE(volume, nullptr);
    const std::vector<uint32_t> &v = kbd(volume).usages;
    ASSERT_EQ(v.size(), 0x401u);
    EXPECT_EQ(v[0], 0xC00E0u);  // the variable Volume, then the array's
    EXPECT_EQ(v[1], 0xC0000u);
    EXPECT_EQ(v[0x400], 0xC03FFu);
}

namespace {

// A Volume control of 0 .. 100 with a Null State, then a key array.
// Report: byte 0 Volume, bytes 1-2 the key.
const std::vector<uint8_t> consumer_volume_null = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0xE0,        //   Usage (Volume)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x64,        //   Logical Maximum (100)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x42,        //   Input (Data, Variable, Absolute, Null State)
    0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
    0x75, 0x10,        //   Report Size (16)
    0x81, 0x00,        //   Input (Data, Array): a key
    0xC0,              // End Collection
};

struct axis_case {
    const char *name;
    const std::vector<uint8_t> *rdesc;
    std::vector<std::vector<uint8_t>> reports;
    sends want;
};

constexpr uint32_t VOLUME = 0xC00E0;

const axis_case axis_cases[] = {
    // The kernel's ABS_VOLUME: the field's value, clamped to its range,
    // with the report's key changes in the same send.
    {"VariableValueWithTheKeys",
     &consumer_volume,
     {volume_report(2, {PLAY_PAUSE}), volume_report(0), volume_report(-1)},
     {{{0xC00CD, 1}, {VOLUME, 2}}, {{0xC00CD, 0}, {VOLUME, 0}}, {{VOLUME, -1}}}},
    {"VariableOutOfRangeWithNullStateIsDropped",
     &consumer_volume_null,
     {{50, 0, 0}, {200, 0xCD, 0}, {100, 0, 0}},
     {{{VOLUME, 50}}, {{0xC00CD, 1}}, {{0xC00CD, 0}, {VOLUME, 100}}}},
    // An array: 1 while it holds Volume, 0 once it does not, then nothing.
    {"ArrayHoldsVolume",
     &consumer_keys,
     {keys_report({0xE0}), keys_report({0xE0, PLAY_PAUSE}), keys_report({PLAY_PAUSE}), keys_report({})},
     {{{VOLUME, 1}}, {{0xC00CD, 1}, {VOLUME, 1}}, {{VOLUME, 0}}, {{0xC00CD, 0}}}},
};

void PrintTo(const axis_case &c, std::ostream *os)
{
    *os << c.name;
}

class CcVolumeAxis : public CcUsages, public ::testing::WithParamInterface<axis_case> {};

}  // namespace

TEST_P(CcVolumeAxis, Sends)
{
    const axis_case &c = GetParam();
    hid_parser *hp = attach(*c.rdesc);
    ASSERT_NE(hp, nullptr);
    for (const std::vector<uint8_t> &r : c.reports)
        send(hp, r);
    EXPECT_EQ(sent(hp), c.want);
    kt::ticks(engine(hp), 40);  // no Volume step, nothing held: nothing repeats
    EXPECT_TRUE(sent(hp).empty());
}

INSTANTIATE_TEST_SUITE_P(Volume, CcVolumeAxis, ::testing::ValuesIn(axis_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CcUsages, VolumeIsAnAxisOnlyOnAKeyboardWithAxes)
{
    // Without axes (the keyboards that type set-1 codes) the same report is
    // two Volume Increment steps.
    ops.axes = false;
    hid_parser *hp = attach(consumer_volume);
    ASSERT_NE(hp, nullptr);
    send(hp, volume_report(2));
    EXPECT_EQ(sent(hp), (sends{{{0xC00E9, 1}}, {{0xC00E9, 0}}, {{0xC00E9, 1}}, {{0xC00E9, 0}}}));
}

TEST_F(CcUsages, HeldKeyRepeatsWithValueTwo)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    send(hp, keys_report({VOLUME_DOWN}));
    kt::ticks(engine(hp), 21);  // clock 525: the first repeat
    send(hp, keys_report({}));
    EXPECT_EQ(sent(hp), (sends{{{0xC00EA, 1}}, {{0xC00EA, 2}}, {{0xC00EA, 0}}}));
}

TEST_F(CcUsages, ConfiguredMapDecidesWhichUsagesHaveAKey)
{
    // As in the sample configuration of old: 0x30 (the letter b on a PC
    // keyboard) for Volume Increment. The usage keeps its own key; Mute,
    // which the map leaves out, has none.
    set_map(&default_config, {{VOLUME_UP, 0x30}});
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    const vkbd_collection *col = kbd(hp).col;
    ASSERT_NE(col, nullptr);
    ASSERT_NE(col->remap, nullptr);
    EXPECT_EQ(col->remap(col->ctx, 0xC00E9), 0xC00E9u);
    EXPECT_EQ(col->remap(col->ctx, 0xC00E2), 0u);
    EXPECT_EQ(col->remap(col->ctx, 0x10082), 0x10082u) << "a system key is no key of the map";
    // Without a map every usage is its own.
    default_config.cc_keymap_set = 0;
    EXPECT_EQ(col->remap(col->ctx, 0xC00E2), 0xC00E2u);
}

// The set-1 records of codes that are their own break, and of a code
// handed out twice.
TEST_F(CcDriver, CodesThatAreTheirOwnBreakAreSentOncePerPress)
{
    // 0xF1 and 0xF2 (learned 33rd and 32nd) are the same byte pressed and
    // released: a key sends them once, on its press.
    set_map(&default_config, {{PLAY_PAUSE, 0xF1}, {VOLUME_UP, 0x30}});
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(tap(hp, PLAY_PAUSE), (strings{"0xf1"}));
    EXPECT_EQ(tap(hp, VOLUME_UP), (strings{"0x30", "0xb0"}));
}

TEST_F(CcDriver, ACodeGivenTwiceGoesForEachUsage)
{
    // 0x76 is handed out 25th and 36th.
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    for (int i = 0; i < CC_FREE_KEYS; i++)
        tap(hp, static_cast<uint16_t>(0x100 + i));
    send(hp, keys_report({0x118}));         // 25th: 0x76
    send(hp, keys_report({0x118, 0x123}));  // 36th: 0x76 as well
    send(hp, keys_report({0x123}));
    EXPECT_EQ(fresh(engine(hp)), (strings{"0x76", "0x76", "0xf6"}));
}

// --- relative consumer usages ----------------------------------------------------

TEST_F(CcDriver, RelativeKeyIsAPressAndAReleasePerReport)
{
    set_map(&default_config, {{VOLUME_UP, 0x30}, {VOLUME_DOWN, 0x2E}, {MUTE, 0x20}});
    hid_parser *hp = attach(kt::consumer_relative_wheel);
    ASSERT_NE(hp, nullptr);
    for (int i = 0; i < 3; i++)
        send(hp, {0x0C, 0x01});
    kt::ticks(engine(hp), 40);  // nothing held: nothing repeats
    send(hp, {0x0C, 0x02});
    send(hp, {0x0C, 0x00});  // no step: nothing
    send(hp, {0x0C, 0x05});  // up and mute at once
    EXPECT_EQ(fresh(engine(hp)), (strings{"0x30", "0xb0", "0x30", "0xb0", "0x30", "0xb0", "0x2e", "0xae", "0x30",
                                          "0x20", "0xb0", "0xa0"}));
}

TEST_F(CcUsages, RelativeKeyIsAPressAndAReleasePerReport)
{
    hid_parser *hp = attach(kt::consumer_relative_wheel);
    ASSERT_NE(hp, nullptr);
    send(hp, {0x0C, 0x01});
    send(hp, {0x0C, 0x01});
    EXPECT_EQ(sent(hp), (sends{{{0xC00E9, 1}}, {{0xC00E9, 0}}, {{0xC00E9, 1}}, {{0xC00E9, 0}}}));
}

// --- System Control ------------------------------------------------------------

namespace {

// Power, Sleep and Wake Up as three bits, as most System Control
// collections send them. Report: bit 0 Power, bit 1 Sleep, bit 2 Wake Up.
const std::vector<uint8_t> system_control = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x80,  // Usage (System Control)
    0xA1, 0x01,  // Collection (Application)
    0x09, 0x81,  //   Usage (System Power Down)
    0x09, 0x82,  //   Usage (System Sleep)
    0x09, 0x83,  //   Usage (System Wake Up)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x03,  //   Report Count (3)
    0x81, 0x02,  //   Input (Data, Variable, Absolute): the three keys
    0x95, 0x05,  //   Report Count (5)
    0x81, 0x01,  //   Input (Constant): padding
    0xC0,        // End Collection
};

// Eight bits over Power Down to Wake Up, as some keyboards declare their
// System Control: the five bits past the three usages are Wake Up too.
const std::vector<uint8_t> system_eight_bits = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x80,  // Usage (System Control)
    0xA1, 0x01,  // Collection (Application)
    0x19, 0x81,  //   Usage Minimum (System Power Down)
    0x29, 0x83,  //   Usage Maximum (System Wake Up)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0xC0,        // End Collection
};

// A System Control collection without Power, Sleep or Wake Up, with two
// menu keys.
const std::vector<uint8_t> system_menu_only = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x80,  // Usage (System Control)
    0xA1, 0x01,  // Collection (Application)
    0x09, 0x84,  //   Usage (System Context Menu)
    0x09, 0x85,  //   Usage (System Main Menu)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x02,  //   Report Count (2)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x95, 0x06,  //   Report Count (6)
    0x81, 0x01,  //   Input (Constant): padding
    0xC0,        // End Collection
};

// A System Control collection whose usages have no key: the D-pad, System
// Dock and System Hibernate. Report: bits 0-3 the D-pad, 4 Dock, 5 Hibernate.
const std::vector<uint8_t> system_without_keys = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x80,  // Usage (System Control)
    0xA1, 0x01,  // Collection (Application)
    0x19, 0x90,  //   Usage Minimum (D-pad Up)
    0x29, 0x93,  //   Usage Maximum (D-pad Left)
    0x09, 0xA0,  //   Usage (System Dock)
    0x09, 0xA8,  //   Usage (System Hibernate)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x06,  //   Report Count (6)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x95, 0x02,  //   Report Count (2)
    0x81, 0x01,  //   Input (Constant): padding
    0xC0,        // End Collection
};

// A Consumer Control collection with a key array and a Sleep button on the
// Generic Desktop page. Report: bytes 0-1 the key, byte 2 bit 0 Sleep.
const std::vector<uint8_t> consumer_with_sleep = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x03,  //   Logical Maximum (0x3FF)
    0x19, 0x00,        //   Usage Minimum (0)
    0x2A, 0xFF, 0x03,  //   Usage Maximum (0x3FF)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x00,        //   Input (Data, Array): the key
    0x05, 0x01,        //   Usage Page (Generic Desktop)
    0x09, 0x82,        //   Usage (System Sleep)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): Sleep
    0x75, 0x07,        //   Report Size (7)
    0x81, 0x01,        //   Input (Constant): padding
    0xC0,              // End Collection
};

struct system_case {
    const char *name;
    const std::vector<uint8_t> *rdesc;
    uint8_t report;  // then 0x00: nothing pressed
    strings press, release;
};

const system_case system_cases[] = {
    // Three bits: Power, Sleep, Wake Up.
    {"Power", &system_control, 0x01, {"0xe0 0x5e"}, {"0xe0 0xde"}},
    {"Sleep", &system_control, 0x02, {"0xe0 0x5f"}, {"0xe0 0xdf"}},
    {"WakeUp", &system_control, 0x04, {"0xe0 0x63"}, {"0xe0 0xe3"}},
    {"SleepAndWakeUp", &system_control, 0x06, {"0xe0 0x5f", "0xe0 0x63"}, {"0xe0 0xdf", "0xe0 0xe3"}},
    // Eight bits over three usages: the bits past them are Wake Up.
    {"EightBitsSleep", &system_eight_bits, 0x02, {"0xe0 0x5f"}, {"0xe0 0xdf"}},
    {"EightBitsFourthIsWakeUp", &system_eight_bits, 0x08, {"0xe0 0x63"}, {"0xe0 0xe3"}},
    {"EightBitsLastIsWakeUp", &system_eight_bits, 0x80, {"0xe0 0x63"}, {"0xe0 0xe3"}},
    {"EightBitsWakeUpTwiceIsOneKey", &system_eight_bits, 0x24, {"0xe0 0x63"}, {"0xe0 0xe3"}},
    // An array of every Generic Desktop usage: the usage id.
    {"ArrayPower", &kt::system_control_array, 0x81, {"0xe0 0x5e"}, {"0xe0 0xde"}},
    {"ArraySleep", &kt::system_control_array, 0x82, {"0xe0 0x5f"}, {"0xe0 0xdf"}},
    {"ArrayWakeUp", &kt::system_control_array, 0x83, {"0xe0 0x63"}, {"0xe0 0xe3"}},
    {"ContextMenu", &kt::system_control_array, 0x84, {"0xe0 0x54"}, {"0xe0 0xd4"}},
    {"MainMenu", &kt::system_control_array, 0x85, {"0xe0 0x55"}, {"0xe0 0xd5"}},
    {"AppMenu", &kt::system_control_array, 0x86, {"0xe0 0x56"}, {"0xe0 0xd6"}},
    {"MenuHelp", &kt::system_control_array, 0x87, {"0xe0 0x57"}, {"0xe0 0xd7"}},
    {"MenuExit", &kt::system_control_array, 0x88, {"0xe0 0x58"}, {"0xe0 0xd8"}},
    {"MenuSelect", &kt::system_control_array, 0x89, {"0xe0 0x59"}, {"0xe0 0xd9"}},
    {"MenuRightIsTheRightArrow", &kt::system_control_array, 0x8A, {"0xe0 0x4d"}, {"0xe0 0xcd"}},
    {"MenuLeftIsTheLeftArrow", &kt::system_control_array, 0x8B, {"0xe0 0x4b"}, {"0xe0 0xcb"}},
    {"MenuUpIsTheUpArrow", &kt::system_control_array, 0x8C, {"0xe0 0x48"}, {"0xe0 0xc8"}},
    {"MenuDownIsTheDownArrow", &kt::system_control_array, 0x8D, {"0xe0 0x50"}, {"0xe0 0xd0"}},
    {"ColdRestart", &kt::system_control_array, 0x8E, {"0xe0 0x5a"}, {"0xe0 0xda"}},
    {"WarmRestart", &kt::system_control_array, 0x8F, {"0xe0 0x62"}, {"0xe0 0xe2"}},
    {"MicrophoneMute", &kt::system_control_array, 0xA9, {"0xe0 0x64"}, {"0xe0 0xe4"}},
    {"DisplayToggleIntExt", &kt::system_control_array, 0xB5, {"0xe0 0x4c"}, {"0xe0 0xcc"}},
    // No key: System Control itself, usages on either side of the keys,
    // the D-pad, and the usages next to Microphone Mute and Display Toggle.
    {"SystemControlItself", &kt::system_control_array, 0x80, {}, {}},
    {"Pointer", &kt::system_control_array, 0x01, {}, {}},
    {"DpadUp", &kt::system_control_array, 0x90, {}, {}},
    {"DpadLeft", &kt::system_control_array, 0x93, {}, {}},
    {"Hibernate", &kt::system_control_array, 0xA8, {}, {}},
    {"AfterMicrophoneMute", &kt::system_control_array, 0xAA, {}, {}},
    {"DisplayDual", &kt::system_control_array, 0xB4, {}, {}},
    {"AfterDisplayToggle", &kt::system_control_array, 0xB6, {}, {}},
    {"LastUsage", &kt::system_control_array, 0xFF, {}, {}},
};

void PrintTo(const system_case &c, std::ostream *os)
{
    *os << c.name;
}

class CcSystem : public CcDriver, public ::testing::WithParamInterface<system_case> {};

}  // namespace

TEST_P(CcSystem, KeysTypeThePcKeyboardsCodes)
{
    const system_case &c = GetParam();
    hid_parser *hp = attach(*c.rdesc);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    EXPECT_EQ(kt::nth_appcol(hp, 0)->ha_driver, hid_drivers[3]);
    send(hp, {c.report});
    EXPECT_EQ(fresh(engine(hp)), c.press);
    send(hp, {0x00});
    EXPECT_EQ(fresh(engine(hp)), c.release);
    EXPECT_EQ(keymap(), "(none)") << "nothing learned for them";
    EXPECT_EQ(hi->cc_learned_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, CcSystem, ::testing::ValuesIn(system_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CcDriver, SystemControlMatch)
{
    struct {
        const std::vector<uint8_t> *rdesc;
        int32_t option;
        int want;
    } cases[] = {
        {&system_control, 1, 10},
        {&system_control, 0, 0},
        {&system_menu_only, 1, 10},
        {&system_without_keys, 1, 0},
        {&kt::system_control_array, 1, 10},
        {&consumer_with_sleep, 1, 10},
    };
    for (const auto &c : cases) {
        option_config.cc_attach = c.option;
        hid_parser *hp = parse_only(*c.rdesc);
        ASSERT_NE(hp, nullptr);
        EXPECT_EQ(cc_match(kt::nth_appcol(hp, 0)), c.want) << &c - cases;
    }
}

TEST_F(CcDriver, SystemKeyInsideAConsumerControlCollection)
{
    hid_parser *hp = attach(consumer_with_sleep);
    ASSERT_NE(hp, nullptr);
    kbd_dev *kd = engine(hp);
    send(hp, {0x00, 0x00, 0x01});
    EXPECT_EQ(fresh(kd), strings{"0xe0 0x5f"});
    send(hp, {PLAY_PAUSE, 0x00, 0x01});
    EXPECT_EQ(fresh(kd), strings{"0x54"});
    send(hp, {PLAY_PAUSE, 0x00, 0x00});
    EXPECT_EQ(fresh(kd), strings{"0xe0 0xdf"});
    send(hp, {0x00, 0x00, 0x00});
    EXPECT_EQ(fresh(kd), strings{"0xd4"});
    EXPECT_EQ(hi->cc_learned_count, 1) << "only the consumer key learned a code";
}

TEST_F(CcUsages, SystemKeysGoOutOnTheGenericDesktopPage)
{
    hid_parser *hp = attach(system_control);
    ASSERT_NE(hp, nullptr);
    send(hp, {0x01});
    send(hp, {0x00});
    EXPECT_EQ(sent(hp), (sends{{{0x10081, 1}}, {{0x10081, 0}}}));
    EXPECT_EQ(hi->cc_learned_count, 0);
}

// --- consumer keys of a keyboard collection ---------------------------------

namespace {

// A keyboard whose media keys share its collection: 8 modifier bits, one
// consumer key as an 8-bit array (where boot keyboards have their reserved
// byte), 6 keys, and a Power button. Report: byte 0 modifiers, byte 1
// consumer key, bytes 2-7 keys, byte 8 bit 0 Power.
const std::vector<uint8_t> keyboard_with_media = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x06,        // Usage (Keyboard)
    0xA1, 0x01,        // Collection (Application)
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0xE0,        //   Usage Minimum (Left Control)
    0x29, 0xE7,        //   Usage Maximum (Right GUI)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): modifiers
    0x05, 0x0C,        //   Usage Page (Consumer)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xFF,        //   Usage Maximum (0xFF)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x00,        //   Input (Data, Array): the consumer key
    0x05, 0x07,        //   Usage Page (Keyboard)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xE7,        //   Usage Maximum (0xE7)
    0x25, 0xE7,        //   Logical Maximum (0xE7)
    0x95, 0x06,        //   Report Count (6)
    0x81, 0x00,        //   Input (Data, Array): keys
    0x05, 0x01,        //   Usage Page (Generic Desktop)
    0x09, 0x81,        //   Usage (System Power Down)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute): Power
    0x95, 0x07,        //   Report Count (7)
    0x81, 0x01,        //   Input (Constant): padding
    0xC0,              // End Collection
};

std::vector<uint8_t> media_report(uint8_t consumer, uint8_t key, bool power = false)
{
    return {0x00, consumer, key, 0, 0, 0, 0, 0, static_cast<uint8_t>(power ? 1 : 0)};
}

}  // namespace

TEST_F(CcDriver, KeyboardCollectionsMediaKeysTypeOnAConsumerKeyboard)
{
    option_config.kbd_attach = 1;
    hid_parser *hp = attach(keyboard_with_media);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    EXPECT_EQ(kt::nth_appcol(hp, 0)->ha_driver, hid_drivers[0]) << "the keyboard driver's collection";
    kbd_dev *kbd = engine(hp);
    // The consumer keyboard is the one opened after the keyboard's.
    const int consumer_kbd = vkbd_sim_number(kbd->fd) + 1;
    size_t seen_consumer = 0;
    auto consumer_records = [&] {
        strings all = kt::vkbd_records(capture, consumer_kbd);
        strings out(all.begin() + static_cast<long>(std::min(seen_consumer, all.size())), all.end());
        seen_consumer = all.size();
        return out;
    };
    send(hp, media_report(MUTE, 0x04));  // Mute and A
    EXPECT_EQ(fresh(kbd), strings{"0x1e"});
    EXPECT_EQ(consumer_records(), strings{"0x54"});
    send(hp, media_report(MUTE, 0x00, true));
    EXPECT_EQ(fresh(kbd), strings{"0x9e"});
    EXPECT_EQ(consumer_records(), strings{"0xe0 0x5e"});
    send(hp, media_report(0, 0));
    EXPECT_TRUE(fresh(kbd).empty());
    EXPECT_EQ(consumer_records(), (strings{"0xd4", "0xe0 0xde"}));
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, {{MUTE, 0x54}})) << "the interface's learned map";
}

TEST_F(CcDriver, KeyboardCollectionsMediaKeysNeedTheConsumerDriver)
{
    option_config.kbd_attach = 1;
    option_config.cc_attach = 0;
    hid_parser *hp = attach(keyboard_with_media);
    ASSERT_NE(hp, nullptr);
    kbd_dev *kbd = engine(hp);
    send(hp, media_report(MUTE, 0x04, true));
    send(hp, media_report(0, 0));
    EXPECT_EQ(fresh(kbd), (strings{"0x1e", "0x9e"}));
    EXPECT_TRUE(kt::vkbd_records(capture, vkbd_sim_number(kbd->fd) + 1).empty()) << "no consumer keyboard";
    EXPECT_EQ(hi->cc_learned_count, 0);
}

namespace {

int opens_left;

int open_while_allowed(const vkbd_collection *col, const input_identity *id)
{
    if (opens_left-- <= 0) {
        errno = ENOENT;
        return -1;
    }
    return vkbd_sim_ops.open(col, id);
}

}  // namespace

// A backend the fixture outlives: the keyboards' tasks use it until the
// fixture has detached them.
const vkbd_ops failing_second_open = [] {
    vkbd_ops ops = vkbd_sim_ops;
    ops.open = open_while_allowed;
    return ops;
}();

TEST_F(CcDriver, KeyboardTypesWhenItsConsumerKeyboardCannotBeOpened)
{
    option_config.kbd_attach = 1;
    opens_left = 1;  // the keyboard's, not the consumer keyboard's
    vkbd_set_backend(&failing_second_open);
    kt::start_log();
    hid_parser *hp = attach(keyboard_with_media);
    const std::string err = kt::end_log();
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 1);
    EXPECT_NE(err.find(std::string(hi->name) + "[0] could not open /dev/vkbdctl: No such file or directory"),
              std::string::npos)
        << err;
    kbd_dev *kbd = engine(hp);
    send(hp, media_report(MUTE, 0x04, true));
    send(hp, media_report(0, 0));
    EXPECT_EQ(fresh(kbd), (strings{"0x1e", "0x9e"}));
    EXPECT_EQ(hi->cc_learned_count, 0);
}

// --- real devices ----------------------------------------------------------------

namespace {

std::vector<uint8_t> reference_rdesc(const char *file)
{
    const std::string path = kt::shared_dir() + "/reference/devices/rdesc/" + file;
    return kt::path_exists(path) ? kt::parse_hex(kt::read_file(path)) : std::vector<uint8_t>{};
}

#define REFERENCE_RDESC(var, file)                                                  \
    const std::vector<uint8_t> var = reference_rdesc(file);                         \
    if (var.empty())                                                                \
        GTEST_SKIP() << "no " << kt::shared_dir() << "/reference/devices/rdesc/" file

}  // namespace

// TinyUSB's System Control template: report 3, a 2-bit array of Power (1),
// Sleep (2) and Wake Up (3), then 6 bits of padding.
TEST_F(CcDriver, TinyUsbSystemControl)
{
    REFERENCE_RDESC(d, "tinyusb-system-control.hex");
    hid_parser *hp = attach(d);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    kbd_dev *kd = engine(hp);
    const struct {
        uint8_t value;
        strings records;
    } steps[] = {
        {1, {"0xe0 0x5e"}}, {0, {"0xe0 0xde"}}, {2, {"0xe0 0x5f"}}, {3, {"0xe0 0xdf", "0xe0 0x63"}}, {0, {"0xe0 0xe3"}},
    };
    for (const auto &s : steps) {
        send(hp, {0x03, s.value});
        EXPECT_EQ(fresh(kd), s.records) << "value " << int(s.value);
    }
}

// NicoHood's keyboard: report 2 with modifiers, one consumer key in an
// 8-bit array over usages 0 to 0xFF, and 6 keys.
TEST_F(CcDriver, NicoHoodKeyboardWithAConsumerKey)
{
    REFERENCE_RDESC(d, "arduino-nicohood-keyboard-rid2.hex");
    option_config.kbd_attach = 1;
    set_map(&default_config, {{VOLUME_UP, 0x5A}});
    hid_parser *hp = attach(d);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    kbd_dev *kbd = engine(hp);
    const int consumer_kbd = vkbd_sim_number(kbd->fd) + 1;
    send(hp, {0x02, 0x02, VOLUME_UP, 0x05, 0, 0, 0, 0, 0});  // Left Shift, Volume Increment, B
    send(hp, {0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(fresh(kbd), (strings{"0x2a", "0x30", "0xaa", "0xb0"}));
    EXPECT_EQ(kt::vkbd_records(capture, consumer_kbd), (strings{"0x5a", "0xda"}));
}

// TinyUSB's consumer control template: one 16-bit key over usages 0 to
// 0x3FF, no report ID.
TEST_F(CcUsages, TinyUsbConsumerControlUsages)
{
    REFERENCE_RDESC(d, "tinyusb-consumer.hex");
    hid_parser *hp = attach(d);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 1);
    sends want;
    for (uint16_t id : {VOLUME_UP, VOLUME_DOWN, MUTE, PLAY_PAUSE, uint16_t{0x18A}, uint16_t{0x223}}) {
        send(hp, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
        send(hp, {0x00, 0x00});
        want.push_back({{0xC0000u | id, 1}});
        want.push_back({{0xC0000u | id, 0}});
    }
    EXPECT_EQ(sent(hp), want);
}

// --- the daemon -----------------------------------------------------------------

// The whole daemon on a simulated keyboard whose collection carries a
// consumer key, with a System Control collection beside it (report IDs 1
// and 2), started with -k -o: the keyboard types on the first virtual
// keyboard, its Mute key on a consumer keyboard of its own, Power on the
// System Control collection's.
TEST(CcDaemon, KeyboardMediaKeyAndPowerButton)
{
    kt::Daemon d;
    const std::string capture = d.dir().file("kbd.log");
    d.set_env("KELMO_SIM_VKBD", capture);
    d.set_scenario(d.dir().write("test.scn",
                                 "device bus 0 address 2 vendor 0x1209 product 0x0001\n"
                                 "interface class 3\n"
                                 // Keyboard, report 1: modifiers, one consumer key (8-bit array), 6 keys
                                 "rdesc 05 01 09 06 a1 01 85 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02\n"
                                 "rdesc 05 0c 19 00 29 ff 26 ff 00 75 08 95 01 81 00\n"
                                 "rdesc 05 07 19 00 29 e7 25 e7 95 06 81 00 c0\n"
                                 // System Control, report 2: Power, Sleep, Wake Up bits
                                 "rdesc 05 01 09 80 a1 01 85 02 09 81 09 82 09 83 15 00 25 01 75 01 95 03 81 02\n"
                                 "rdesc 95 05 81 01 c0\n"
                                 "endpoint 0x81 size 9\n"
                                 "report 01 00 e2 04 00 00 00 00 00\n"  // Mute and A
                                 "report 01 00 00 00 00 00 00 00 00\n"
                                 "report 02 01\n"  // Power
                                 "report 02 00\n"
                                 "gone\n"));
    kt::RunResult r = d.run({"-d", "-v", "-k", "-o", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ugen0.2[0]-> remembered new hid key map: 0xe2 => 0x54\n"), std::string::npos) << r.out;
    EXPECT_EQ(kt::vkbd_records(capture, 0), (strings{"0x1e", "0x9e"}));
    EXPECT_EQ(kt::vkbd_records(capture, 1), (strings{"0x54", "0xd4"}));
    EXPECT_EQ(kt::vkbd_records(capture, 2), (strings{"0xe0 0x5e", "0xe0 0xde"}));
}
