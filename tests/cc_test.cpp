// Consumer-control driver: match and attach, the learned key map and its
// file, configured key maps, Volume steps, slot limits, and learning on two
// interfaces at once.
//
// Records are read back from the simulated keyboards' capture file ("0x54"
// for {0x54}); the key map file lives in the run directory under a run
// prefix of this test program (KELMO_RUNDIR, set before the daemon reads it).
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
    }
    void TearDown() override
    {
        // The repeat tasks stay parked and keep their kbd_dev.
        for (kbd_dev *kd : devs)
            vkbd_close(kd->fd);
        kt::free_failed_attaches(parsers);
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
    EXPECT_EQ(kd->kbd_tr, cc_tr);
    EXPECT_EQ(kd->context, hi);
    EXPECT_NE(kd->task, pthread_t());
    EXPECT_EQ(kd->status_task, pthread_t()) << "consumer control gets no LED task";
    EXPECT_NE(vkbd_sim_number(kd->fd), vkbd_sim_number(kbd->fd)) << "a second virtual keyboard";
    EXPECT_EQ(kbd->kbd_tr, kbd_default_tr);
    vkbd_close(kbd->fd);  // ends the keyboard's LED task
    pthread_join(kbd->status_task, nullptr);
    kbd->fd = -1;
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

TEST_F(CcDriver, ThirtyEightUsagesExhaustTheSpareCodes)
{
    hid_parser *hp = attach(consumer_keys);
    ASSERT_NE(hp, nullptr);
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < CC_FREE_KEYS; i++) {
        const uint16_t id = static_cast<uint16_t>(0x100 + i);
        const int code = cc_free_keys[i];
        EXPECT_EQ(tap(hp, id), (strings{hex2(code), hex2(code | 0x80)})) << "usage " << id;
        entries.emplace_back(id, code);
    }
    EXPECT_EQ(cc_free_keys[25], 0x76);
    EXPECT_EQ(cc_free_keys[36], 0x76);
    EXPECT_EQ(keymap(), keymap_file(0x046d, 0xc52b, entries));
    // Codes above 127 are written as they are, though the configuration
    // parser would not take them back.
    EXPECT_THAT(keymap(), HasSubstr(std::string("\t\t") + cc_usage_names[0x120] + "=\"0xF2\"\n"));
    EXPECT_THAT(keymap(), HasSubstr(std::string("\t\t") + cc_usage_names[0x121] + "=\"0xF1\"\n"));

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
    EXPECT_EQ(hi->cc_learned_count, CC_FREE_KEYS);  // 46 distinct usages for 37 codes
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

TEST_F(CcDriver, HugeVolumeValueMovesAtMost255Steps)
{
    set_map(&default_config, {{VOLUME_UP, 0x30}, {VOLUME_DOWN, 0x2E}});
    hid_parser *hp = attach(consumer_volume32);
    ASSERT_NE(hp, nullptr);
    send(hp, {0x00, 0x00, 0x00, 0x40});  // +2^30
    EXPECT_EQ(fresh(engine(hp)).size(), 2u * 255);
    send(hp, {0x00, 0x01, 0x00, 0x80});  // -2^31 + 256
    strings down = fresh(engine(hp));
    ASSERT_EQ(down.size(), 2u * 255);
    EXPECT_EQ(down.front(), "0x2e");
    send(hp, {0x03, 0x00, 0x00, 0x00});  // +3 still moves 3
    EXPECT_EQ(fresh(engine(hp)).size(), 6u);
}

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
            EXPECT_EQ(h->cc_learned_map[base + i], cc_free_keys[i]) << i;
        EXPECT_FALSE(records(engine(hp)).empty());
    }
    // The file holds one whole map: the one learned last.
    std::vector<std::pair<int, int>> ea, eb;
    for (int i = 0; i < CC_FREE_KEYS; i++) {
        ea.emplace_back(0x100 + i, cc_free_keys[i]);
        eb.emplace_back(0x180 + i, cc_free_keys[i]);
    }
    const std::string got = keymap();
    EXPECT_TRUE(got == keymap_file(0x046d, 0xc52b, ea) || got == keymap_file(0x046d, 0xc52b, eb)) << got;
}
