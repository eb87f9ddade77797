// The daemon binary with the virtual HID driver on the simulated HID stack
// of the system: what the kernel is given for the collections kelmo's own
// drivers do not take, and what becomes of what the kernel asks.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "daemon_runner.h"
#include "paths.h"

namespace {

using kt::contains;
using kt::lines_starting;

// A keyboard under report ID 1 (8 modifiers, 6 key bytes) and a vendor
// collection: input report 2 (2 bytes), feature report 3 (4 bytes),
// output report 4 (2 bytes).
const char kRdesc[] =
    "rdesc 05 01 09 06 a1 01 85 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02\n"
    "rdesc 95 06 75 08 25 65 19 00 29 65 81 00 c0\n"
    "rdesc 06 00 ff 09 01 a1 01 85 02 09 02 15 00 26 ff 00 75 08 95 02 81 02\n"
    "rdesc 85 03 09 03 95 04 b1 02 85 04 09 04 95 02 91 02 c0\n";
// The vendor collection as the kernel gets it: the global items in effect
// where it starts (Usage Page Keyboard, Logical Minimum 0, Logical Maximum
// 0x65, Report Size 8, Report ID 1, Report Count 6), the collection, and
// the keyboard's collection without anything in it.
const char kVendorOwn[] =
    "rdesc 05 07 15 00 25 65 75 08 85 01 95 06 06 00 ff 09 01 a1 01 85 02 09 02 15 00 26 ff 00 75 08 95 02 81 02 "
    "85 03 09 03 95 04 b1 02 85 04 09 04 95 02 91 02 c0 05 01 09 06 a1 01 c0";

class DaemonUhid : public ::testing::Test {
protected:
    DaemonUhid()
    {
        d.set_env("KELMO_SIM_VKBD", d.dir().file("vkbd.log"));
        d.set_env("KELMO_SIM_UHID", d.dir().file("uhid.log"));
        d.set_env("KELMO_SIM_LOG", d.sim_log_path());
    }

    void requests(const std::string &text)
    {
        d.set_env("KELMO_SIM_UHID_REQUESTS", d.dir().write("requests.txt", text));
    }

    std::string scenario(const std::string &script, const std::string &device_lines = "")
    {
        return d.dir().write("test.scn", "device bus 0 address 2 vendor 0x1234 product 0x5678 bcddevice 0x0111\n"
                                         "product-string Test Pad\n" +
                                             device_lines + "interface class 3\n" + kRdesc +
                                             "endpoint 0x81 size 9\n" + script);
    }

    kt::RunResult run(const std::string &script, std::vector<std::string> args, const std::string &device_lines = "")
    {
        d.set_scenario(scenario(script, device_lines));
        args.insert(args.begin(), "-d");
        args.push_back("/dev/ugen0.2");
        return d.run(args);
    }

    std::string capture() { return kt::read_file(d.dir().file("uhid.log")); }

