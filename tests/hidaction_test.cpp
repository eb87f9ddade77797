// HID actions through the real descriptor parser and input path: binding
// to the named usages of each collection, firing with debounce, command
// building, and commands run through the shell for real.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "driver_testutil.h"
#include "hid_testutil.h"
#include "daemon/config_parser.h"
#include "drivers/hid_interface.h"
#include "daemon/hidaction.h"
#include "hid/hidcore.h"
#include "daemon_runner.h"
#include "paths.h"
#include "hid/trace.h"

namespace {

// A three-button mouse without report IDs: report = buttons, X, Y, wheel.
const std::vector<uint8_t> &mouse_rdesc = kt::boot_mouse;

// Consumer control with report ID 3: two 16-bit array slots over the whole
// consumer usage range.
const std::vector<uint8_t> consumer_rdesc = kt::consumer_control(2);

// Button 1 as Input, Output and Feature of report 2, behind a constant
// byte: only the Input field may bind.
// Eight button slots over Button 1 to 3: slots 4 to 8 repeat Button 3.
const std::vector<uint8_t> repeated_rdesc = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,  // Generic Desktop, Mouse, Collection (Application)
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03,  //   Button, Usage Minimum (1), Usage Maximum (3)
    0x15, 0x00, 0x25, 0x01, 0x95, 0x08,  //   Logical Minimum (0), Logical Maximum (1), Report Count (8)
    0x75, 0x01, 0x81, 0x02, 0xC0,        //   Report Size (1), Input (Data, Variable); End Collection
};

const std::vector<uint8_t> kinds_rdesc = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x05,  // Usage (Game Pad)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x02,  //   Report ID (2)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x01,  //   Report Count (1)
    0x81, 0x01,  //   Input (Constant): one byte at bit 0
    0x05, 0x09,  //   Usage Page (Button)
    0x09, 0x01,  //   Usage (Button 1)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x81, 0x02,  //   Input (Data, Variable, Absolute): Button 1 at bit 8
    0x09, 0x01,  //   Usage (Button 1)
    0x91, 0x02,  //   Output (Data, Variable, Absolute)
    0x09, 0x01,  //   Usage (Button 1)
    0xB1, 0x02,  //   Feature (Data, Variable, Absolute)
    0xC0,        // End Collection
};

class HidAction : public testing::Test {
protected:
    void SetUp() override
    {
        config_reset_for_tests();
        verbose = 0;
        hi_ = kt::make_interface("ugen0.2", 1, 0x1234, 0xabcd);
        hidaction_install();
        use_driver(decoding_driver);
    }

    void TearDown() override
    {
        if (hp_) {
            hidaction_free_matches(hp_);
            hid_parser_free(hp_);
        }
        hid_set_appcol_hook(nullptr);
        hid_set_action_hook(nullptr);
        hid_set_drivers(nullptr, 0);
        config_reset_for_tests();
        verbose = 0;
    }

    void configure(const std::string &text)
    {
        config_result r = config_parse_buffer(text.data(), text.size(), nullptr);
        ASSERT_EQ(r.kind, CONFIG_OK) << r.message;
    }

    // Parses the descriptor (binding the actions) and attaches the drivers.
    hid_appcol *load(const std::vector<uint8_t> &rdesc)
    {
        hp_ = hid_parser_init(rdesc.data(), static_cast<int>(rdesc.size()), hi_.get());
        EXPECT_NE(hp_, nullptr);
        if (!hp_)
            return nullptr;
        hid_parser_attach_drivers(hp_);
        return hp_->hp_appcols;
    }

    void send(const std::vector<uint8_t> &report)
    {
        hid_parser_recv_data(hp_, report.data(), static_cast<int>(report.size()));
    }

