// The daemon binary on scripted devices: what it asks of the device, what it
// makes of the answers, and what reaches the console mouse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_runner.h"
#include "paths.h"

namespace {

using kt::contains;
using kt::lines_starting;

// A mouse: 3 buttons, X, Y and wheel (4-byte reports); attached with -m.
const char kMouseRdesc[] =
    "rdesc 05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02\n"
    "rdesc 95 01 75 05 81 01 05 01 09 30 09 31 09 38 15 81 25 7f 75 08 95 03 81 06 c0 c0\n";
const int kMouseRdescLen = 52;

class DaemonScenario : public ::testing::Test {
protected:
    DaemonScenario() { d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log")); }

    kt::RunResult run(const std::string &scn, std::vector<std::string> args)
    {
        d.set_scenario(d.dir().write("test.scn", scn));
        args.push_back("/dev/ugen0.2");
        return d.run(args);
    }

    std::string mouse_log() { return kt::read_file(d.dir().file("mouse.log")); }

    kt::Daemon d;
};

// Where the report descriptor is announced and how it is asked for.
struct FetchCase {
    const char *what;
    std::string interfaces;
    std::string trace;    // a line of standard output at -v
    std::string request;  // the start of a line of the request log
};

class DaemonFetch : public DaemonScenario, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(DaemonFetch, AsksForTheAnnouncedDescriptor)
{
    const FetchCase &c = GetParam();
    kt::RunResult r = run("device bus 0 address 2\n" + c.interfaces + "gone\n", {"-v", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.trace)) << r.out;
    EXPECT_TRUE(contains(d.sim_log(), c.request)) << d.sim_log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFetch,
    ::testing::Values(
        FetchCase{"vendor_descriptor_before_hid_descriptor",
                  std::string("interface class 3\nextra 07 24 01 02 03 04 05\nhid-descriptor\n") + kMouseRdesc +
                      "endpoint 0x81 size 4\n",
                  "ugen0.2[0]-> Report descriptor size = 52\n", "request ugen0.2 81 06 2200 0000 0034 ok 52 :"},
        FetchCase{"physical_entry_before_report_entry",
                  std::string("interface class 3\nextra 0c 21 11 01 00 02 23 99 00 22 34 00\n") + kMouseRdesc +
                      "endpoint 0x81 size 4\n",
                  "ugen0.2[0]-> Report descriptor size = 52\n", "request ugen0.2 81 06 2200 0000 0034 ok 52 :"},
        FetchCase{"position_not_interface_number",
                  std::string("interface class 8 number 0\nendpoint 0x82\n"
                              "interface class 3 number 1\n") +
                      kMouseRdesc + "endpoint 0x81 size 4\n",
                  "ugen0.2[1]-> Report descriptor size = 52\n",
                  // Position 1 happens to be interface number 1 here.
                  "request ugen0.2 81 06 2200 0001 0034 ok 52 :"},
        FetchCase{"numbers_that_differ_from_positions",
                  std::string("interface class 3 number 2\n") + kMouseRdesc +
                      "endpoint 0x81 size 4\ninterface class 3 number 0\n" + kMouseRdesc + "endpoint 0x82 size 4\n",
                  "ugen0.2[1]-> Report descriptor size = 52\n",
                  // Position 0 asks wIndex 0, which is the second interface's number.
                  "request ugen0.2 81 06 2200 0000 0034 ok 52 :"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(DaemonScenario, ShortFetchIsParsedAsFarAsItCame)
{
    // Only the first 4 bytes arrive (a usage page and a usage): no
    // collection, nothing to attach.
    kt::RunResult r = run(std::string("device bus 0 address 2\ninterface class 3\n") + kMouseRdesc +
                              "endpoint 0x81 size 4\nget-report-descriptor short 4\nhold\n",
                          {"-v", "-v", "-m"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(d.sim_log(), "request ugen0.2 81 06 2200 0000 0034 ok 4 : 05 01 09 02\n")) << d.sim_log();
    EXPECT_FALSE(contains(r.out, "HID APPLICATION COLLECTION")) << r.out;
    EXPECT_FALSE(contains(r.out, "HID interface task started")) << r.out;
}

TEST_F(DaemonScenario, CompositeDeviceOpensOneHandlePerRecord)
{
    std::string mouse = std::string("interface class 3\n") + kMouseRdesc;
    kt::RunResult r = run("device bus 0 address 2\n" + mouse + "endpoint 0x81 size 4\nsleep 100\ngone\n" + mouse +
                              "endpoint 0x82 size 4\nhold\n",
                          {"-v", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first pass's handle, then one per record with a bank of 32
    // slots for each of the input thread's transfers.
    EXPECT_EQ(lines_starting(d.sim_log(), "open ugen0.2 32 ok").size(), 1u) << d.sim_log();
    EXPECT_EQ(lines_starting(d.sim_log(), "open ugen0.2 64 ok").size(), 2u) << d.sim_log();
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> HID interface task started\n"));
    EXPECT_TRUE(contains(r.out, "ugen0.2[1]-> HID interface task started\n"));
    // Both threads end when the device is unplugged through either one.
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]->  device detached?\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "ugen0.2[1]->  device detached?\n")) << r.out;
    EXPECT_TRUE(contains(d.sim_log(), "tr-open ugen0.2 81 4096 1 ok"));
    EXPECT_TRUE(contains(d.sim_log(), "tr-open ugen0.2 82 4096 1 ok"));
}

TEST_F(DaemonScenario, EveryTransferOutcomeAndMoreReportsAfterIt)
{
    kt::RunResult r = run(std::string("device bus 0 address 2\ninterface class 3\n") + kMouseRdesc +
                              "endpoint 0x81 size 4\n"
                              "report 01 05 fb 00\n"
                              "report\n"        // zero length: no report
                              "report 02 07\n"  // short: missing bytes are zeros
                              "timeout\nerror\nstall\n"
                              "report 00 00 00 01\n"
                              // read ahead by the queued transfers: unplugged
                              // once the failures were looked at
                              "sleep 50\n"
                              "gone\n",
                          {"-v", "-v", "-v", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> received data(4): 01 05 -5 00 \n")) << r.out;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> received data(0): \n")) << r.out;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> received data(2): 02 07 \n")) << r.out;
    EXPECT_TRUE(contains(r.out, "ugen0.2[0]-> TIMED OUT\n")) << r.out;
    EXPECT_EQ(lines_starting(r.out, "ugen0.2[0]-> transfer error").size(), 2u) << r.out;
    // One console request per delivered report, in order; a zero-length
    // transfer carries none.
    EXPECT_EQ(mouse_log(),
              "mouse 7 5 -5 0 0x001\n"
              "mouse 7 7 0 0 0x004\n"
              "mouse 7 0 0 -1 0x000\n");
}

// A descriptor the parser gives up on (a Pop without a Push) ends its own
// interface; the mouse beside it is served, and a device with nothing else
// ends as one with nothing to attach.
TEST_F(DaemonScenario, FatalDescriptorEndsOnlyItsInterface)
{
    const std::string broken = "interface class 3\nrdesc 05 01 09 02 a1 01 b4 c0\nendpoint 0x81 size 4\nhold\n";
    kt::RunResult r = run("device bus 0 address 2\n" + broken + "interface class 3\n" + kMouseRdesc +
                              "endpoint 0x82 size 4\nreport 01 05 fb 00\nreport 00 00 00 00\ngone\n",
                          {"-d", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "hid_parser: hid_pop state failed")) << r.err;
    EXPECT_TRUE(contains(r.err, "ugen0.2[0] interface not served")) << r.err;
    EXPECT_EQ(mouse_log(), "mouse 7 5 -5 0 0x001\nmouse 7 0 0 0 0x000\n");
    EXPECT_FALSE(kt::path_exists(d.pid_file("ugen0.2")));

    kt::RunResult alone = run("device bus 0 address 2\n" + broken, {"-m", "-v"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(contains(alone.err, "ugen0.2[0] interface not served")) << alone.err;
    EXPECT_FALSE(contains(alone.out, "HID interface task started")) << alone.out;
    EXPECT_FALSE(kt::path_exists(d.pid_file("ugen0.2")));
}

// An endpoint that stays halted however often its halt is cleared: the
// thread backs off to about one transfer a second instead of spinning, and
// still notices the unplugging.
TEST_F(DaemonScenario, StallStormIsRetriedLessAndLessOften)
{
    kt::RunResult r = run(std::string("device bus 0 address 2\ninterface class 3\n") + kMouseRdesc +
                              "endpoint 0x81 size 4\nclear-halt fail pipe\nhalt\n"
                              "interface class 3\n" + kMouseRdesc + "endpoint 0x82 size 4\nsleep 2500\ngone\n",
                          {"-d", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Transfers at 0, 0, 16, 48, 112, 240, 496, 1008 and 2008 ms, each
    // stalled and followed by a clear that fails.
    size_t clears = lines_starting(d.sim_log(), "clear-halt ugen0.2 81 pipe").size();
    EXPECT_GE(clears, 7u) << d.sim_log();
    EXPECT_LE(clears, 12u) << d.sim_log();
}

// A mouse with report ID 1 whose 5-byte reports fill the packet: each is
// followed by a zero-length packet, which carries no report and so belongs
// to no collection; data with an ID no report has does not either.
struct NoAppcolCase {
    const char *what;
    const char *reports;
    bool says_no_appcol;
    const char *mouse;
};

class DaemonScenarioNoAppcol : public DaemonScenario, public ::testing::WithParamInterface<NoAppcolCase> {};

TEST_P(DaemonScenarioNoAppcol, OnlyDataOfNoReportIsReported)
{
    const NoAppcolCase &c = GetParam();
    kt::RunResult r = run(std::string("device bus 0 address 2\ninterface class 3\n"
                                      "rdesc 05 01 09 02 a1 01 85 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01\n"
                                      "rdesc 95 03 75 01 81 02 95 01 75 05 81 01 05 01 09 30 09 31 09 38 15 81\n"
                                      "rdesc 25 7f 75 08 95 03 81 06 c0 c0\n"
                                      "endpoint 0x81 size 5\n") +
                              c.reports + "gone\n",
                          {"-v", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contains(r.out, "received data which doesn't belong to any appcol\n"), c.says_no_appcol) << r.out;
    EXPECT_EQ(mouse_log(), c.mouse);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonScenarioNoAppcol,
    ::testing::Values(NoAppcolCase{"zero-length packet after a full report",
                                   "report 01 01 05 fb 00\nreport\nreport 01 00 00 00 00\nreport\n", false,
                                   "mouse 7 5 -5 0 0x001\nmouse 7 0 0 0 0x000\n"},
                      NoAppcolCase{"report ID of no report", "report 02 01 05 fb 00\n", true, ""}),
    [](const auto &info) { return info.index == 0 ? std::string("ZeroLength") : std::string("UnknownId"); });

// Kernel drivers: what the settings make of a bound interface.
struct KernelCase {
    const char *what;
    const char *driver;
    std::vector<std::string> options;
    bool attached;
    std::vector<std::string> lines;  // trace lines in order, without prefix
};

class DaemonKernel : public DaemonScenario, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(DaemonKernel, Settings)
{
    const KernelCase &c = GetParam();
    std::vector<std::string> args = {"-d", "-m"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    kt::RunResult r = run(std::string("device bus 0 address 2\ninterface class 3\n") + kMouseRdesc +
                              "endpoint 0x81 size 4\n" + c.driver + "\nreport 01 00 00 00\ngone\n",
                          args);
    // The mouse driver was asked for: nothing attached is a failure.
    EXPECT_EQ(r.status, c.attached ? 0 : 1) << r.err;
    std::string want;
    for (const std::string &l : c.lines)
        want += "ugen0.2[0]-> " + l + "\n";
    EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
    EXPECT_EQ(contains(mouse_log(), "mouse 7 0 0 0 0x001"), c.attached) << mouse_log();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DaemonKernel,
    ::testing::Values(
        KernelCase{"no_kernel_driver", "", {}, true, {}},
        KernelCase{"detach", "kernel-driver exclusive", {"-u"}, true, {"Kernel driver is active", "kernel driver detached!"}},
        KernelCase{"detach_fails", "kernel-driver detach-fails", {"-u"}, false,
                   {"Kernel driver is active",
                    "Unable to detach kernel driver: libusb20_dev_detach_kernel_driver failed"}},
        KernelCase{"detach_fails_forced", "kernel-driver detach-fails", {"-u", "-U"}, true,
                   {"Kernel driver is active",
                    "Unable to detach kernel driver: libusb20_dev_detach_kernel_driver failed", "Continue anyway"}},
        KernelCase{"forced", "kernel-driver", {"-U"}, true, {"Kernel driver is active", "Continue anyway"}},
        KernelCase{"neither", "kernel-driver", {}, false,
                   {"Kernel driver is active", "Abort attach since kernel driver is active",
                    "Please try running kelmo with option '-u' to detach the kernel drivers",
                    "or specify option '-U' to force attaching the interface"}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(DaemonScenario, ForcedAttachBesideAnExclusiveDriverEndsTheThreadWithOneLine)
{
    kt::RunResult r = run(std::string("device bus 0 address 2\ninterface class 3\n") + kMouseRdesc +
                              "endpoint 0x81 size 4\nkernel-driver exclusive\nreport 01 00 00 00\n",
                          {"-d", "-m", "-U"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ugen0.2[0] libusb20_tr_open failed")) << r.err;
    EXPECT_EQ(mouse_log(), "");
}

TEST_F(DaemonScenario, ReplaysARecording)
{
    // A tablet frame whose second collection is a mouse with report ID 8;
    // the recording turns its wheel and moves it.
    std::string rec =
        kt::shared_dir() + "/reference/devices/recordings/usbhid-dump-converted/UC-Logic_PF1209__hid-mouse-wheel.hid";
    KT_NEED_SHARED(rec);
    kt::RunResult r = run("device bus 0 address 2\nrecording " + rec + "\n", {"-d", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t mouse_reports = 0;
    for (const std::string &l : lines_starting(kt::read_file(rec), "E: ")) {
        // "E: seconds length bytes..."
        std::vector<std::string> words;
        size_t p = 0;
        while ((p = l.find_first_not_of(' ', p)) != std::string::npos) {
            size_t e = l.find(' ', p);
            words.push_back(l.substr(p, e - p));
            p = e;
        }
        if (words.size() > 3 && words[3] == "08")
            mouse_reports++;
    }
    ASSERT_GT(mouse_reports, 0u);
    std::vector<std::string> requests = lines_starting(mouse_log(), "mouse 7 ");
    EXPECT_EQ(requests.size(), mouse_reports);
    // The first report, 08 00 03 fc 00 00: no button, 3 right, 4 up.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "mouse 7 3 -4 0 0x000");
}

}  // namespace
