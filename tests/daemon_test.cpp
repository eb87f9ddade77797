// The daemon binary from start to exit, on scenarios of the simulated bus:
// options, messages, exit statuses, the pid file and the run directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "paths.h"

namespace {

const std::string kUsage =
    "usage: kelmo [-c config_file] [-H devname] [-dDhkmosuUvV] /dev/ugen%u.%u\n";

// A mouse: 3 buttons, X, Y and wheel; attached with -m.
const char kMouse[] =
    "interface class 3 subclass 1 protocol 2\n"
    "rdesc 05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02\n"
    "rdesc 95 01 75 05 81 01 05 01 09 30 09 31 09 38 15 81 25 7f 75 08 95 03 81 06 c0 c0\n"
    "endpoint 0x81 size 4\n";

// A vendor collection that no driver takes.
const char kVendor[] =
    "interface class 3\n"
    "rdesc 06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 04 81 02 c0\n"
    "endpoint 0x82 size 4\n";

const std::string kOneMouse = std::string("device bus 0 address 2\n") + kMouse + "hold\n";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool contains(const std::string &s, const std::string &needle)
{
    return s.find(needle) != std::string::npos;
}

class DaemonBinary : public ::testing::Test {
protected:
    std::string scenario(const std::string &text) { return d.dir().write("test.scn", text); }

    // Nothing of the run may be left in the run prefix.
    void expect_no_traces(const std::string &dev)
    {
        EXPECT_FALSE(kt::path_exists(d.pid_file(dev))) << d.pid_file(dev);
        EXPECT_FALSE(kt::path_exists(d.run_dir(dev))) << d.run_dir(dev);
    }

    // The mouse of kOneMouse served until told otherwise; returns once the
    // pid file holds the daemon's pid and the run directory is there.
    pid_t start_mouse(const std::string &operand = "/dev/ugen0.2")
    {
        d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
        d.set_scenario(scenario(kOneMouse));
        pid_t pid = d.start({"-d", "-m", operand});
        EXPECT_TRUE(kt::wait_for_text(d.pid_file("ugen0.2"), std::to_string(pid)));
        EXPECT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
        return pid;
    }

    kt::Daemon d;
};

// -V wins when getopt reaches it before anything it rejects.
struct BannerCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // whole standard error, or its end for the usage line
};

class DaemonCommandLine : public DaemonBinary, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(DaemonCommandLine, BannerAndUsage)
{
    const BannerCase &c = GetParam();
    kt::RunResult r = d.run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.err == kUsage)
        EXPECT_TRUE(ends_with(r.err, kUsage)) << r.err;
    else
        EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonCommandLine,
    ::testing::Values(BannerCase{{"-V"}, 0, "kelmo 0.2.1\n"},
                      BannerCase{{"-k", "-v", "-V", "/dev/ugen0.2"}, 0, "kelmo 0.2.1\n"},
                      BannerCase{{"-V", "-x"}, 0, "kelmo 0.2.1\n"},
                      BannerCase{{"-x", "-V"}, 1, kUsage},
                      BannerCase{{}, 1, kUsage},
                      BannerCase{{"-k", "-m"}, 1, kUsage},
                      BannerCase{{"-c"}, 1, kUsage},
                      BannerCase{{"-H"}, 1, kUsage}));

TEST_F(DaemonBinary, UsageLineExactlyWithoutOperand)
{
    kt::RunResult r = d.run({"-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
}

// Start-up failures: the message and the status; nothing is left behind.
struct FailureCase {
    const char *what;
    std::string scenario;
    std::string operand;
    int status;
    std::string message;
};

class DaemonFailure : public DaemonBinary, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DaemonFailure, EndsWithMessage)
{
    const FailureCase &c = GetParam();
    d.set_scenario(scenario(c.scenario));
    kt::RunResult r = d.run({"-d", c.operand});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, "]: " + c.message + "\n")) << r.err;
    std::string base = c.operand.substr(c.operand.rfind('/') + 1);
    expect_no_traces(base);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFailure,
    ::testing::Values(
        FailureCase{"not_on_the_bus", kOneMouse, "/dev/ugen0.9", 1, "ugen0.9 not found"},
        FailureCase{"operand_does_not_parse", kOneMouse, "/dev/mouse0", 1, "mouse0 not found"},
        FailureCase{"no_backend", "backend fail\n" + kOneMouse, "/dev/ugen0.2", 1, "can not alloc backend"},
        FailureCase{"first_open_fails", kOneMouse + "open fail access\n", "/dev/ugen0.2", 1,
                    "libusb20_dev_open ugen0.2 failed"},
        FailureCase{"first_open_says_why", kOneMouse + "open fail access\n", "/dev/ugen0.2", 1,
                    "ugen0.2: Permission denied"},
        FailureCase{"first_open_says_what_to_check", kOneMouse + "open fail access\n", "/dev/ugen0.2", 1,
                    "ugen0.2: kelmo needs read and write access to /dev/bus/usb/000/002: run it as root, or give "
                    "its user the node (the udev rule 90-kelmo.rules)"},
        FailureCase{"first_open_busy", kOneMouse + "open fail busy\n", "/dev/ugen0.2", 1,
                    "ugen0.2: another program holds /dev/bus/usb/000/002"},
        FailureCase{"no_config", kOneMouse + "config fail\n", "/dev/ugen0.2", 1, "Can not alloc config for ugen0.2"},
        FailureCase{"second_open_fails", kOneMouse + "open ok 1\nopen fail\n", "/dev/ugen0.2", 0,
                    "ugen0.2: libusb20_dev_open failed"},
        FailureCase{"gone_before_second_pass", kOneMouse + "enumerate ok 1\nenumerate fail\n", "/dev/ugen0.2", 0,
                    "ugen0.2 not found"},
        FailureCase{"second_backend_fails", "backend ok 1\nbackend fail\n" + kOneMouse, "/dev/ugen0.2", 0,
                    "can not alloc backend"},
        FailureCase{"descriptor_request_fails", kOneMouse + "get-report-descriptor fail\n", "/dev/ugen0.2", 0,
                    "ugen0.2[0]=> libusb20_dev_request_sync failed"}),
    [](const auto &info) { return std::string(info.param.what); });