    // Sends the reports and returns what the commands printed.
    std::string send_all(const std::vector<std::vector<uint8_t>> &reports)
    {
        testing::internal::CaptureStdout();
        for (const auto &r : reports)
            send(r);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    static std::vector<hidaction_match *> bindings(hid_appcol *ha)
    {
        std::vector<hidaction_match *> v;
        for (hidaction_match *m = ha->ha_actions; m; m = m->next)
            v.push_back(m);
        return v;
    }

    // The only driver of the table, bidding for every collection.
    void use_driver(kt::recording_driver &drv)
    {
        table_[0] = &drv.ops;
        hid_set_drivers(table_, 1);
    }
    int recv_calls() const { return static_cast<int>(decoding_driver.events.size()); }
    int raw_calls() const { return static_cast<int>(raw_driver.events.size()); }

    std::unique_ptr<hid_interface> hi_;
    hid_parser *hp_ = nullptr;
    // Test drivers: one that decodes (recv) like the keyboard, mouse and
    // consumer drivers, one that takes raw reports only like the virtual
    // HID device.
    kt::recording_driver decoding_driver{true, false};
    kt::recording_driver raw_driver{false, true};
    const hid_driver *table_[1];
};

std::vector<uint8_t> mouse(int buttons, int x, int y = 0, int wheel = 0)
{
    return {static_cast<uint8_t>(buttons), static_cast<uint8_t>(x), static_cast<uint8_t>(y),
            static_cast<uint8_t>(wheel)};
}

std::vector<uint8_t> consumer(uint16_t a, uint16_t b = 0)
{
    return {0x03, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(b),
            static_cast<uint8_t>(b >> 8)};
}

TEST_F(HidAction, BindsDefaultSectionFirstIgnoringCase)
{
    configure("0x1234:0xabcd:1 = { hidaction = {\n"
              "  \"generic desktop:WHEEL\" * 0 \"device-wheel\"\n"
              "  \"Button:Button1\" 1 0 \"device-button\"\n"
              "} }\n"
              "0x1234:0xabcd = { hidaction = { \"Generic Desktop:X\" * 0 \"other-interface\" } }\n"
              "default = { hidaction = {\n"
              "  \"BUTTON:button1\" 1 0 \"default-button\"\n"
              "  \"Generic Desktop:Wheel \" 1 0 \"trailing blank\"\n"  // matches nothing
              "  \"Button:Button4\" 1 0 \"no such button\"\n"
              "} }\n");
    verbose = 1;
    testing::internal::CaptureStdout();
    hid_appcol *ha = load(mouse_rdesc);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(out,
              "ugen0.2[1]-> Found hidaction match for usage BUTTON:button1 at (rid:0 pos:0)\n"
              "ugen0.2[1]-> Found hidaction match for usage generic desktop:WHEEL at (rid:0 pos:8)\n"
              "ugen0.2[1]-> Found hidaction match for usage Button:Button1 at (rid:0 pos:0)\n");
    std::vector<hidaction_match *> b = bindings(ha);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_STREQ(b[0]->action->command, "default-button");
    EXPECT_EQ(b[0]->usage, 0x90001u);
    EXPECT_STREQ(b[1]->action->command, "device-wheel");
    EXPECT_EQ(b[1]->usage, 0x10038u);
    EXPECT_STREQ(b[2]->action->command, "device-button");
    for (hidaction_match *m : b) {
        EXPECT_EQ(m->report, ha->ha_reports);
        EXPECT_EQ(m->last_value, -1);
        EXPECT_EQ(m->last_run_value, -1);
    }
    EXPECT_EQ(b[0]->field, ha->ha_reports->hr_fields[HID_INPUT]);
    EXPECT_EQ(ha->ha_actions_tail, &b[2]->next);
}

TEST_F(HidAction, BindsInputFieldsOnly)
{
    configure("default = { hidaction = { \"Button:Button1\" 1 0 \"b\" } }");
    verbose = 1;
    testing::internal::CaptureStdout();
    hid_appcol *ha = load(kinds_rdesc);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(out, "ugen0.2[1]-> Found hidaction match for usage Button:Button1 at (rid:2 pos:8)\n");
    ASSERT_EQ(bindings(ha).size(), 1u);
}

TEST_F(HidAction, NothingPrintedAtVerboseZero)
{
    configure("default = { hidaction = { \"Button:Button1\" 1 0 \"true\" } }");
    testing::internal::CaptureStdout();
    load(mouse_rdesc);
    send(mouse(1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(recv_calls(), 1);
}

TEST_F(HidAction, VerboseLevelsOfFiring)
{
    configure("default = { hidaction = { \"Button:Button1\" 1 0 \"exit 3\" } }");
    load(mouse_rdesc);
    verbose = 1;
    EXPECT_EQ(send_all({mouse(1, 0)}), "ugen0.2[1]-> run_hidaction: system 'exit 3'\n");
    verbose = 2;
    EXPECT_EQ(send_all({mouse(1, 0)}),
              "ugen0.2[1]-> run_hidaction: system 'exit 3'\n"
              "ugen0.2[1]-> run_hidaction: return code = 0x300\n");
}

// Firing: one action, a run of reports, the values the command ran with.
struct fire_case {
    const char *what;
    const std::vector<uint8_t> *rdesc;
    const char *action;  // usage, value, debounce; the command echoes V
    std::vector<std::vector<uint8_t>> reports;
    const char *ran;
};

const fire_case fire_cases[] = {
    {"button press with debounce 1 runs on each press", &mouse_rdesc, "\"Button:Button1\" 1 1",
     {mouse(1, 0), mouse(1, 0), mouse(0, 0), mouse(1, 0)}, "1\n1\n"},
    {"button with debounce 0 runs on every report", &mouse_rdesc, "\"Button:Button1\" 1 0",
     {mouse(1, 0), mouse(1, 0), mouse(0, 0), mouse(1, 0)}, "1\n1\n1\n"},
    {"other buttons do not trigger", &mouse_rdesc, "\"Button:Button2\" 1 0",
     {mouse(1, 0), mouse(2, 0), mouse(4, 0), mouse(3, 0)}, "1\n1\n"},
    {"value 0 with debounce 1", &mouse_rdesc, "\"Generic Desktop:X\" 0 1",
     {mouse(0, 0), mouse(0, 0), mouse(0, 5), mouse(0, 0)}, "0\n0\n"},
    {"-1 stands for no previous value", &mouse_rdesc, "\"Generic Desktop:X\" * 1",
     {mouse(0, -1), mouse(0, -1), mouse(0, 3), mouse(0, 3)}, "-1\n-1\n3\n"},
    {"debounce 3 measures from the last run", &mouse_rdesc, "\"Generic Desktop:Wheel\" * 3",
     {mouse(0, 0, 0, 1), mouse(0, 0, 0, 2), mouse(0, 0, 0, 4), mouse(0, 0, 0, 5), mouse(0, 0, 0, 1),
      mouse(0, 0, 0, -2)},
     "1\n4\n1\n-2\n"},
    {"a last run at -1 lets the next value run", &mouse_rdesc, "\"Generic Desktop:Wheel\" * 2",
     {mouse(0, 0, 0, -1), mouse(0, 0, 0, 0), mouse(0, 0, 0, 1), mouse(0, 0, 0, 5)}, "-1\n0\n5\n"},
    {"debounce too large for 32 bits never runs", &mouse_rdesc,
     "\"Generic Desktop:Wheel\" * 4294967295", {mouse(0, 0, 0, 1), mouse(0, 0, 0, 100)}, ""},
    {"slots past the usage list do not stand for its last usage", &repeated_rdesc, "\"Button:Button3\" 1 1",
     {{0x04}, {0x0C}, {0x08}, {0x04}}, "1\n1\n"},
    {"array usage with any value runs while present", &consumer_rdesc,
     "\"Consumer:Volume Increment\" * 0",
     {consumer(0xE9), consumer(0xE9), consumer(0), consumer(0xE2, 0xE9)}, "1\n1\n1\n"},
    {"array usage with debounce 1 runs once", &consumer_rdesc, "\"Consumer:Volume Increment\" 1 1",
     {consumer(0xE9), consumer(0), consumer(0xE9), consumer(0xCD, 0xE9)}, "1\n"},
    {"array slot without the usage runs nothing", &consumer_rdesc, "\"Consumer:Mute\" * 0",
     {consumer(0xE9), consumer(0xE9, 0xEA)}, ""},
};

void PrintTo(const fire_case &c, std::ostream *os)
{
    *os << c.what;
}

class Firing : public HidAction, public testing::WithParamInterface<fire_case> {};

TEST_P(Firing, RunsCommands)
{
    configure(std::string("default = { hidaction = { ") + GetParam().action + " \"echo $V\" } }");
    ASSERT_NE(load(*GetParam().rdesc), nullptr);
    EXPECT_EQ(send_all(GetParam().reports), GetParam().ran);
    EXPECT_EQ(recv_calls(), static_cast<int>(GetParam().reports.size()));
}

INSTANTIATE_TEST_SUITE_P(Debounce, Firing, testing::ValuesIn(fire_cases),
                         [](const testing::TestParamInfo<fire_case> &info) {
                             std::string n;
                             for (const char *p = info.param.what; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST_F(HidAction, SameActionInDefaultAndDeviceRunsTwiceDefaultFirst)
{
    configure("default = { hidaction = { \"Button:Button1\" 1 0 \"echo default\" } }\n"
              "0x1234:0xabcd = { hidaction = { \"Button:Button1\" 1 0 \"echo device\" } }\n");
    load(mouse_rdesc);
    EXPECT_EQ(send_all({mouse(1, 0)}), "default\ndevice\n");
}

TEST_F(HidAction, RawOnlyDriverRunsNoActions)
{
    use_driver(raw_driver);
    configure("default = { hidaction = { \"Button:Button1\" * 0 \"echo ran\" } }");
    hid_appcol *ha = load(mouse_rdesc);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(bindings(ha).size(), 1u);  // bound, but never fired
    EXPECT_EQ(send_all({mouse(1, 0), mouse(0, 0)}), "");
    EXPECT_EQ(raw_calls(), 2);
    EXPECT_EQ(bindings(ha)[0]->last_value, -1);
}

// Commands as built, seen through the verbose line and through what the
// shell printed.
struct command_case {
    const char *command;
    const char *built;
    const char *printed;
};

const command_case command_cases[] = {
    {"echo $V$$", "echo -5$", "-5$"},
    {"echo $H $N", "echo ugen0.2 Generic Desktop:x", "ugen0.2 Generic Desktop:x"},
    {"echo $h$x$ end$", "echo hx end", "hx end"},
    {"echo a$", "echo a", "a"},
    {"echo $", "echo ", ""},
    {"echo '$$V'", "echo '$V'", "$V"},  // $$ is the shell's $: it sees $V quoted
    // A value is one word of data, quoted or not, wherever it stands.
    {"printf '[%s]\\n' $N", "printf '[%s]\\n' Generic Desktop:x", "[Generic Desktop:x]"},
    {"printf '[%s]\\n' 'a $N b'", "printf '[%s]\\n' 'a Generic Desktop:x b'", "[a Generic Desktop:x b]"},
    {"printf '[%s]\\n' a$V'$V'b", "printf '[%s]\\n' a-5'-5'b", "[a-5-5b]"},
};

TEST_F(HidAction, CommandSubstitutions)
{
    std::string text = "default = { hidaction = {\n";
    for (const command_case &c : command_cases)
        text += std::string("  \"Generic Desktop:x\" * 0 \"") + c.command + "\"\n";
    configure(text + "} }\n");
    load(mouse_rdesc);
    verbose = 1;
    std::string want;
    for (const command_case &c : command_cases) {
        want += std::string("ugen0.2[1]-> run_hidaction: system '") + c.built + "'\n";
        want += std::string(c.printed) + "\n";
    }
    EXPECT_EQ(send_all({mouse(0, -5)}), want);
}

TEST_F(HidAction, CommandIsCutAt1023Characters)
{
    // Plain text past the limit, and a substitution cut in the middle.
    std::string plain = "printf %s " + std::string(1100, 'a');
    std::string subst = "printf %s " + std::string(1010, 'b') + "$N";
    configure("default = { hidaction = {\n \"Generic Desktop:X\" * 0 \"" + plain +
              "\"\n \"Generic Desktop:X\" * 0 \"" + subst + "\"\n} }\n");
    load(mouse_rdesc);
    std::string out = send_all({mouse(0, 1)});
    EXPECT_EQ(out, std::string(1023 - 10, 'a') + std::string(1010, 'b') + "Gen");
}

TEST_F(HidAction, CommandWritesFileWithValues)
{
    char tmpl[] = "/tmp/kelmo-action-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string file = dir + "/out";
    configure("0x1234:0xabcd:1 = { hidaction = {\n"
              "  \"Generic Desktop:Wheel\" * 1 \"echo $H $N $V >> " + file + "\"\n} }\n");
    load(mouse_rdesc);
    send_all({mouse(0, 0, 0, 3), mouse(0, 0, 0, 3), mouse(0, 0, 0, -4)});
    EXPECT_EQ(kt::read_file(file),
              "ugen0.2 Generic Desktop:Wheel 3\nugen0.2 Generic Desktop:Wheel -4\n");
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Whatever the device name holds, the shell takes it as data: in every
// quoting a command may put it in, it comes out as it is, one word, and
// nothing of it runs.
TEST_F(HidAction, SubstitutedValuesAreNeverShellCode)
{
    char tmpl[] = "/tmp/kelmo-action-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string name = "ugen0.2;touch " + dir + "/a;$(touch " + dir + "/b)`touch " + dir +
                             "/c`|touch " + dir + "/d&'\"\\ * $HOME\n";
    hi_ = kt::make_interface(name.c_str(), 1, 0x1234, 0xabcd);
    const char *commands[] = {
        "printf '[%s]' $H",            // unquoted
        "printf '[%s]' '$H'",          // between single quotes
        "printf '[%s]' x$H'y'",        // next to other text
        "printf '[%s]' \\$H",          // after a backslash
    };
    std::string text = "default = { hidaction = {\n";
    for (const char *c : commands)
        text += std::string("  \"Button:Button1\" 1 0 \"") + c + "; echo\"\n";
    configure(text + "} }\n");
    load(mouse_rdesc);
    std::string out = send_all({mouse(1, 0)});
    EXPECT_EQ(out, "[" + name + "]\n[" + name + "]\n[x" + name + "y]\n[" + name + "]\n");
    for (const char *f : {"a", "b", "c", "d"}) {
        EXPECT_FALSE(kt::path_exists(dir + "/" + f)) << f;
        unlink((dir + "/" + f).c_str());
    }
    rmdir(dir.c_str());
}

// The daemon blocks SIGTERM and SIGINT in every thread and may ignore
// SIGINT; the shell must start with neither.
TEST_F(HidAction, CommandStartsWithEmptySignalMask)
{
    configure("default = { hidaction = { \"Button:Button1\" 1 0 "
              "\"grep -E '^Sig(Blk|Ign)' /proc/self/status\" } }");
    load(mouse_rdesc);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    void (*old_int)(int) = signal(SIGINT, SIG_IGN);
    std::string out = send_all({mouse(1, 0)});
    signal(SIGINT, old_int);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
    // SIGINT is bit 1 of the ignored mask.
    size_t ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out;
    unsigned long long mask = strtoull(out.c_str() + ign + 8, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u) << out;
}

}  // namespace
