// The daemon binary from start to exit, on scenarios of the simulated bus:
// options, messages, exit statuses, the pid file and the run directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

const std::string kOneMouse = std::string("device bus 0 address 2\n") + kMouse + "hold\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFailure,
    ::testing::Values(
        FailureCase{"not_on_the_bus", kOneMouse, "/dev/ugen0.9", 1, "ugen0.9 not found"},
        FailureCase{"operand_does_not_parse", kOneMouse, "/dev/mouse0", 1, "mouse0 not found"},
        FailureCase{"no_backend", "backend fail\n" + kOneMouse, "/dev/ugen0.2", 1, "can not alloc backend"},
        FailureCase{"first_open_fails", kOneMouse + "open fail access\n", "/dev/ugen0.2", 1,
                    "libusb20_dev_open ugen0.2 failed"},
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
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    pid_t first = d.start({"-d", "-m", "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_text(d.pid_file("ugen0.2"), std::to_string(first)));
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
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
    d.set_env("KELMO_SIM_MOUSE", d.dir().file("mouse.log"));
    d.set_scenario(scenario(kOneMouse));
    pid_t pid = d.start({"-d", "-m", "/dev/ugen0.2"});
    ASSERT_TRUE(kt::wait_for_text(d.pid_file("ugen0.2"), std::to_string(pid)));
    ASSERT_TRUE(kt::wait_for_path(d.run_dir("ugen0.2")));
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
    for (int i = 0; i < 1000 && kill(child, 0) == 0; i++)
        usleep(5000);
    expect_no_traces("ugen0.2");
}

}  // namespace
