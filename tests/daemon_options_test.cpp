// Options as the daemon reads them, in process. Options that end the
// process (-V, unknown ones) are covered by the binary's tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/config.h"
#include "daemon/config_parser.h"
#include "daemon/daemon.h"
#include "hid/trace.h"

namespace {

// Returns optind after parsing, so that the operand position can be checked.
int parse(const std::vector<std::string> &args)
{
    // The parser's results live in globals, so each call first puts them back to known values;
    // otherwise counts and switches from an earlier parse would show up in the next check.
    verbose = debug = dump_rdesc = 0;
    memset(&option_config, 0, sizeof option_config);
    config_file = "/usr/local/etc/kelmo.conf";
    // Static, because argv points into these strings and the parser may keep such pointers in its
    // settings; they stay valid until the next call replaces the contents.
    static std::vector<std::string> keep;
    keep = args;
    // getopt starts at index 1, so slot 0 has to hold a program name.
    keep.insert(keep.begin(), "kelmo");
    static std::vector<char *> argv;
    argv.clear();
    for (auto &a : keep)
        argv.push_back(a.data());
    // Terminates the array as main's argv is, without being counted in the argc passed below.
    argv.push_back(nullptr);
    optind = 0;  // full re-initialisation of getopt
    daemon_parse_options((int)keep.size(), argv.data());
    return optind;
}

// The member pointer lets one test body check whichever setting the switch controls.
struct SwitchCase {
    const char *option;
    int32_t device_config::*field;
};

class DaemonSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DaemonSwitch, SetsOnlyItsSetting)
{
    const SwitchCase &c = GetParam();
    parse({c.option, "/dev/ugen0.2"});
    const int32_t device_config::*all[] = {
        &device_config::mouse_attach, &device_config::kbd_attach, &device_config::vhid_attach,
        &device_config::cc_attach, &device_config::vhid_strip_id,
        &device_config::detach_kernel_driver, &device_config::forced_attach,
    };
    // With -k, for example, kbd_attach must be 1 and the other six 0. A new switch setting has to
    // join the list above to be covered.
    for (auto f : all)
        EXPECT_EQ(option_config.*f, f == c.field ? 1 : 0) << c.option;
    EXPECT_EQ(debug, 0);
    EXPECT_EQ(verbose, 0);
}

INSTANTIATE_TEST_SUITE_P(Options, DaemonSwitch,
                         ::testing::Values(SwitchCase{"-h", &device_config::vhid_attach},
                                           SwitchCase{"-k", &device_config::kbd_attach},
                                           SwitchCase{"-m", &device_config::mouse_attach},
                                           SwitchCase{"-o", &device_config::cc_attach},
                                           SwitchCase{"-s", &device_config::vhid_strip_id},
                                           SwitchCase{"-u", &device_config::detach_kernel_driver},
                                           SwitchCase{"-U", &device_config::forced_attach}));

TEST(DaemonOptions, RepeatedVerboseCountsAndStaysInForeground)
{
    parse({"-v", "-v", "-v", "/dev/ugen0.2"});
    EXPECT_EQ(verbose, 3);
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(dump_rdesc, 0);
    // Gives 2 and not 5, since parse() cleared the earlier three.
    parse({"-vv", "/dev/ugen0.2"});
    EXPECT_EQ(verbose, 2);
}

TEST(DaemonOptions, DumpKeepsForegroundWithoutVerbose)
{
    parse({"-D", "/dev/ugen0.2"});
    EXPECT_EQ(dump_rdesc, 1);
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(verbose, 0);
    parse({"-d", "/dev/ugen0.2"});
    EXPECT_EQ(dump_rdesc, 0);
    EXPECT_EQ(debug, 1);
}

TEST(DaemonOptions, LastConfigFileAndDeviceNameWin)
{
    // Covers the option argument both as a separate word and joined to its letter.
    parse({"-c", "/a.conf", "-H", "one", "-c", "/b.conf", "-Htwo", "/dev/ugen0.2"});
    EXPECT_STREQ(config_file, "/b.conf");
    EXPECT_STREQ(option_config.vhid_devname, "two");
}

TEST(DaemonOptions, ArgumentsAfterTheOperandAreIgnored)
{
    int ind = parse({"-k", "/dev/ugen0.2", "-m", "-v"});
    // Index 2 is the device in kelmo, -k, device, -m, -v. If getopt moved later options ahead of
    // the operand, it would be 4.
    EXPECT_EQ(ind, 2);
    EXPECT_EQ(option_config.kbd_attach, 1);
    EXPECT_EQ(option_config.mouse_attach, 0);
    EXPECT_EQ(verbose, 0);
}

TEST(DaemonOptions, DefaultConfigFile)
{
    // parse() stored this path beforehand, so the check is that parsing without -c leaves it
    // alone.
    parse({"/dev/ugen0.2"});
    EXPECT_STREQ(config_file, "/usr/local/etc/kelmo.conf");
}

}  // namespace