    kt::Daemon d;
};

TEST_F(DaemonUhid, TheKernelGetsTheCollectionKelmoDoesNotDriveAndItsReportsWhole)
{
    kt::RunResult r = run("sleep 50\nreport 01 00 00 04 00 00 00 00 00\nreport 02 aa bb\nreport 02 cc dd\nsleep 100\ngone\n",
                          {"-k", "-h"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string cap = capture();
    // One device, the vendor collection's: the keyboard is kelmo's own.
    EXPECT_EQ(lines_starting(cap, "uhid 0 create ").size(), 1u) << cap;
    EXPECT_TRUE(lines_starting(cap, "uhid 1 ").empty()) << cap;
    EXPECT_TRUE(contains(cap, std::string("uhid 0 create bus 0x0003 vendor 0x1234 product 0x5678 version 0x0111 "
                                          "name \"Test Pad\" phys \"\" uniq \"\" ") +
                                  kVendorOwn + "\n"))
        << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 input "),
              (std::vector<std::string>{"uhid 0 input 02 aa bb", "uhid 0 input 02 cc dd"}));
    // Unplugging removes it.
    EXPECT_EQ(lines_starting(cap, "uhid 0 destroy").size(), 1u) << cap;
    // The keyboard typed on kelmo's own keyboard.
    EXPECT_TRUE(contains(kt::read_file(d.dir().file("vkbd.log")), "vkbd 0 0x1e")) << r.err;
}

TEST_F(DaemonUhid, RequestsOfTheKernelBecomeControlRequestsAndAreAnswered)
{
    requests("0 get-report feature 3\n"
             "0 set-report feature 3 03 01 02 03 04\n"
             "0 output 04 11 22\n"
             "0 get-report input 2\n"
             "0 get-report feature 9   # no such report in the collection\n");
    kt::RunResult r = run("sleep 300\ngone\n", {"-k", "-h"},
                          "request 0xa1 0x01 0x0303 0 ok data 03 10 20 30 40\n"
                          "request 0xa1 0x01 0x0102 0 fail pipe\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = d.sim_log();
    EXPECT_TRUE(contains(log, "request ugen0.2 a1 01 0303 0000 0005 ok 5 : 03 10 20 30 40\n")) << log;
    EXPECT_TRUE(contains(log, "request ugen0.2 21 09 0303 0000 0005 ok 5 : 03 01 02 03 04\n")) << log;
    EXPECT_TRUE(contains(log, "request ugen0.2 21 09 0204 0000 0003 ok 3 : 04 11 22\n")) << log;
    EXPECT_TRUE(contains(log, "request ugen0.2 a1 01 0102 0000 0003 pipe 0")) << log;
    EXPECT_FALSE(contains(log, "a1 01 0309")) << log;
    const std::string cap = capture();
    EXPECT_EQ(lines_starting(cap, "uhid 0 get-report-reply "),
              (std::vector<std::string>{"uhid 0 get-report-reply 1 err 0 03 10 20 30 40",
                                        "uhid 0 get-report-reply 3 err 5",     // EIO: the device stalled
                                        "uhid 0 get-report-reply 4 err 22"}))  // EINVAL: not the collection's
        << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 set-report-reply "),
              (std::vector<std::string>{"uhid 0 set-report-reply 2 err 0"}));
}

TEST_F(DaemonUhid, ADeviceThatNeverAnswersHoldsOnlyThatRequest)
{
    requests("0 get-report feature 3\n");
    kt::RunResult r = run("sleep 100\nreport 02 01 01\nsleep 100\nreport 02 02 02\nsleep 100\ngone\n", {"-k", "-h"},
                          "request 0xa1 0x01 0x0303 0 hang\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string cap = capture();
    // The reports went through while the request waited; the unplugging
    // ended it.
    EXPECT_EQ(lines_starting(cap, "uhid 0 input "),
              (std::vector<std::string>{"uhid 0 input 02 01 01", "uhid 0 input 02 02 02"}));
    EXPECT_EQ(lines_starting(cap, "uhid 0 get-report-reply "),
              (std::vector<std::string>{"uhid 0 get-report-reply 1 err 19"}))  // ENODEV
        << cap;
}

TEST_F(DaemonUhid, SigtermRemovesTheDevice)
{
    d.set_scenario(scenario("hold\n"));
    d.start({"-d", "-k", "-h", "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_text(d.dir().file("uhid.log"), "uhid 0 create "));
    ASSERT_TRUE(kt::wait_for_text(d.pid_file("ugen0.2"), "\n") || kt::path_exists(d.pid_file("ugen0.2")));
    kill(d.pid(), SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_starting(capture(), "uhid 0 destroy").size(), 1u) << capture();
}

TEST_F(DaemonUhid, AReloadKeepsTheDevice)
{
    const std::string conf = d.dir().write("kelmo.conf", "default = { kbd_attach = \"yes\" }\n");
    d.set_scenario(scenario("hold\n"));
    d.start({"-d", "-h", "-c", conf, "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_text(d.dir().file("uhid.log"), "uhid 0 create "));
    kill(d.pid(), SIGHUP);
    // The log (standard error) says when the reload is done.
    ASSERT_TRUE(kt::wait_for_text(d.dir().file("stderr"), "configuration reloaded from "));
    EXPECT_TRUE(lines_starting(capture(), "uhid 0 destroy").empty()) << capture();
    kill(d.pid(), SIGTERM);
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string cap = capture();
    EXPECT_EQ(lines_starting(cap, "uhid 0 create ").size(), 1u) << cap;
    EXPECT_TRUE(lines_starting(cap, "uhid 1 ").empty()) << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 destroy").size(), 1u) << cap;
}

TEST_F(DaemonUhid, VhidCuseKeepsTheNode)
{
    const std::string conf = d.dir().write("kelmo.conf", "default = { vhid_cuse = \"yes\" }\n");
    kt::RunResult r = run("sleep 50\ngone\n", {"-v", "-k", "-h", "-c", conf});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "vhid device created: uvhid")) << r.out;
    EXPECT_TRUE(capture().empty()) << capture();
}

TEST_F(DaemonUhid, ACollectionTooBigForTheKernelGetsNothingAndTheOthersGoOn)
{
    // A vendor collection of 2100 usages (4200 bytes of Usage items), then
    // the small one.
    std::string big = "rdesc 06 00 fe 09 01 a1 01 85 05 75 08 95 01\n";
    for (int i = 0; i < 2100; i++)
        big += "rdesc 09 01\n";
    big += "rdesc 81 02 c0\n";
    d.set_scenario(d.dir().write("test.scn", "device bus 0 address 2 vendor 0x1234 product 0x5678\n"
                                             "interface class 3\n" + big +
                                                 "rdesc 06 00 ff 09 01 a1 01 85 02 09 02 75 08 95 02 81 02 c0\n"
                                                 "endpoint 0x81 size 9\nsleep 50\nreport 02 01 02\nsleep 50\ngone\n"));
    kt::RunResult r = d.run({"-d", "-h", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ugen0.2[0] report descriptor too big!")) << r.err;
    const std::string cap = capture();
    EXPECT_EQ(lines_starting(cap, "uhid 0 create ").size(), 1u) << cap;
    EXPECT_TRUE(lines_starting(cap, "uhid 1 ").empty()) << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 input "), (std::vector<std::string>{"uhid 0 input 02 01 02"}));
}

// A touch screen (ID 1: Tip Switch, Contact Identifier, X), a Mouse (ID 2:
// two buttons, X, Y) and a vendor collection (ID 3: a 2-byte feature
// report), one interface.
const char kTouchMouseVendor[] =
    "rdesc 05 0d 09 04 a1 01 85 01 09 22 a1 02 09 42 15 00 25 01 75 01 95 01 81 02 95 07 81 03\n"
    "rdesc 09 51 25 0f 75 08 95 01 81 02 05 01 09 30 26 ff 00 81 02 c0 c0\n"
    "rdesc 05 01 09 02 a1 01 85 02 09 01 a1 00 05 09 19 01 29 02 15 00 25 01 75 01 95 02 81 02\n"
    "rdesc 95 06 81 03 05 01 09 30 09 31 15 81 25 7f 75 08 95 02 81 06 c0 c0\n"
    "rdesc 06 00 ff 09 01 a1 01 85 03 09 02 15 00 26 ff 00 75 08 95 02 b1 02 c0\n";
const char kTouchMouseVendorBytes[] =
    "05 0d 09 04 a1 01 85 01 09 22 a1 02 09 42 15 00 25 01 75 01 95 01 81 02 95 07 81 03 "
    "09 51 25 0f 75 08 95 01 81 02 05 01 09 30 26 ff 00 81 02 c0 c0 "
    "05 01 09 02 a1 01 85 02 09 01 a1 00 05 09 19 01 29 02 15 00 25 01 75 01 95 02 81 02 "
    "95 06 81 03 05 01 09 30 09 31 15 81 25 7f 75 08 95 02 81 06 c0 c0 "
    "06 00 ff 09 01 a1 01 85 03 09 02 15 00 26 ff 00 75 08 95 02 b1 02 c0";

TEST_F(DaemonUhid, TheMouseBesideATouchScreenGoesWithItToTheKernelInOneDevice)
{
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    requests("0 get-report feature 3\n");
    d.set_scenario(d.dir().write(
        "touch.scn", std::string("device bus 0 address 2 vendor 0x1234 product 0x5678 bcddevice 0x0111\n"
                                 "product-string Test Touch\ninterface class 3\n") +
                         kTouchMouseVendor +
                         "endpoint 0x81 size 9\nrequest 0xa1 0x01 0x0303 0 ok data 03 07 08\n"
                         "sleep 50\nreport 01 01 03 80\nreport 02 01 05 fb\nsleep 100\ngone\n"));
    kt::RunResult r = d.run({"-d", "-m", "-h", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string cap = capture();
    // One device holds all three: the interface's descriptor as it is.
    EXPECT_EQ(lines_starting(cap, "uhid 0 create ").size(), 1u) << cap;
    EXPECT_TRUE(lines_starting(cap, "uhid 1 ").empty()) << cap;
    EXPECT_TRUE(contains(cap, std::string(" uniq \"\" rdesc ") + kTouchMouseVendorBytes + "\n")) << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 input "),
              (std::vector<std::string>{"uhid 0 input 01 01 03 80", "uhid 0 input 02 01 05 fb"}));
    // The vendor collection's feature report is fetched through it.
    EXPECT_EQ(lines_starting(cap, "uhid 0 get-report-reply "),
              (std::vector<std::string>{"uhid 0 get-report-reply 1 err 0 03 07 08"}))
        << cap;
    // kelmo's own pointer moved for no report.
    EXPECT_EQ(kt::read_file(d.dir().file("mouse.log")), "") << r.err;
}

TEST_F(DaemonUhid, AKeypadBesideATouchScreenGoesWithItAndAKeyboardStaysKelmos)
{
    // The touch screen, a keypad (ID 4) and a keyboard (ID 5), one key
    // byte each.
    const std::string keypad = "05 01 09 07 a1 01 85 04 05 07 19 00 29 65 15 00 25 65 75 08 95 01 81 00 c0";
    const std::string keyboard = "05 01 09 06 a1 01 85 05 05 07 19 00 29 65 15 00 25 65 75 08 95 01 81 00 c0";
    const std::string touch = kTouchMouseVendor;
    d.set_scenario(d.dir().write(
        "keys.scn", "device bus 0 address 2 vendor 0x1234 product 0x5678\ninterface class 3\n" +
                        touch.substr(0, touch.find("rdesc 05 01 09 02")) + "rdesc " + keypad + "\nrdesc " + keyboard +
                        "\nendpoint 0x81 size 9\nsleep 50\nreport 04 1e\nreport 04 00\nreport 05 1f\nreport 05 00\n"
                        "sleep 100\ngone\n"));
    kt::RunResult r = d.run({"-d", "-k", "-h", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string cap = capture();
    EXPECT_EQ(lines_starting(cap, "uhid 0 create ").size(), 1u) << cap;
    EXPECT_TRUE(lines_starting(cap, "uhid 1 ").empty()) << cap;
    // The touch screen and the keypad as they are, the keyboard empty.
    EXPECT_TRUE(contains(cap, " 26 ff 00 81 02 c0 c0 " + keypad + " 05 01 09 06 a1 01 c0\n")) << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 input "),
              (std::vector<std::string>{"uhid 0 input 04 1e", "uhid 0 input 04 00"}));
    // Only the keyboard's key (2, scan code 0x03) was typed by kelmo.
    const std::string keys = kt::read_file(d.dir().file("vkbd.log"));
    EXPECT_TRUE(contains(keys, "vkbd 0 0x03")) << keys;
    EXPECT_FALSE(contains(keys, "0x02")) << keys;
}

TEST_F(DaemonUhid, AMouseWithoutADigitizerBesideItStaysKelmos)
{
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    // The mouse and the vendor collection of the touch screen's interface.
    const std::string rdesc = kTouchMouseVendor;
    d.set_scenario(d.dir().write(
        "mouse.scn", "device bus 0 address 2 vendor 0x1234 product 0x5678\ninterface class 3\n" +
                         rdesc.substr(rdesc.find("rdesc 05 01 09 02")) +
                         "endpoint 0x81 size 9\nsleep 50\nreport 02 01 05 fb\nsleep 100\ngone\n"));
    kt::RunResult r = d.run({"-d", "-m", "-h", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string cap = capture();
    // The vendor collection alone (the state its start inherits first), the
    // mouse empty after it.
    EXPECT_TRUE(contains(cap, " uniq \"\" rdesc 05 01 15 81 25 7f 75 08 85 02 95 02 06 00 ff 09 01 a1 01 85 03 09 02 "
                              "15 00 26 ff 00 75 08 95 02 b1 02 c0 05 01 09 02 a1 01 c0\n"))
        << cap;
    EXPECT_TRUE(lines_starting(cap, "uhid 0 input ").empty()) << cap;
    EXPECT_NE(kt::read_file(d.dir().file("mouse.log")), "") << r.err;
}

TEST_F(DaemonUhid, AMouseWhoseDriverCannotAttachGoesToTheKernel)
{
    // The console cannot be opened: the mouse driver's attach fails.
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("no-such-dir/mouse.log"));
    d.set_scenario(d.dir().write("mouse.scn", "device bus 0 address 2 vendor 0x1234 product 0x5678\ninterface class 3\n"
                                              "rdesc 05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 02 15 00 25 01\n"
                                              "rdesc 75 01 95 02 81 02 95 06 81 03 05 01 09 30 09 31 15 81 25 7f\n"
                                              "rdesc 75 08 95 02 81 06 c0 c0\n"
                                              "endpoint 0x81 size 9\nsleep 50\nreport 01 05 fb\nsleep 100\ngone\n"));
    kt::RunResult r = d.run({"-d", "-m", "-h", "/dev/ugen0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "could not open /dev/consolectl")) << r.err;
    const std::string cap = capture();
    EXPECT_TRUE(contains(cap, " uniq \"\" rdesc 05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 02 15 00 25 01 75 01 95 02 "
                              "81 02 95 06 81 03 05 01 09 30 09 31 15 81 25 7f 75 08 95 02 81 06 c0 c0\n"))
        << cap;
    EXPECT_EQ(lines_starting(cap, "uhid 0 input "), (std::vector<std::string>{"uhid 0 input 01 05 fb"})) << cap;
}

}  // namespace