// Only /dev/ugenB.A and /dev/bus/usb/BBB/AAA, numbers of 0 to 255, name a
// device; anything else is not found, even where a lax reading of it would
// name the device on the bus (bus 0, address 2), whose HID action passes
// the device name to the shell.
struct OperandCase {
    const char *what;
    const char *operand;
    const char *name;  // as the message gives it
};

void PrintTo(const OperandCase &c, std::ostream *os)
{
    *os << c.operand;
}

class DaemonOperand : public DaemonBinary, public ::testing::WithParamInterface<OperandCase> {};

TEST_P(DaemonOperand, IsNotFound)
{
    std::string conf = d.dir().write(
        "kelmo.conf", "default = { hidaction = { \"Button:Button1\" 1 0 \"echo $H > served\" } }\n");
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kMouse + "report 01 00 00 00\nhold\n"));
    d.set_cwd(d.dir().path());
    kt::RunResult r = d.run({"-d", "-m", "-c", conf, GetParam().operand});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "]: " + std::string(GetParam().name) + " not found\n")) << r.err;
    EXPECT_FALSE(kt::path_exists(d.dir().file("served")));
    EXPECT_FALSE(kt::path_exists(d.dir().file("PWNED")));
    expect_no_traces(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonOperand,
    ::testing::Values(OperandCase{"shell_text_after_the_address", "/dev/ugen0.2;touch${IFS}PWNED",
                                  "ugen0.2;touch${IFS}PWNED"},
                      OperandCase{"command_substitution", "/dev/ugen0.2$(touch PWNED)", "ugen0.2$(touch PWNED)"},
                      OperandCase{"letter_after_the_address", "/dev/ugen0.2x", "ugen0.2x"},
                      OperandCase{"address_above_255", "/dev/ugen0.258", "ugen0.258"},
                      OperandCase{"bus_above_255", "/dev/ugen256.2", "ugen256.2"},
                      OperandCase{"leading_zero", "/dev/ugen0.02", "ugen0.02"},
                      OperandCase{"sign", "/dev/ugen+0.2", "ugen+0.2"},
                      OperandCase{"no_address", "/dev/ugen0.", "ugen0."},
                      OperandCase{"not_in_dev", "/tmp/ugen0.2", "ugen0.2"},
                      OperandCase{"bare_name", "ugen0.2", "ugen0.2"},
                      OperandCase{"bus_path_with_more", "/dev/bus/usb/000/002x", "002x"},
                      OperandCase{"bus_path_short_numbers", "/dev/bus/usb/0/2", "2"},
                      OperandCase{"bus_path_above_255", "/dev/bus/usb/000/258", "258"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(DaemonBinary, DeviceWithoutHidInterfacesLeavesNothing)
{
    d.set_scenario(scenario("device bus 0 address 2\ninterface class 8\nendpoint 0x81\n"));
    kt::RunResult r = d.run({"-d", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0);
    expect_no_traces("ugen0.2");
}

TEST_F(DaemonBinary, NoAttachedCollectionEndsAfterDiscovery)
{
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kVendor + "hold\n"));
    kt::RunResult r = d.run({"-d", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Said at every verbosity, so that the exit is not silent.
    EXPECT_TRUE(contains(r.err, "]: no driver attached to any collection of ugen0.2\n")) << r.err;
    expect_no_traces("ugen0.2");
}

// The kernel's driver was detached for a collection whose attach then
// failed (here the console mouse cannot be opened): the interface goes back
// to the kernel, the one without a driver is said, and as the driver asked
// for failed the status says so.
TEST_F(DaemonBinary, FailedAttachGivesTheInterfaceBackToTheKernel)
{
    d.set_env("KELMO_SIM_MOUSE", d.dir().path());
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kMouse + "kernel-driver\nhold\n"));
    kt::RunResult r = d.run({"-d", "-u", "-m", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "]: the drivers asked for could not attach")) << r.err;
    EXPECT_TRUE(contains(r.err, "]: ugen0.2[0] no collection attached: interface given back to the kernel driver\n"))
        << r.err;
    std::string log = d.sim_log();
    size_t detach = log.find("detach-kernel-driver ugen0.2 0 ok\n");
    size_t attach = log.find("attach-kernel-driver ugen0.2 0 ok\n", detach == std::string::npos ? 0 : detach);
    EXPECT_NE(detach, std::string::npos) << log;
    EXPECT_NE(attach, std::string::npos) << log;
    expect_no_traces("ugen0.2");
}

// Every way out gives the kernel driver back to the interface it was
// detached from: a signal, a fatal error after the detach, and the end
// when the device goes away (where there is nothing left to bind, and
// nothing to complain about).
struct GiveBackCase {
    const char *what;
    std::string scenario;  // after the device line
    int sig;               // sent once the device is served; 0 = none
    int status;
    bool given_back;       // the attach succeeds (else the device is gone)
};

class DaemonGiveBack : public DaemonBinary, public ::testing::WithParamInterface<GiveBackCase> {};

TEST_P(DaemonGiveBack, KernelDriverIsAttachedAgain)
{
    const GiveBackCase &c = GetParam();
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario("device bus 0 address 2\n" + c.scenario));
    pid_t pid = d.start({"-d", "-u", "-m", "/dev/ugen0.2"});
    if (c.sig) {
        // Once the input thread reads: a stop before that gives the
        // interface back before the thread claims it, and the thread ends
        // on its own (which is fine, but not this case).
        ASSERT_TRUE(kt::wait_for_text(d.sim_log_path(), "tr-open ugen0.2 81 4096 1 ok\n"));
        ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
        kill(pid, c.sig);
    }
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string log = d.sim_log();
    size_t detach = log.find("detach-kernel-driver ugen0.2 0 ok\n");
    ASSERT_NE(detach, std::string::npos) << log;
    const std::string attach = std::string("attach-kernel-driver ugen0.2 0 ") + (c.given_back ? "ok" : "no-device");
    EXPECT_NE(log.find(attach + "\n", detach), std::string::npos) << log;
    EXPECT_EQ(contains(r.err, "]: ugen0.2[0] interface given back to the kernel driver\n"), c.given_back) << r.err;
    EXPECT_FALSE(contains(r.err, "cannot be attached again")) << r.err;
    if (c.sig) {
        EXPECT_TRUE(contains(r.err, std::string("]: ") + (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                        " received: kelmo stops\n"))
            << r.err;
    }
    expect_no_traces("ugen0.2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonGiveBack,
    ::testing::Values(
        GiveBackCase{"sigterm", std::string(kMouse) + "kernel-driver exclusive\nhold\n", SIGTERM, 1, true},
        GiveBackCase{"sigint", std::string(kMouse) + "kernel-driver\nhold\n", SIGINT, 1, true},
        // The second interface's own handle cannot be had after the first
        // one's driver was detached: the second pass gives up.
        GiveBackCase{"fatal_error", "open ok 2\nopen fail\n" + std::string(kMouse) + "kernel-driver\nhold\n" + kVendor,
                     0, 0, true},
        GiveBackCase{"device_gone", std::string(kMouse) + "kernel-driver\nsleep 100\ngone\n", 0, 0, false}),
    [](const auto &info) { return std::string(info.param.what); });

// At -v: the device's ids with the section that applies, and for each
// collection its driver and node, or why it has none.
TEST_F(DaemonBinary, VerboseSaysWhichDriverAndNodeEachCollectionGot)
{
    std::string conf = d.dir().write("kelmo.conf", "default = {\n  mouse_attach = \"yes\"\n}\n"
                                                   "0x1234:0xabcd:1 = {\n  mouse_attach = \"no\"\n}\n");
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(std::string("device bus 0 address 2 vendor 0x1234 product 0xabcd\n") + kMouse +
                            "sleep 100\ngone\n" + kVendor + "hold\n"));
    kt::RunResult r = d.run({"-v", "-c", conf, "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &line :
         {"ugen0.2[0]-> device 0x1234:0xabcd interface 0: no section of " + conf +
              " for it: the default section and the options decide\n",
          std::string("ugen0.2[0]-> collection 0 (Generic Desktop:Mouse): mouse driver, /dev/consolectl\n"),
          "ugen0.2[1]-> device 0x1234:0xabcd interface 1: section 0x1234:0xabcd:1 (" + conf + ":4)\n",
          std::string("ugen0.2[1]-> collection 0 (Microsoft:Unknown Usage): no driver switched on for it\n")})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
}

// -n: what kelmo would do, and nothing done: no detach, no pid file.
TEST_F(DaemonBinary, DescribeSaysWhatWouldBeDoneAndDoesNothing)
{
    std::string conf = d.dir().write("kelmo.conf", "0x1234:0xabcd = {\n  mouse_attach = \"yes\"\n  hidaction = {\n"
                                                   "    \"Button:Button1\" 1 0 \"true\"\n  }\n}\n");
    d.set_scenario(scenario(std::string("device bus 0 address 2 vendor 0x1234 product 0xabcd\n"
                                        "product-string Test Pad\n") +
                            kMouse + "kernel-driver\nhold\n" + kVendor + "kernel-driver\nhold\n"));
    kt::RunResult r = d.run({"-n", "-u", "-c", conf, "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ugen0.2: device 0x1234:0xabcd \"Test Pad\", configuration " + conf + "\n" +
                         "ugen0.2[0] interface 0: section 0x1234:0xabcd (" + conf + ":1)\n" +
                         "ugen0.2[0]   collection 0 (Generic Desktop:Mouse): mouse driver, 1 HID action binding\n"
                         "ugen0.2[0]   kernel driver: bound; kelmo would detach it (detach_kernel_driver) and give "
                         "it back on exit\n"
                         "ugen0.2[1] interface 1: section 0x1234:0xabcd (" + conf + ":1)\n" +
                         "ugen0.2[1]   collection 0 (Microsoft:Unknown Usage): no driver switched on for it\n"
                         "ugen0.2[1]   kernel driver: bound, and left alone\n");
    EXPECT_FALSE(contains(d.sim_log(), "detach-kernel-driver")) << d.sim_log();
    expect_no_traces("ugen0.2");
}

// -t: every error and warning of the file with its line, and the status;
// no device, no pid file.
struct CheckCase {
    const char *what;
    std::string config;
    int status;
    std::vector<std::string> messages;  // each "LINE: text" after the file name, or a whole log text
};

class DaemonCheck : public DaemonBinary, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DaemonCheck, ReportsEveryWarningWithItsLine)
{
    const CheckCase &c = GetParam();
    std::string conf = d.dir().write("kelmo.conf", c.config);
    kt::RunResult r = d.run({"-t", "-c", conf});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (std::string m : c.messages) {
        for (size_t at; (at = m.find("CONF")) != std::string::npos;)
            m.replace(at, 4, conf);
        std::string want = m[0] >= '0' && m[0] <= '9' ? "]: " + conf + ":" + m + "\n" : "]: " + m;
        EXPECT_TRUE(contains(r.err, want)) << want << "\n" << r.err;
    }
    if (c.status != 0)
        return;
    EXPECT_TRUE(ends_with(r.out, conf + ": no errors, " + std::to_string(c.messages.size()) +
                                     (c.messages.size() == 1 ? " warning\n" : " warnings\n")))
        << r.out;
    // Nothing else is said.
    int lines = 0;
    for (size_t p = 0; (p = r.err.find("\n", p)) != std::string::npos; p++)
        lines++;
    EXPECT_EQ(lines, (int)c.messages.size()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonCheck,
    ::testing::Values(
        CheckCase{"clean", "default = {\n  kbd_attach = \"yes\"\n}\n", 0, {}},
        CheckCase{"action_usage_unknown",
                  "default = {\n  hidaction = {\n    \"Consumer:Volume Up\" 1 0 \"true\"\n"
                  "    \"Keyboard:Return\" 1 0 \"true\"\n    \"Consumr:Mute\" 1 0 \"true\"\n  }\n}\n",
                  0,
                  {"3: hidaction: no usage is named \"Consumer:Volume Up\", so the action binds nothing; did you "
                   "mean \"Consumer:Volume\", \"Consumer:Volume Increment\" or \"Consumer:Volume Decrement\"?",
                   "4: hidaction: no usage is named \"Keyboard:Return\", so the action binds nothing; did you mean "
                   "\"Keyboard:Keyboard Return (ENTER)\" or \"Keyboard:Keyboard Return\"?",
                   "5: hidaction: no usage is named \"Consumr:Mute\", so the action binds nothing; did you mean "
                   "\"Consumer:Mute\"?"}},
        CheckCase{"keymap_entries_dropped",
                  "default = {\n  cc_keymap = {\n    Volume_Incremnt = \"0x30\"\n    Mute = \"0x80\"\n"
                  "    Reserved = \"1\"\n    Nothing_Like_It = \"2\"\n  }\n}\n",
                  0,
                  {"3: cc_keymap: no consumer usage is named Volume_Incremnt, entry dropped; did you mean "
                   "\"Volume_Increment\"?",
                   "4: cc_keymap: Mute = \"0x80\": a key code is 0 to 7f; entry dropped",
                   "5: cc_keymap: Reserved names no single usage; entry dropped",
                   "6: cc_keymap: no consumer usage is named Nothing_Like_It, entry dropped"}},
        CheckCase{"section_shadowed",
                  "0x1234:0xabcd = {\n  kbd_attach = \"yes\"\n}\n0x1234:0xabcd:1 = {\n  kbd_attach = \"no\"\n}\n"
                  "0x1234:0xabcd:2 = {\n  kbd_attach = \"no\"\n}\n",
                  0,
                  {"4: section 0x1234:0xabcd:1 is never read: the section at CONF:1 serves the same device first "
                   "(merge the two)",
                   "7: section 0x1234:0xabcd:2 is never read: the section at CONF:1 serves the same device first "
                   "(merge the two)"}},
        // An interface's own section before the device's: both are read.
        CheckCase{"interface_section_first",
                  "0x1234:0xabcd:1 = {\n  kbd_attach = \"no\"\n}\n0x1234:0xabcd = {\n  kbd_attach = \"yes\"\n}\n"
                  "0x1234:0xabcd:1 = {\n  mouse_attach = \"yes\"\n}\n",
                  0,
                  {"7: section 0x1234:0xabcd:1 is never read: the section at CONF:1 serves the same interface "
                   "first (merge the two)"}},
        CheckCase{"stray_characters",
                  "default = {\n  kbd_attach = \"yes\";\n  mouse_attach = \"yes\", cc_attach = \"yes\",\n}\n", 0,
                  {"2: ';' is no part of the language (entries need no separators): ignored, and copied to "
                   "standard output",
                   "3: ',' is no part of the language (entries need no separators): ignored, and copied to "
                   "standard output"}},
        CheckCase{"crlf_once", "default = {\r\n  kbd_attach = \"yes\"\r\n}\r\n", 0,
                  {"1: carriage return ignored (and copied to standard output): the file has CR LF line ends"}},
        CheckCase{"syntax_error", "default = {\n  kbd_attach = yes\n}\n", 1,
                  {"Syntax error in config file CONF, line 2\n", "parsing stopped at NAME \"yes\"\n"}},
        CheckCase{"warnings_before_the_error", "default = {\n  cc_keymap = { Mute = \"0x80\" }\n  kbd_atach = \"yes\"\n}\n",
                  1, {"2: cc_keymap: Mute = \"0x80\": a key code is 0 to 7f; entry dropped",
                      "Syntax error in config file CONF, line 3\n"}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(DaemonBinary, CheckShowsAHundredWarningsAndCountsThemAll)
{
    std::string text = "default = {\n";
    for (int k = 0; k < 150; k++)
        text += "  kbd_attach = \"yes\";\n";
    std::string conf = d.dir().write("kelmo.conf", text + "}\n");
    kt::RunResult r = d.run({"-t", "-c", conf});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ends_with(r.out, conf + ": no errors, 150 warnings\n")) << r.out;
    int lines = 0;
    for (size_t p = 0; (p = r.err.find("\n", p)) != std::string::npos; p++)
        lines++;
    EXPECT_EQ(lines, 101);
    EXPECT_TRUE(contains(r.err, "]: " + conf + ":101: ';' is no part")) << r.err;
    EXPECT_FALSE(contains(r.err, "]: " + conf + ":102: ")) << r.err;
    EXPECT_TRUE(ends_with(r.err, "]: " + conf + ": more warnings are not shown\n")) << r.err;
}

TEST_F(DaemonBinary, CheckOfAMissingFileFails)
{
    std::string conf = d.dir().file("absent.conf");
    kt::RunResult r = d.run({"-t", "-c", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "]: open " + conf + " failed: No such file or directory\n")) << r.err;
}

TEST_F(DaemonBinary, HelpAndVersionOnStandardOutput)
{
    kt::RunResult version = d.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kelmo 0.2.1\n");
    EXPECT_EQ(version.err, "");
    kt::RunResult help = d.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.substr(0, kUsage.size()), kUsage);
    for (const char *line : {"       kelmo -t [-c config_file]\n", "  -n          say what kelmo would do with the device",
                             "  -t          check the configuration file", "      --help  print this help\n"})
        EXPECT_TRUE(contains(help.out, line)) << line << "\n" << help.out;
}

// Under systemd standard error is the journal, which has every log line
// already: no copy goes there.
TEST_F(DaemonBinary, NoLogCopyWhenStandardErrorIsTheJournal)
{
    d.set_scenario(scenario(kOneMouse));
    std::string err = d.dir().write("stderr", "");
    struct stat st;
    ASSERT_EQ(stat(err.c_str(), &st), 0);
    kt::RunResult plain = d.run({"-d", "/dev/ugen0.9"});
    EXPECT_TRUE(contains(plain.err, "]: ugen0.9 not found\n")) << plain.err;
    d.set_env("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    kt::RunResult journal = d.run({"-d", "/dev/ugen0.9"});
    EXPECT_EQ(journal.status, 1);
    EXPECT_FALSE(contains(journal.err, "ugen0.9 not found")) << journal.err;
}

// Linux names the node of bus 0, address 2 /dev/bus/usb/000/002.
TEST_F(DaemonBinary, LinuxBusPathIsTheSameDevice)
{
    pid_t pid = start_mouse("/dev/bus/usb/000/002");
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    expect_no_traces("ugen0.2");
}

TEST_F(DaemonBinary, OnlyOutEndpointIsReportedEvenWithoutVerbose)
{
    d.set_scenario(scenario("device bus 0 address 2\ninterface class 3\n"
                            "rdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x01\n"));
    kt::RunResult r = d.run({"-d", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ugen0.2[0]-> does not have IN interrupt ep\n");
    expect_no_traces("ugen0.2");
}

TEST_F(DaemonBinary, MissingConfigurationIsReportedOnlyWhenVerbose)
{
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kVendor));
    std::string conf = d.dir().file("absent.conf");
    kt::RunResult quiet = d.run({"-d", "-c", conf, "/dev/ugen0.2"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_FALSE(contains(quiet.err, "proceed without configuration file")) << quiet.err;
    // Without -v one line says it all.
    EXPECT_TRUE(contains(quiet.err, "]: configuration file " + conf +
                                        " not read (No such file or directory): going on with the "
                                        "command-line options\n"))
        << quiet.err;
    kt::RunResult loud = d.run({"-v", "-c", conf, "/dev/ugen0.2"});
    EXPECT_EQ(loud.status, 0);
    EXPECT_TRUE(contains(loud.err, "]: open " + conf + " failed: No such file or directory\n")) << loud.err;
    EXPECT_TRUE(contains(loud.err, "]: proceed without configuration file\n")) << loud.err;
}

TEST_F(DaemonBinary, DumpPrintsEveryDescriptorWithoutVerbose)
{
    d.set_scenario(scenario("device bus 0 address 2\ninterface class 3\n"
                            "rdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\n"
                            "interface class 3\nrdesc 05 01 09 02 a1 01\nendpoint 0x82\n"));
    kt::RunResult r = d.run({"-D", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0);
    // The second descriptor opens a collection it never closes; its lines
    // are indented past it.
    EXPECT_EQ(r.out,
              "ugen0.2[0]-> Report descriptor dump:\n"
              "\tUSAGE PAGE Microsoft(0xff00)\n"
              "\tUSAGE Unknown Usage(0x1)[Microsoft(0xff00)]\n"
              "\tCOLLECTION Application(1)\n"
              "\tEND COLLECTION\n"
              "ugen0.2[1]-> Report descriptor dump:\n"
              "\tUSAGE PAGE Generic Desktop(0x1)\n"
              "\tUSAGE Mouse(0x2)[Generic Desktop(0x1)]\n"
              "\tCOLLECTION Application(1)\n");
}

TEST_F(DaemonBinary, ShortDescriptorFetchDumpsOnlyWhatCame)
{
    d.set_scenario(scenario("device bus 0 address 2\ninterface class 3\n"
                            "rdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\nget-report-descriptor short 3\n"));
    kt::RunResult r = d.run({"-D", "/dev/ugen0.2"});
    EXPECT_EQ(r.out,
              "ugen0.2[0]-> Report descriptor dump:\n"
              "\tUSAGE PAGE Microsoft(0xff00)\n");
}

TEST_F(DaemonBinary, UnwritableRunPrefixOnlyCostsThePidFile)
{
    // A regular file where the directory should be: neither the pid file
    // nor the run directory can be made.
    std::string blocker = d.dir().write("not-a-dir", "");
    d.set_env("KELMO_RUNDIR", blocker);
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kVendor));
    kt::RunResult r = d.run({"-d", "-v", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "]: cannot open or create pidfile\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> Find IN interrupt ep: 0x82")) << r.out;
}

// The tests below need a collection that stays attached: the mouse with -m
// and a script that holds, so the daemon runs until told otherwise.

TEST_F(DaemonBinary, SecondInstanceForTheSameDeviceIsRefused)
{
    pid_t first = start_mouse();
    std::string before = kt::read_file(d.pid_file("ugen0.2"));

    kt::Daemon second;
    second.set_env("KELMO_RUNDIR", d.run_prefix());
    second.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse2.log"));
    second.set_scenario(d.dir().file("test.scn"));
    kt::RunResult r = second.run({"-d", "-m", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "]: kelmo already running on /dev/ugen0.2, pid: " + std::to_string(first) + ".\n"))
        << r.err;
    EXPECT_EQ(kt::read_file(d.pid_file("ugen0.2")), before);
    EXPECT_TRUE(kt::path_exists(d.run_dir("ugen0.2")));

    kill(first, SIGTERM);
    kt::RunResult end = d.wait();
    EXPECT_EQ(end.status, 1);
}

struct SignalCase {
    int sig;
};

class DaemonSignal : public DaemonBinary, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonSignal, RemovesPidFileAndRunDirectory)
{
    pid_t pid = start_mouse();
    // Files that drivers left in the run directory go with it.
    std::ofstream(d.run_dir("ugen0.2") + "/cc_keymap") << "0x1:0x2={\n}\n";
    std::ofstream(d.run_dir("ugen0.2") + "/other") << "x";

    kill(pid, GetParam());
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1);
    expect_no_traces("ugen0.2");
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignal, ::testing::Values(SIGTERM, SIGINT));

TEST_F(DaemonBinary, UnpluggingEndsTheDaemonWithStatusZero)
{
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kMouse +
                            "sleep 200\nreport 01 0a 00 00\nreport 00 00 00 00\nsleep 200\ngone\n" + kVendor +
                            "hold\n"));
    kt::RunResult r = d.run({"-d", "-v", "-m", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> HID interface task started\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]->  device detached?\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> HID parent exit\n")) << r.out;
    // Only the interface with an attached collection had an input thread.
    EXPECT_FALSE(contains(r.out, "ugen0.2[1]-> HID interface task started")) << r.out;
    expect_no_traces("ugen0.2");
}

TEST_F(DaemonBinary, BackgroundDaemonWritesItsOwnPid)
{
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    // Without -d the daemon forks; the parent's exit is not the end.
    kt::RunResult parent = d.run({"-m", "/dev/ugen0.2"});
    EXPECT_EQ(parent.status, 0);
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
    std::string text = kt::read_file(d.pid_file("ugen0.2"));
    ASSERT_FALSE(text.empty());
    pid_t child = std::stoi(text);
    EXPECT_EQ(kill(child, 0), 0);
    kill(child, SIGTERM);
    // The background process is not the test's child: its end shows in
    // what it leaves (a zombie waits for init to reap it).
    EXPECT_TRUE(kt::eventually([&] {
        return !kt::path_exists(d.pid_file("ugen0.2")) && !kt::path_exists(d.run_dir("ugen0.2"));
    }));
    expect_no_traces("ugen0.2");
}

// Files and processes: what the daemon makes under its run prefix, as root,
// where others may have put things first, and what it starts.

// Multimedia keys: one 16-bit consumer usage per report; attached with -o.
const char kConsumer[] =
    "interface class 3\n"
    "rdesc 05 0c 09 01 a1 01 15 00 26 ff 03 19 00 2a ff 03 75 10 95 01 81 00 c0\n"
    "endpoint 0x83 size 2\n";

bool is_link(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Fatal errors after the pid file is taken: whatever ends the daemon, what
// it made goes with it.
struct FatalCase {
    const char *what;
    std::string config;
    std::string device;
    int status;  // -1: the status is not the point
    std::string message;
};

class DaemonFatal : public DaemonBinary, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(DaemonFatal, LeavesNothingBehind)
{
    const FatalCase &c = GetParam();
    std::string conf = d.dir().write("kelmo.conf", c.config);
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario("device bus 0 address 2\n" + c.device));
    kt::RunResult r = d.run({"-d", "-m", "-c", conf, "/dev/ugen0.2"});
    EXPECT_FALSE(r.timed_out);
    if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    expect_no_traces("ugen0.2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFatal,
    ::testing::Values(
        FatalCase{"misspelt_key", "default = {\n  kbd_atach = \"yes\"\n}\n", std::string(kMouse) + "hold\n", 1,
                  "]: Syntax error in config file "},
        FatalCase{"token_named", "default = {\n  kbd_atach = \"yes\"\n}\n", std::string(kMouse) + "hold\n", 1,
                  "]: parsing stopped at NAME \"kbd_atach\"\n"},
        FatalCase{"two_default_sections", "default = { kbd_attach = \"yes\" }\ndefault = { kbd_attach = \"no\" }\n",
                  std::string(kMouse) + "hold\n", 1, ": multiple default section in config file\n"},
        // Pop without a Push: the descriptor parser gives up on the
        // interface after the run directory was made.
        FatalCase{"descriptor_pop_without_push", "",
                  "interface class 3\nrdesc 06 00 ff 09 01 a1 01 b4 c0\nendpoint 0x81\nhold\n", -1,
                  "hid_parser: hid_pop state failed"}),
    [](const auto &info) { return std::string(info.param.what); });

// What cannot be read as a configuration is refused at once with the
// reason, at start-up (status 1) and on a reload (the one in use kept):
// nothing blocks the daemon, nothing of it is echoed, and SIGTERM ends the
// daemon as ever. Tests run as root, whom no file mode stops: the daemon
// then runs without the capabilities that pass over file modes.
enum Unreadable { DIRECTORY, FIFO, LINK_TO_DEV_ZERO, TOO_LARGE, NO_PERMISSION };

struct UnreadableCase {
    Unreadable kind;
    const char *what;
    const char *reason;  // after "config file PATH"; null: the open fails
};

const UnreadableCase unreadable_cases[] = {
    {DIRECTORY, "directory", " is a directory, not a regular file: not read\n"},
    {FIFO, "fifo", " is a fifo, not a regular file: not read\n"},
    {LINK_TO_DEV_ZERO, "link_to_dev_zero", " is a character device, not a regular file: not read\n"},
    {TOO_LARGE, "too_large", " is larger than 1048576 bytes: not read\n"},
    {NO_PERMISSION, "no_permission", nullptr},
};

void PrintTo(const UnreadableCase &c, std::ostream *os)
{
    *os << c.what;
}

class DaemonUnreadableConfig : public DaemonBinary, public ::testing::WithParamInterface<UnreadableCase> {
protected:
    void SetUp() override
    {
        if (GetParam().kind == NO_PERMISSION && geteuid() == 0) {
            if (access("/usr/bin/setpriv", X_OK) != 0)
                GTEST_SKIP() << "skipped: as root a file mode stops only a daemon without "
                                "CAP_DAC_OVERRIDE, and setpriv is not there to drop it";
            d.set_prefix({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
        }
    }

    // Puts the unreadable thing at path, in place of whatever is there.
    void plant(const std::string &path)
    {
        unlink(path.c_str());
        switch (GetParam().kind) {
        case DIRECTORY:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case FIFO:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case LINK_TO_DEV_ZERO:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            break;
        case TOO_LARGE:
            // Comments only: a file the parser would take, but for its size.
            std::ofstream(path) << std::string(1048576, '#') << "\n";
            break;
        case NO_PERMISSION:
            std::ofstream(path) << "default = { kbd_attach = \"yes\" }\n";
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
            break;
        }
    }

    std::string message(const std::string &path)
    {
        if (!GetParam().reason)
            return "]: open " + path + " failed: Permission denied\n";
        return "]: config file " + path + GetParam().reason;
    }
};

TEST_P(DaemonUnreadableConfig, RefusedAtStart)
{
    std::string conf = d.dir().file("kelmo.conf");
    plant(conf);
    d.set_scenario(scenario(kOneMouse));
    kt::RunResult r = d.run({"-d", "-m", "-c", conf, "/dev/ugen0.2"}, 10000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, message(conf))) << r.err;
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    expect_no_traces("ugen0.2");
}

TEST_P(DaemonUnreadableConfig, RefusedOnReloadAndSigtermStillEnds)
{
    std::string conf = d.dir().write("kelmo.conf", "default = { mouse_attach = \"yes\" }\n");
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    pid_t pid = d.start({"-d", "-c", conf, "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
    plant(conf);
    kill(pid, SIGHUP);
    std::string err = d.dir().file("stderr");
    EXPECT_TRUE(kt::wait_for_text(err, message(conf)));
    EXPECT_TRUE(kt::wait_for_text(err, "]: configuration not reloaded from " + conf + "; the one in use is kept\n"));
    // A second reload while the file is still there, then the end.
    kill(pid, SIGHUP);
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait(5000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    expect_no_traces("ugen0.2");
}

INSTANTIATE_TEST_SUITE_P(Files, DaemonUnreadableConfig, ::testing::ValuesIn(unreadable_cases),
                         [](const auto &info) { return std::string(info.param.what); });

// The null device stands for an empty configuration.
TEST_F(DaemonBinary, NullDeviceIsAnEmptyConfiguration)
{
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    pid_t pid = d.start({"-d", "-m", "-c", "/dev/null", "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.err, "config")) << r.err;
}

// What was in place of the run directory before the daemon started is
// neither used nor removed, and nothing behind it is touched.
enum Planted { LINK_TO_DIRECTORY, DIRECTORY_OF_ANOTHER_USER, PLAIN_FILE };

const char *planted_name(Planted p)
{
    switch (p) {
    case LINK_TO_DIRECTORY: return "link_to_directory";
    case DIRECTORY_OF_ANOTHER_USER: return "directory_of_another_user";
    case PLAIN_FILE: return "plain_file";
    }
    return "?";
}

class DaemonRunDirectory : public DaemonBinary, public ::testing::WithParamInterface<Planted> {};

TEST_P(DaemonRunDirectory, NotTheDaemonsOwnIsRefused)
{
    std::string victim = d.dir().file("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    std::ofstream(victim + "/keep") << "keep";
    std::string run_dir = d.run_dir("ugen0.2");
    switch (GetParam()) {
    case LINK_TO_DIRECTORY:
        ASSERT_EQ(symlink(victim.c_str(), run_dir.c_str()), 0);
        break;
    case DIRECTORY_OF_ANOTHER_USER:
        if (geteuid() != 0)
            GTEST_SKIP() << "skipped: giving a directory to another user needs root";
        ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
        std::ofstream(run_dir + "/keep") << "keep";
        ASSERT_EQ(chown(run_dir.c_str(), 65534, 65534), 0);
        break;
    case PLAIN_FILE:
        std::ofstream(run_dir) << "keep";
        break;
    }
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    pid_t pid = d.start({"-d", "-m", "/dev/ugen0.2"});
    std::string refusal = "]: run directory " + run_dir + " is not a directory of user " +
                          std::to_string(geteuid()) + "; not used\n";
    // The device is served all the same.
    EXPECT_TRUE(kt::wait_for_text(d.dir().file("stderr"), refusal)) << kt::read_file(d.dir().file("stderr"));
    EXPECT_TRUE(kt::wait_for_text(d.pid_file("ugen0.2"), std::to_string(pid)));
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(kt::path_exists(d.pid_file("ugen0.2")));
    EXPECT_EQ(kt::read_file(victim + "/keep"), "keep");
    if (GetParam() == LINK_TO_DIRECTORY)
        EXPECT_TRUE(is_link(run_dir));
    else if (GetParam() == DIRECTORY_OF_ANOTHER_USER)
        EXPECT_EQ(kt::read_file(run_dir + "/keep"), "keep");
    else
        EXPECT_EQ(kt::read_file(run_dir), "keep");
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonRunDirectory,
                         ::testing::Values(LINK_TO_DIRECTORY, DIRECTORY_OF_ANOTHER_USER, PLAIN_FILE),
                         [](const auto &info) { return std::string(planted_name(info.param)); });

TEST_F(DaemonBinary, PidFileLinkIsNotWrittenThrough)
{
    std::string victim = d.dir().write("victim", "precious");
    ASSERT_EQ(symlink(victim.c_str(), d.pid_file("ugen0.2").c_str()), 0);
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    pid_t pid = d.start({"-d", "-m", "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "]: cannot open or create pidfile\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "]: " + d.pid_file("ugen0.2") + ": Too many levels of symbolic links\n")) << r.err;
    EXPECT_EQ(kt::read_file(victim), "precious");
    EXPECT_TRUE(is_link(d.pid_file("ugen0.2")));
    EXPECT_FALSE(kt::path_exists(d.run_dir("ugen0.2")));
}

// A link put in place of the key map while the daemon runs is replaced by
// the file, not written through; the file's mode does not depend on the umask.
TEST_F(DaemonBinary, KeymapLinkIsReplacedNotFollowed)
{
    std::string victim = d.dir().write("victim", "precious");
    d.set_env("KELMO_SIM_VKBD", d.dir().file("vkbd.log"));
    d.set_scenario(scenario(std::string("device bus 0 address 2 vendor 0x1234 product 0xabcd\n") + kConsumer +
                            "sleep 1500\nreport e2 00\nreport 00 00\nhold\n"));
    mode_t old = umask(0);
    pid_t pid = d.start({"-d", "-o", "/dev/ugen0.2"});
    umask(old);
    std::string keymap = d.run_dir("ugen0.2") + "/cc_keymap";
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
    ASSERT_EQ(symlink(victim.c_str(), keymap.c_str()), 0);
    ASSERT_TRUE(kt::eventually([&] { return !is_link(keymap) && kt::path_exists(keymap); }));
    ASSERT_TRUE(kt::wait_for_text(keymap, "}\n}\n"));
    EXPECT_EQ(kt::read_file(keymap), "0x1234:0xabcd={\n\tcc_keymap={\n\t\tMute=\"0x54\"\n\t}\n}\n");
    struct stat st;
    ASSERT_EQ(stat(keymap.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(kt::read_file(victim), "precious");
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1);
    expect_no_traces("ugen0.2");
    EXPECT_EQ(kt::read_file(victim), "precious");
}

// An action command, and whatever it leaves running, ends with the daemon.
// In commands $$ is a $ for the shell; the command writes the pid of a
// process of its group to a file.
struct ActionCase {
    const char *what;
    std::string command;
};

class DaemonAction : public DaemonBinary, public ::testing::WithParamInterface<ActionCase> {};

bool process_gone(pid_t pid)
{
    std::string stat = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

TEST_P(DaemonAction, EndsWithTheDaemon)
{
    std::string pidf = d.dir().file("action.pid");
    std::string command = GetParam().command;
    for (size_t at; (at = command.find("PIDFILE")) != std::string::npos;)
        command.replace(at, 7, pidf);
    std::string conf = d.dir().write("kelmo.conf", "default = {\n  hidaction = {\n    \"Button:Button1\" 1 0 \"" +
                                                       command + "\"\n  }\n}\n");
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kMouse + "report 01 00 00 00\nhold\n"));
    pid_t pid = d.start({"-d", "-m", "-c", conf, "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_text(pidf, "\n"));
    pid_t action = std::stoi(kt::read_file(pidf));
    ASSERT_FALSE(process_gone(action));
    kill(pid, SIGTERM);
    kt::RunResult r = d.wait(5000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(kt::eventually([&] { return process_gone(action); }));
    if (!process_gone(action))
        kill(action, SIGKILL);
    expect_no_traces("ugen0.2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonAction,
    ::testing::Values(ActionCase{"shell_still_running", "sleep 60 & echo $$! > PIDFILE; wait"},
                      ActionCase{"left_in_the_background", "sleep 60 > /dev/null 2>&1 & echo $$! > PIDFILE"},
                      ActionCase{"ignoring_sigterm", "trap '' TERM; sleep 60 & echo $$! > PIDFILE; wait"}),
    [](const auto &info) { return std::string(info.param.what); });

// SIGHUP: HID actions and key maps come from the file read again; what
// needs a restart is said so; a file with errors leaves the old one in use.
TEST_F(DaemonBinary, SighupReloadsTheConfiguration)
{
    std::string log = d.dir().file("actions.log");
    auto config = [&](const std::string &word, const std::string &code, const std::string &more) {
        return "default = {\n" + more + "  cc_keymap = { Mute = \"" + code +
               "\" }\n  hidaction = {\n    \"Button:Button1\" 1 0 \"echo " + word + " >> " + log +
               "\"\n  }\n}\n";
    };
    std::string conf = d.dir().write("kelmo.conf", config("old", "0x30", ""));
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_env("KELMO_SIM_VKBD", d.dir().file("vkbd.log"));
    // A press soon after the start and one well after the reload, on both interfaces.
    const std::string presses = "sleep 300\n%s\n%s\nsleep 2700\n%s\n%s\nhold\n";
    char mouse[256], consumer[256];
    snprintf(mouse, sizeof mouse, presses.c_str(), "report 01 00 00 00", "report 00 00 00 00",
             "report 01 00 00 00", "report 00 00 00 00");
    snprintf(consumer, sizeof consumer, presses.c_str(), "report e2 00", "report 00 00", "report e2 00",
             "report 00 00");
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kMouse + mouse + kConsumer + consumer));
    pid_t pid = d.start({"-d", "-m", "-o", "-c", conf, "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_text(log, "old\n"));
    ASSERT_TRUE(kt::wait_for_text(d.dir().file("vkbd.log"), "0xb0"));

    d.dir().write("kelmo.conf", config("new", "0x31", "  kbd_attach = \"yes\"\n"));
    kill(pid, SIGHUP);
    std::string err = d.dir().file("stderr");
    EXPECT_TRUE(kt::wait_for_text(err, "]: configuration reloaded from " + conf + "\n"));
    EXPECT_TRUE(kt::wait_for_text(err, "]: ugen0.2[0] kbd_attach changed: it takes effect when kelmo is restarted\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "new\n"));
    ASSERT_TRUE(kt::wait_for_text(d.dir().file("vkbd.log"), "0xb1"));
    EXPECT_EQ(kt::read_file(log), "old\nnew\n");
    EXPECT_EQ(kt::read_file(d.dir().file("vkbd.log")), "vkbd 0 0x30\nvkbd 0 0xb0\nvkbd 0 0x31\nvkbd 0 0xb1\n");

    d.dir().write("kelmo.conf", "default = {\n  hidaction = {\n}\n");
    kill(pid, SIGHUP);
    EXPECT_TRUE(kt::wait_for_text(err, "]: configuration not reloaded from " + conf + "; the one in use is kept\n"));
    std::string text = kt::read_file(err);
    EXPECT_TRUE(contains(text, "]: Syntax error in config file " + conf + ", line 3\n")) << text;
    EXPECT_TRUE(contains(text, "]: parsing stopped at '}'\n")) << text;
    EXPECT_EQ(kill(pid, 0), 0);

    kill(pid, SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1);
    expect_no_traces("ugen0.2");
}

// A relative -c path names the file in the directory kelmo was started in,
// also for a reload in the background, which runs in /.
TEST_F(DaemonBinary, RelativeConfigPathIsReloadedInTheBackground)
{
    std::string log = d.dir().file("actions.log");
    auto config = [&](const std::string &word) {
        return "default = { hidaction = { \"Button:Button1\" 1 0 \"echo " + word + " >> " + log + "\" } }\n";
    };
    d.dir().write("kelmo.conf", config("old"));
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(std::string("device bus 0 address 2\n") + kMouse +
                            "sleep 300\nreport 01 00 00 00\nreport 00 00 00 00\nsleep 2700\n"
                            "report 01 00 00 00\nreport 00 00 00 00\nhold\n"));
    d.set_cwd(d.dir().path());
    kt::RunResult parent = d.run({"-m", "-c", "kelmo.conf", "/dev/ugen0.2"});
    EXPECT_EQ(parent.status, 0);
    ASSERT_TRUE(kt::wait_for_text(log, "old\n"));
    pid_t pid = std::stoi(kt::read_file(d.pid_file("ugen0.2")));
    d.dir().write("kelmo.conf", config("new"));
    kill(pid, SIGHUP);
    EXPECT_TRUE(kt::wait_for_text(log, "new\n"));
    EXPECT_EQ(kt::read_file(log), "old\nnew\n");
    kill(pid, SIGTERM);
    EXPECT_TRUE(kt::eventually([&] {
        return !kt::path_exists(d.pid_file("ugen0.2")) && !kt::path_exists(d.run_dir("ugen0.2"));
    }));
}

}  // namespace
