// The end of the daemon: its input threads end and every collection is
// detached first, so that no thread a device started (the input threads,
// the keyboard's repeat and LED tasks, the CUSE workers of a virtual HID
// node) still runs when the process ends, whether the device went away or
// a signal ended the daemon, also while a transfer waits for a report
// that never comes. A library preloaded into the daemon counts those
// threads when it calls _exit.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "driver_testutil.h"
#include "paths.h"

namespace {

using kt::contains;

// A boot keyboard (-k) and a vendor collection (-h, on a CUSE node).
const char kDevice[] =
    "device bus 0 address 2 vendor 0x1234 product 0x5678\n"
    "interface class 3 subclass 1 protocol 1\n"
    "rdesc 05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02\n"
    "rdesc 95 01 75 08 81 01 95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01\n"
    "rdesc 95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00 c0\n"
    "endpoint 0x81 size 8\n"
    "sleep 50\nreport 00 00 0b 00 00 00 00 00\nreport 00 00 00 00 00 00 00 00\n";
const char kVendor[] =
    "interface class 3\n"
    "rdesc 06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 04 81 02 c0\n"
    "endpoint 0x82 size 4\n";

struct exit_case {
    const char *what;
    const char *end;  // how the keyboard's interface goes on after its reports
    int sig;          // sent once the threads run; 0: the device goes away
    int status;
};

void PrintTo(const exit_case &c, std::ostream *os)
{
    *os << c.what;
}

class DaemonExit : public ::testing::TestWithParam<exit_case> {};

TEST_P(DaemonExit, NoDriverThreadIsLeftRunning)
{
    const exit_case &c = GetParam();
    if (kt::exit_threads_lib().empty())
        GTEST_SKIP() << "no /proc here to count the daemon's threads";
    kt::Daemon d;
    const std::string count = d.dir().file("exit-threads");
    d.set_env("LD_PRELOAD", kt::exit_threads_lib());
    // A sanitizer runtime linked as a library would refuse to come second.
    const char *asan = std::getenv("ASAN_OPTIONS");
    d.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    d.set_env("KELMO_TEST_EXIT_THREADS", count);
    d.set_env("KELMO_SIM_VKBD", d.dir().file("vkbd.log"));
    const std::string conf = d.dir().write("kelmo.conf", "default = { vhid_cuse = \"yes\" }\n");
    d.set_scenario(d.dir().write("test.scn", std::string(kDevice) + c.end + kVendor + "hold\n"));
    const pid_t pid = d.start({"-d", "-v", "-k", "-h", "-c", conf, "/dev/ugen0.2"});
    if (c.sig) {
        // Two keyboard tasks, the node's two workers and both interfaces'
        // input threads.
        EXPECT_TRUE(kt::eventually([pid] { return kt::thread_count(pid) == 6; }));
        kill(pid, c.sig);
    }
    kt::RunResult r = d.wait();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.out, "vhid device created: uvhid0")) << r.out;
    EXPECT_EQ(kt::read_file(count), "0\n") << "device threads running at the end of the process";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DaemonExit,
    ::testing::Values(exit_case{"unplugged", "sleep 100\ngone\n", 0, 0}, exit_case{"sigterm", "hold\n", SIGTERM, 1},
                      exit_case{"sigint", "hold\n", SIGINT, 1}),
    [](const ::testing::TestParamInfo<exit_case> &i) { return std::string(i.param.what); });

}  // namespace
