// Scenario files and hid-recorder imports: what a scenario says ends up in
// the device records the simulated bus plays, and every fault is reported
// with its file and line.
#include "platform/sim/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_runner.h"
#include "paths.h"
#include "platform/usb.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fails the test with EXPECT rather than ASSERT because gtest's ASSERT macros need a function
// returning void. A failed parse therefore still hands back s, so callers check sizes with ASSERT,
// or index with at(), before they look inside.
scenario parse_ok(const std::string &text, const std::string &path = "t.scn")
{
    scenario s;
    std::string err;
    EXPECT_TRUE(scenario_parse(text, path, &s, &err)) << err;
    return s;
}

// The default path is only a label: the parser puts it in front of its messages, which is why the
// expected texts begin with "t.scn:" and no such file has to exist.
std::string parse_error(const std::string &text, const std::string &path = "t.scn")
{
    scenario s;
    std::string err;
    EXPECT_FALSE(scenario_parse(text, path, &s, &err));
    return err;
}

// Written as two digits and a space per byte, so byte k starts at offset 3 * k. The pieces end in
// a space to keep that spacing across the joins; ReportDescriptorGetsStandardHidDescriptor relies
// on it when it cuts the string.
const std::string KBD_RDESC_HEX =
    "05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01 "
    "95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 65 05 07 "
    "19 00 29 65 81 00 c0";  // boot keyboard, 63 bytes

TEST(ScenarioParse, DeviceDefaults)
{
    scenario s = parse_ok("device bus 3 address 7\n");
    ASSERT_EQ(s.devices.size(), 1u);
    const scn_device &d = s.devices[0];
    EXPECT_EQ(d.bus, 3);
    EXPECT_EQ(d.address, 7);
    EXPECT_EQ(d.idVendor, 0);
    EXPECT_EQ(d.idProduct, 0);
    // Not every default is zero: an omitted bcddevice gives 0x0100 and an omitted config-value
    // gives 1.
    EXPECT_EQ(d.bcdDevice, 0x0100);
    EXPECT_EQ(d.bConfigurationValue, 1);
    EXPECT_TRUE(d.interfaces.empty());
    EXPECT_TRUE(d.open_rules.empty());
    EXPECT_TRUE(s.backend_rules.empty());
}

TEST(ScenarioParse, StringsPortsAndController)
{
    // The text after a string keyword runs to the end of the line or to '#', and runs of blanks
    // inside it shrink to one space: "Gaming   Mouse G5 # not the name" becomes "Gaming Mouse G5".
    scenario s = parse_ok("device bus 1 address 2 ports 1.4.255 controller 0000:00:14.0\n"
                          "  product-string   Gaming   Mouse G5 # not the name\n"
                          "  manufacturer-string Logitech\n"
                          "  serial-string 0123-ABCD\n"
                          "device bus 1 address 3 ports 7\n");
    // ASSERT and not EXPECT, since the lines below index the vector with [] and reading past its
    // end is undefined behaviour.
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].strings[SCN_PRODUCT_STRING], "Gaming Mouse G5");
    EXPECT_EQ(s.devices[0].strings[SCN_MANUFACTURER_STRING], "Logitech");
    EXPECT_EQ(s.devices[0].strings[SCN_SERIAL_STRING], "0123-ABCD");
    EXPECT_EQ(s.devices[0].ports, (std::vector<uint8_t>{1, 4, 255}));
    EXPECT_EQ(s.devices[0].controller, "0000:00:14.0");
    // Strings and controller belong to one device: the second device starts empty and inherits
    // nothing from the first.
    EXPECT_EQ(s.devices[1].strings[SCN_PRODUCT_STRING], "");
    EXPECT_EQ(s.devices[1].strings[SCN_MANUFACTURER_STRING], "");
    EXPECT_EQ(s.devices[1].strings[SCN_SERIAL_STRING], "");
    EXPECT_EQ(s.devices[1].ports, std::vector<uint8_t>{7});
    EXPECT_EQ(s.devices[1].controller, "");

    // The port rows sit just outside the limits: 0 and 256 around 1 to 255, an empty part in
    // '1..2', and eight numbers where seven are allowed. The long controller name has 64
    // characters, one over the limit of 63. A comment after product-string counts as no text at
    // all.
    const struct {
        const char *text, *error;
    } faults[] = {
        {"device bus 1 address 2 ports 0\n", "t.scn:1: bad port path '0' (1 to 7 port numbers from 1 to 255, separated by dots)"},
        {"device bus 1 address 2 ports 1..2\n", "t.scn:1: bad port path '1..2' (1 to 7 port numbers from 1 to 255, separated by dots)"},
        {"device bus 1 address 2 ports 1.256\n", "t.scn:1: bad port path '1.256' (1 to 7 port numbers from 1 to 255, separated by dots)"},
        {"device bus 1 address 2 ports 1.2.3.4.5.6.7.8\n",
         "t.scn:1: bad port path '1.2.3.4.5.6.7.8' (1 to 7 port numbers from 1 to 255, separated by dots)"},
        {"device bus 1 address 2 ports\n", "t.scn:1: missing value after 'ports'"},
        {"device bus 1 address 2\nproduct-string # nothing\n", "t.scn:2: missing text after 'product-string'"},
        {"product-string Pad\n", "t.scn:1: 'product-string' outside a device"},
        {"device bus 1 address 2\nserial-string\n", "t.scn:2: missing text after 'serial-string'"},
        {"device bus 1 address 2 controller\n", "t.scn:1: missing value after 'controller'"},
        {"device bus 1 address 2 controller "
         "0123456789012345678901234567890123456789012345678901234567890123\n",
         "t.scn:1: controller name '0123456789012345678901234567890123456789012345678901234567890123' longer than 63 bytes"},
    };
    // The input is streamed into the failure message, since all rows share this one assertion and
    // would otherwise be hard to tell apart.
    for (const auto &f : faults)
        EXPECT_EQ(parse_error(f.text), f.error) << f.text;
}

TEST(ScenarioParse, DeviceAttributesAndSeveralDevices)
{
    // Numbers may be hex or decimal (49947 is 0xc31b), and attributes come in free order, as
    // "address 3 bus 1" shows. The config-value line has no device of its own to name; it applies
    // to the device line above it.
    scenario s = parse_ok("device bus 0x01 address 2 vendor 0x046d product 49947 bcddevice 0x1201\n"
                          "config-value 2\n"
                          "device address 3 bus 1\n");
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].idVendor, 0x046d);
    EXPECT_EQ(s.devices[0].idProduct, 49947);
    EXPECT_EQ(s.devices[0].bcdDevice, 0x1201);
    EXPECT_EQ(s.devices[0].bConfigurationValue, 2);
    EXPECT_EQ(s.devices[1].bus, 1);
    EXPECT_EQ(s.devices[1].address, 3);
    EXPECT_EQ(s.devices[1].line, 3);
}

TEST(ScenarioParse, ReportDescriptorGetsStandardHidDescriptor)
{
    // The descriptor is cut at offset 30, which is exactly after the tenth byte, so neither line
    // holds half a byte. The two rdesc lines must be appended in order to give the 63 bytes
    // compared below.
    scenario s = parse_ok("device bus 1 address 2\n"
                          "interface class 3 subclass 1 protocol 1\n"
                          "  rdesc " + KBD_RDESC_HEX.substr(0, 30) + "\n"
                          "  rdesc " + KBD_RDESC_HEX.substr(30) + "   # the rest\n"
                          "  endpoint 0x81 size 8\n");
    const scn_interface &i = s.devices.at(0).interfaces.at(0);
    // Without a number attribute the interface takes its position in the device, here 0.
    EXPECT_EQ(i.bInterfaceNumber, 0);
    EXPECT_EQ(i.bInterfaceClass, 3);
    EXPECT_EQ(i.bInterfaceSubClass, 1);
    EXPECT_EQ(i.bInterfaceProtocol, 1);
    EXPECT_EQ(i.rdesc, kt::parse_hex(KBD_RDESC_HEX));
    // With a report descriptor and neither extra nor hid-descriptor lines, the parser builds the
    // nine-byte HID descriptor itself. The last two bytes are the report descriptor's length, low
    // byte first: 63 is written as 63, 0x00.
    EXPECT_EQ(i.extra, (bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 63, 0x00}));
    ASSERT_EQ(i.endpoints.size(), 1u);
    EXPECT_EQ(i.endpoints[0].bEndpointAddress, 0x81);
    // Only address and size were given, so attributes 3 (interrupt) and interval 10 are the
    // defaults.
    EXPECT_EQ(i.endpoints[0].bmAttributes, 3);
    EXPECT_EQ(i.endpoints[0].wMaxPacketSize, 8);
    EXPECT_EQ(i.endpoints[0].bInterval, 10);
}

// With extra or hid-descriptor lines the extra bytes are exactly what the
// lines say, in order.
TEST(ScenarioParse, ExtraBytesAsWritten)
{
    // Row one: the extra bytes come first, then a HID descriptor whose length 3 is taken from the
    // rdesc line. Row two: the given length 0x1234 wins over the real 3 and is stored as 0x34,
    // 0x12. Row three: an extra line without bytes is enough to suppress the automatic descriptor.
    // Row four: a hand-written descriptor stays untouched and gets no second one.
    struct {
        const char *lines;
        bytes extra;
    } cases[] = {
        {"extra 05 24 00 01 02\nhid-descriptor\n",
         {0x05, 0x24, 0x00, 0x01, 0x02, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x03, 0x00}},
        {"hid-descriptor 0x1234\n", {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x34, 0x12}},
        {"extra\n", {}},  // a HID interface without a HID descriptor
        {"extra 09 21 01 00 00 01 22 03 00\n", {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 0x03, 0x00}},
    };
    for (const auto &c : cases) {
        // The rdesc line precedes the lines under test, so a bare hid-descriptor has a descriptor
        // of three bytes to measure.
        scenario s = parse_ok(std::string("device bus 1 address 2\ninterface class 3\nrdesc 05 01 c0\n") + c.lines);
        EXPECT_EQ(s.devices.at(0).interfaces.at(0).extra, c.extra) << c.lines;
    }
}

TEST(ScenarioParse, InterfaceNumbersAndEndpoints)
{
    // The second interface gets number 1 from its position, not 6 from counting on after the
    // explicit 5. Its endpoint size 0x1400 is the raw wMaxPacketSize field: in USB 2.0 terms 1024
    // bytes plus two additional transactions per microframe, so the value must not be clamped or
    // masked.
    scenario s = parse_ok("device bus 1 address 2\n"
                          "interface class 3 number 5\n"
                          "interface class 0xff\n"  // position 1
                          "  endpoint 0x82 attributes 2 size 0x1400 interval 0\n"
                          "  endpoint 0x01\n");
    const scn_device &d = s.devices.at(0);
    ASSERT_EQ(d.interfaces.size(), 2u);
    EXPECT_EQ(d.interfaces[0].bInterfaceNumber, 5);
    EXPECT_EQ(d.interfaces[1].bInterfaceNumber, 1);
    EXPECT_EQ(d.interfaces[1].bInterfaceClass, 0xff);
    EXPECT_TRUE(d.interfaces[1].extra.empty());  // no report descriptor, no HID descriptor
    ASSERT_EQ(d.interfaces[1].endpoints.size(), 2u);
    EXPECT_EQ(d.interfaces[1].endpoints[0].bmAttributes, 2);
    EXPECT_EQ(d.interfaces[1].endpoints[0].wMaxPacketSize, 0x1400);
    // An explicit 0 is kept and not mistaken for an omitted interval, which would give 10.
    EXPECT_EQ(d.interfaces[1].endpoints[0].bInterval, 0);
    EXPECT_EQ(d.interfaces[1].endpoints[1].bEndpointAddress, 0x01);
}

TEST(ScenarioParse, Rules)
{
    // Backend rules stand before any device because they belong to the scenario as a whole. Each
    // further line attaches to the latest device, or to the latest interface for the two
    // shorthands at the end.
    scenario s = parse_ok("backend ok 1\n"
                          "backend fail\n"
                          "device bus 1 address 2\n"
                          "open fail 2 access\n"
                          "open ok\n"
                          "config fail no-mem 1\n"
                          "enumerate fail always\n"
                          "request 0xa1 1 * 0x0001 short 3 4\n"
                          "interface class 3 number 4\n"
                          "set-report fail 2\n"
                          "get-report-descriptor short 10\n");
    ASSERT_EQ(s.backend_rules.size(), 2u);
    EXPECT_EQ(s.backend_rules[0].kind, SCN_OK);
    EXPECT_EQ(s.backend_rules[0].count, 1);
    EXPECT_EQ(s.backend_rules[1].kind, SCN_FAIL);
    // A rule without a count applies always, and a fail without an error name means USB_ERROR_IO.
    // Writing "always" out, as the enumerate line does, gives the same count.
    EXPECT_EQ(s.backend_rules[1].count, SCN_COUNT_ALWAYS);
    EXPECT_EQ(s.backend_rules[1].error, USB_ERROR_IO);
    const scn_device &d = s.devices.at(0);
    ASSERT_EQ(d.open_rules.size(), 2u);
    EXPECT_EQ(d.open_rules[0].kind, SCN_FAIL);
    EXPECT_EQ(d.open_rules[0].count, 2);
    EXPECT_EQ(d.open_rules[0].error, USB_ERROR_ACCESS);
    EXPECT_EQ(d.open_rules[1].kind, SCN_OK);
    ASSERT_EQ(d.config_rules.size(), 1u);
    EXPECT_EQ(d.config_rules[0].error, USB_ERROR_NO_MEM);  // error before count
    EXPECT_EQ(d.config_rules[0].count, 1);
    ASSERT_EQ(d.enumerate_rules.size(), 1u);
    EXPECT_EQ(d.enumerate_rules[0].count, SCN_COUNT_ALWAYS);

    // The generic request line and both interface shorthands land in one list on the device, in
    // file order. The indexes 0 to 2 below depend on that order.
    ASSERT_EQ(d.request_rules.size(), 3u);
    const scn_request_rule &gr = d.request_rules[0];
    EXPECT_EQ(gr.bmRequestType, 0xa1);
    EXPECT_EQ(gr.bRequest, 1);
    // A '*' is stored as SCN_ANY. In "short 3 4" the first number is the length and the second the
    // count, so the length cannot be left out.
    EXPECT_EQ(gr.wValue, SCN_ANY);
    EXPECT_EQ(gr.wIndex, 1);
    EXPECT_EQ(gr.rule.kind, SCN_SHORT);
    EXPECT_EQ(gr.rule.length, 3);
    EXPECT_EQ(gr.rule.count, 4);
    // The shorthands address the interface by its bInterfaceNumber.
    const scn_request_rule &sr = d.request_rules[1];
    // set-report expands to the HID class request SET_REPORT (0x21, 0x09) with any wValue, so it
    // matches every report type and ID. Its wIndex is 4, the given interface number, although the
    // interface is at position 0.
    EXPECT_EQ(sr.bmRequestType, 0x21);
    EXPECT_EQ(sr.bRequest, 0x09);
    EXPECT_EQ(sr.wValue, SCN_ANY);
    EXPECT_EQ(sr.wIndex, 4);
    EXPECT_EQ(sr.rule.kind, SCN_FAIL);
    EXPECT_EQ(sr.rule.count, 2);
    EXPECT_EQ(sr.rule.line, 10);
    const scn_request_rule &dr = d.request_rules[2];
    EXPECT_EQ(dr.bmRequestType, 0x81);
    EXPECT_EQ(dr.bRequest, 0x06);
    // The high byte 0x22 is the report descriptor type and the low byte the index 0. Together with
    // 0x81 and 0x06 this is the GET_DESCRIPTOR request a host sends to an interface.
    EXPECT_EQ(dr.wValue, 0x2200);
    EXPECT_EQ(dr.wIndex, 4);
    EXPECT_EQ(dr.rule.length, 10);
}

TEST(ScenarioParse, ScriptSteps)
{
    // A sleep makes no event of its own. Its time is carried to the next step: 10 and 5 add up to
    // a delay of 15 on the empty report, and the 7 lands on gone.
    scenario s = parse_ok("device bus 1 address 2\n"
                          "interface class 3\n"
                          "report 01 02 03\n"
                          "sleep 10\n"
                          "sleep 5\n"
                          "report\n"
                          "timeout\n"
                          "error\n"
                          "stall\n"
                          "sleep 7\n"
                          "gone\n"
                          "kernel-driver detach-fails exclusive\n");
    const scn_interface &i = s.devices.at(0).interfaces.at(0);
    struct {
        scn_event_kind kind;
        uint32_t delay;
        bytes data;
        int line;
    } want[] = {
        {SCN_EV_REPORT, 0, {1, 2, 3}, 3}, {SCN_EV_REPORT, 15, {}, 6}, {SCN_EV_TIMEOUT, 0, {}, 7},
        {SCN_EV_ERROR, 0, {}, 8},         {SCN_EV_STALL, 0, {}, 9},   {SCN_EV_GONE, 7, {}, 11},
    };
    // Stops here on a different length, because the loop indexes the script up to the size of the
    // expected table.
    ASSERT_EQ(i.script.size(), std::size(want));
    for (size_t k = 0; k < std::size(want); k++) {
        EXPECT_EQ(i.script[k].kind, want[k].kind) << k;
        EXPECT_EQ(i.script[k].delay_ms, want[k].delay) << k;
        EXPECT_EQ(i.script[k].data, want[k].data) << k;
        EXPECT_EQ(i.script[k].line, want[k].line) << k;
    }
    // kernel-driver is a property of the interface and not a script step, so it is accepted even
    // after gone, and its options may be combined on one line.
    EXPECT_TRUE(i.kernel_driver);
    EXPECT_TRUE(i.detach_fails);
    EXPECT_TRUE(i.driver_exclusive);
}

TEST(ScenarioParse, HaltsAndHangingRequests)
{
    // clear-halt rules are kept on the interface, while set-report and request rules go to the
    // device's request list, even when they are written below an interface.
    scenario s = parse_ok("device bus 1 address 2\n"
                          "interface class 3\n"
                          "clear-halt fail 2 pipe\n"
                          "set-report hang 1\n"
                          "request 0x21 0x0a * * hang\n"
                          "halt\n"
                          "report 01\n");
    const scn_device &d = s.devices.at(0);
    const scn_interface &i = d.interfaces.at(0);
    ASSERT_EQ(i.clear_halt_rules.size(), 1u);
    EXPECT_EQ(i.clear_halt_rules[0].kind, SCN_FAIL);
    EXPECT_EQ(i.clear_halt_rules[0].count, 2);
    EXPECT_EQ(i.clear_halt_rules[0].error, USB_ERROR_PIPE);
    ASSERT_EQ(d.request_rules.size(), 2u);
    EXPECT_EQ(d.request_rules[0].rule.kind, SCN_HANG);
    EXPECT_EQ(d.request_rules[0].rule.count, 1);
    EXPECT_EQ(d.request_rules[1].rule.kind, SCN_HANG);
    EXPECT_EQ(d.request_rules[1].rule.count, SCN_COUNT_ALWAYS);
    // halt does not close the script as hold and gone do; the report after it is still accepted.
    ASSERT_EQ(i.script.size(), 2u);
    EXPECT_EQ(i.script[0].kind, SCN_EV_HALT);
    EXPECT_EQ(i.script[1].kind, SCN_EV_REPORT);
    // Only control requests hang.
    scenario bad;
    std::string err;
    EXPECT_FALSE(scenario_parse("device bus 1 address 2\nopen hang\n", "t.scn", &bad, &err));
    EXPECT_FALSE(scenario_parse("device bus 1 address 2\ninterface class 3\nclear-halt hang\n", "t.scn", &bad,
                                &err));
}

TEST(ScenarioParse, TrailingSleepDelaysTheUnplugging)
{
    // A script that ends in a sleep has no step left to carry the delay, so the parser adds a gone
    // event with it: report, then gone after 250 ms. Without a pending sleep nothing is added, as
    // the second interface shows with its single hold.
    scenario s = parse_ok("device bus 1 address 2\ninterface class 3\nreport 01\nsleep 250\n"
                          "interface class 3\nhold\n");
    const scn_device &d = s.devices.at(0);
    ASSERT_EQ(d.interfaces[0].script.size(), 2u);
    EXPECT_EQ(d.interfaces[0].script[1].kind, SCN_EV_GONE);
    EXPECT_EQ(d.interfaces[0].script[1].delay_ms, 250u);
    ASSERT_EQ(d.interfaces[1].script.size(), 1u);
    EXPECT_EQ(d.interfaces[1].script[0].kind, SCN_EV_HOLD);
    EXPECT_FALSE(d.interfaces[1].kernel_driver);
}

TEST(ScenarioParse, CommentsBlanksAndSpelling)
{
    scenario s = parse_ok("# heading\n"
                          "\n"
                          "   device bus 1 address 2   # trailing\n"
                          "\tinterface class 3\n"
                          "rdesc 0x05 1 #09 06\n"
                          "report A1 0b\n");
    const scn_interface &i = s.devices.at(0).interfaces.at(0);
    EXPECT_EQ(i.rdesc, (bytes{0x05, 0x01}));
    EXPECT_EQ(i.script.at(0).data, (bytes{0xa1, 0x0b}));
    EXPECT_EQ(s.devices[0].line, 3);
}

TEST(ScenarioParse, DescriptorFileRelativeToTheScenario)
{
    // The file name in rdesc-file is resolved against the scenario's directory and not the working
    // directory; both files are written to the same temporary directory for that reason.
    kt::TempDir dir;
    dir.write("kbd.hex", KBD_RDESC_HEX + "\n");
    std::string scn = dir.write("t.scn", "device bus 1 address 2\ninterface class 3\nrdesc-file kbd.hex\nrdesc c0\n");
    scenario s;
    std::string err;
    ASSERT_TRUE(scenario_load(scn, &s, &err)) << err;
    bytes want = kt::parse_hex(KBD_RDESC_HEX);
    // rdesc-file and rdesc append to the same descriptor, so the 63 bytes from the file are
    // followed by the one byte c0.
    want.push_back(0xc0);
    EXPECT_EQ(s.devices.at(0).interfaces.at(0).rdesc, want);
    EXPECT_EQ(s.path, scn);

    dir.write("bad.hex", "05 01 xy\n");
    std::string bad = dir.write("b.scn", "device bus 1 address 2\ninterface class 3\nrdesc-file bad.hex\n");
    EXPECT_FALSE(scenario_load(bad, &s, &err));
    // The scenario's path and line come first and the descriptor file is named after them, without
    // a line number of its own.
    EXPECT_EQ(err, bad + ":3: '" + dir.path() + "/bad.hex': bad hex byte 'xy'");
}

TEST(ScenarioParse, MissingFile)
{
    scenario s;
    std::string err;
    EXPECT_FALSE(scenario_load("/nonexistent/x.scn", &s, &err));
    // There is no line number here because the file could not be opened, so no line was reached.
    EXPECT_EQ(err, "/nonexistent/x.scn: No such file or directory");
}

// One row of the fault table. The name becomes the last part of the test's name, so it must be
// unique and hold only characters gtest accepts there: letters and digits.
struct bad_case {
    const char *name;
    const char *text;
    const char *error;
};

class ScenarioFault : public testing::TestWithParam<bad_case> {};

TEST_P(ScenarioFault, IsReportedWithItsLine)
{
    // Compares the whole message, so any change to the parser's wording, quoting or line counting
    // has to be made in the table as well.
    EXPECT_EQ(parse_error(GetParam().text), GetParam().error);
}

#define DEV "device bus 1 address 2\n"
#define IF DEV "interface class 3\n"

// Several rows test the first value past a limit: sleep 3600001, size 65536, config-value 256.
// InterfaceNumberTwice collides because the first interface got 0 from its position.
// EndpointTwiceInDevice shows that addresses are unique across the whole device, not per
// interface. OctalLooksDecimal feeds a bare "0x" without digits. The './' in the file messages is
// there because "t.scn" has no directory part.
const bad_case bad_cases[] = {
    {"UnknownKeyword", "# c\n\nbogus 1\n", "t.scn:3: unknown keyword 'bogus'"},
    {"InterfaceOutsideDevice", "interface class 3\n", "t.scn:1: 'interface' outside a device"},
    {"OpenOutsideDevice", "open fail\n", "t.scn:1: 'open' outside a device"},
    {"RdescOutsideInterface", DEV "rdesc 05\n", "t.scn:2: 'rdesc' outside an interface"},
    {"ReportOutsideInterface", DEV "report 01\n", "t.scn:2: 'report' outside an interface"},
    {"DeviceWithoutAddress", "device bus 1\n", "t.scn:1: a device needs a bus and an address"},
    {"DeviceTwice", DEV "interface class 3\n" DEV, "t.scn:3: device bus 1 address 2 is already on line 1"},
    {"BusTooLarge", "device bus 300 address 2\n", "t.scn:1: bus 300 out of range (0 to 255)"},
    {"VendorTooLarge", "device bus 1 address 2 vendor 0x10000\n", "t.scn:1: vendor 0x10000 out of range (0 to 65535)"},
    {"BadNumber", "device bus x address 2\n", "t.scn:1: bad number 'x' for bus"},
    {"OctalLooksDecimal", "device bus 0x address 2\n", "t.scn:1: bad number '0x' for bus"},
    {"MissingValue", "device bus 1 address\n", "t.scn:1: missing value after 'address'"},
    {"UnknownDeviceAttribute", "device bus 1 address 2 color red\n", "t.scn:1: unknown device attribute 'color'"},
    {"InterfaceWithoutClass", DEV "interface subclass 1\n", "t.scn:2: an interface needs a class"},
    {"UnknownInterfaceAttribute", DEV "interface class 3 alt 1\n", "t.scn:2: unknown interface attribute 'alt'"},
    {"InterfaceNumberTwice", DEV "interface class 3\ninterface class 3 number 0\n",
     "t.scn:3: interface number 0 is used twice in the device"},
    {"BadHexDigit", IF "rdesc 05 0g\n", "t.scn:3: bad hex byte '0g'"},
    {"HexTooLong", IF "report 123\n", "t.scn:3: bad hex byte '123'"},
    {"EndpointZero", IF "endpoint 0x80\n",
     "t.scn:3: endpoint address 0x80: the number must be 1 to 15, with bit 7 for IN"},
    {"EndpointReservedBits", IF "endpoint 0x91\n",
     "t.scn:3: endpoint address 0x91: the number must be 1 to 15, with bit 7 for IN"},
    {"EndpointTwiceInDevice", IF "endpoint 0x81\ninterface class 3\nendpoint 2\nendpoint 0x81\n",
     "t.scn:6: endpoint 0x81 is used twice in the device"},
    {"UnknownEndpointAttribute", IF "endpoint 0x81 type int\n", "t.scn:3: unknown endpoint attribute 'type'"},
    {"EndpointSizeTooLarge", IF "endpoint 0x81 size 65536\n", "t.scn:3: size 65536 out of range (0 to 65535)"},
    {"HidDescriptorWithoutLength", IF "hid-descriptor\nendpoint 0x81\n",
     "t.scn:3: hid-descriptor needs a report descriptor or a length"},
    {"RuleMissing", DEV "open\n", "t.scn:2: missing ok or fail after 'open'"},
    {"RuleUnknown", DEV "config maybe\n", "t.scn:2: expected ok or fail, got 'maybe'"},
    {"ShortOnlyForRequests", DEV "open short 3\n", "t.scn:2: expected ok or fail, got 'short'"},
    {"RequestRuleMissing", IF "set-report\n", "t.scn:3: missing ok, fail or short after 'set-report'"},
    {"RequestRuleUnknown", IF "set-report sometimes\n", "t.scn:3: expected ok, fail or short, got 'sometimes'"},
    {"CountZero", IF "set-report fail 0\n", "t.scn:3: count 0 out of range (1 to 1000000000)"},
    {"UnknownErrorName", IF "set-report fail 2 pip\n", "t.scn:3: unknown error name 'pip'"},
    {"TwoCounts", IF "set-report ok 2 3\n", "t.scn:3: unexpected '3' after 'ok'"},
    {"ShortWithoutLength", IF "get-report-descriptor short\n", "t.scn:3: missing value after 'short'"},
    {"RequestTooShort", DEV "request 0x21 0x09 *\n",
     "t.scn:2: a request needs bmRequestType, bRequest, wValue and wIndex (number or *)"},
    {"RequestFieldTooLarge", DEV "request 0x121 0x09 * * ok\n",
     "t.scn:2: bmRequestType 0x121 out of range (0 to 255)"},
    {"RequestWithoutRule", DEV "request 0x21 0x09 * *\n", "t.scn:2: missing ok, fail or short after '*'"},
    {"KernelDriverOption", IF "kernel-driver sticky\n", "t.scn:3: unknown kernel-driver option 'sticky'"},
    {"StepAfterHold", IF "hold\nreport 01\n", "t.scn:4: nothing can follow 'hold' in a script"},
    {"SleepAfterGone", IF "gone\nsleep 5\n", "t.scn:4: nothing can follow 'gone' in a script"},
    {"SleepBeforeHold", IF "sleep 5\nhold\n", "t.scn:4: 'sleep' before 'hold' has no meaning"},
    {"StepWithArgument", IF "timeout 5\n", "t.scn:3: unexpected '5' after 'timeout'"},
    {"SleepTooLong", IF "sleep 3600001\n", "t.scn:3: sleep 3600001 out of range (0 to 3600000)"},
    {"DescriptorFileMissing", IF "rdesc-file missing.hex\n",
     "t.scn:3: cannot read './missing.hex': No such file or directory"},
    {"DescriptorFileNameMissing", IF "rdesc-file\n", "t.scn:3: missing file name after 'rdesc-file'"},
    {"RecordingNameMissing", DEV "recording\n", "t.scn:2: missing file name after 'recording'"},
    {"RecordingOption", DEV "recording x.hid fast\n", "t.scn:2: unexpected 'fast' after the recording's file name"},
    {"RecordingMissing", DEV "recording x.hid\n",
     "t.scn:2: cannot read recording './x.hid': No such file or directory"},
    {"ConfigValueTooLarge", DEV "config-value 256\n", "t.scn:2: config-value 256 out of range (0 to 255)"},
};

// The generator takes each row's name, so a failure shows up as
// Table/ScenarioFault.IsReportedWithItsLine/BadNumber instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Table, ScenarioFault, testing::ValuesIn(bad_cases),
                         [](const testing::TestParamInfo<bad_case> &i) { return i.param.name; });

// Faults in a recording name the recording's line after the scenario's.
struct rec_case {
    const char *name;
    const char *text;
    // Starts with its own colon: ":2: ..." when a line of the recording is at fault, ": ..." when
    // the recording as a whole is.
    const char *error;  // after "REC:"
};

class RecordingFault : public testing::TestWithParam<rec_case> {};

TEST_P(RecordingFault, IsReportedWithBothLines)
{
    kt::TempDir dir;
    std::string rec = dir.write("r.hid", GetParam().text);
    std::string scn = dir.write("t.scn", "device bus 1 address 2\nrecording r.hid\n");
    scenario s;
    std::string err;
    EXPECT_FALSE(scenario_load(scn, &s, &err));
    EXPECT_EQ(err, scn + ":2: " + dir.path() + "/r.hid" + GetParam().error);
}

// NoDescriptor has no line number, since only the end of the file proves that R: never came.
// TwoDevices is reported at the second R: line, not the first. ReportWithoutLength gets the same
// message as a bad time, and "1.5x" is refused because the whole word must be a number, not just
// its beginning.
const rec_case rec_cases[] = {
    {"DescriptorLengthWrong", "R: 3 05 01\n", ":1: R: announces 3 bytes but has 2"},
    {"TwoDevices", "R: 1 05\nN: a\nR: 1 05\n", ":3: more than one device in the recording (a second R: line)"},
    {"NoDescriptor", "N: nothing\nE: 0.1 1 00\n", ": no R: line (report descriptor)"},
    {"DescriptorWithoutLength", "R:\n", ":1: R: needs the descriptor length"},
    {"BadTime", "R: 1 05\nE: abc 1 00\n", ":2: E: needs a time (seconds.microseconds)"},
    {"BadTimeFraction", "R: 1 05\nE: 1.5x 1 00\n", ":2: E: needs a time (seconds.microseconds)"},
    {"ReportLengthWrong", "R: 1 05\nE: 0.1 2 00\n", ":2: E: announces 2 bytes but has 1"},
    {"ReportWithoutLength", "R: 1 05\nE: 0.1\n", ":2: E: needs a time (seconds.microseconds)"},
    {"BadByte", "R: 1 zz\n", ":1: bad hex byte 'zz'"},
    {"IdsIncomplete", "R: 1 05\nI: 3 0458\n", ":2: I: needs bus, vendor and product in hex"},
};

INSTANTIATE_TEST_SUITE_P(Table, RecordingFault, testing::ValuesIn(rec_cases),
                         [](const testing::TestParamInfo<rec_case> &i) { return i.param.name; });

// The recordings live in the shared directory and not beside the tests, so each caller passes the
// path to KT_NEED_SHARED before it imports the file.
std::string recording_path(const std::string &name)
{
    return kt::shared_dir() + "/reference/devices/recordings/hid-recorder/" + name;
}

// The Genius Imperator keyboard's first interface (a boot keyboard without
// report IDs), recorded with hid-recorder.
TEST(RecordingImport, RealKeyboard)
{
    std::string path = recording_path("keyboard__kye_0458_4018_0.hid");
    KT_NEED_SHARED(path);
    // The importer fills the interface, the IDs and the error text through pointers. The IDs have
    // no initial value, so the call is checked with ASSERT before they are read.
    scn_interface itf;
    uint16_t vendor, product;
    std::string err;
    ASSERT_TRUE(scenario_import_recording(path, 0x83, false, &itf, &vendor, &product, &err)) << err;
    EXPECT_EQ(vendor, 0x0458);
    EXPECT_EQ(product, 0x4018);
    EXPECT_EQ(itf.name, "Imperator");
    EXPECT_EQ(itf.bInterfaceClass, 3);
    ASSERT_EQ(itf.rdesc.size(), 62u);
    EXPECT_EQ(bytes(itf.rdesc.begin(), itf.rdesc.begin() + 6), (bytes{0x05, 0x01, 0x09, 0x06, 0xa1, 0x01}));
    EXPECT_EQ(itf.rdesc.back(), 0xc0);
    EXPECT_EQ(itf.extra, (bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 62, 0}));
    ASSERT_EQ(itf.endpoints.size(), 1u);
    // The endpoint address is the one passed in, not something read from the recording. The packet
    // size of 8 is the length of the longest report.
    EXPECT_EQ(itf.endpoints[0].bEndpointAddress, 0x83);
    EXPECT_EQ(itf.endpoints[0].bmAttributes, 3);
    EXPECT_EQ(itf.endpoints[0].wMaxPacketSize, 8);
    ASSERT_GT(itf.script.size(), 4u);
    EXPECT_EQ(itf.script[3].data, (bytes{0, 0, 0xc0, 0, 0, 0, 0, 0}));  // "E: 6.310994 8 00 00 c0 ..."
    EXPECT_EQ(itf.script[3].line, 8);
    // The false passed to the importer drops the recorded times: reports follow each other with no
    // delay, and no event other than a report is added.
    for (const scn_event &e : itf.script) {
        EXPECT_EQ(e.kind, SCN_EV_REPORT);
        EXPECT_EQ(e.delay_ms, 0u);
    }
}

TEST(RecordingImport, TimedKeepsTheGaps)
{
    std::string path = recording_path("keyboard__kye_0458_4018_0.hid");
    KT_NEED_SHARED(path);
    scn_interface itf;
    uint16_t vendor, product;
    std::string err;
    ASSERT_TRUE(scenario_import_recording(path, 0x81, true, &itf, &vendor, &product, &err)) << err;
    ASSERT_GT(itf.script.size(), 4u);
    // E: 0.000001, 0.842003, 2.358984, 6.310994: gaps rounded on the
    // absolute times (0, 842, 2359, 6311 ms).
    EXPECT_EQ(itf.script[0].delay_ms, 0u);
    // Each delay is the difference of two rounded times: 842 - 0, 2359 - 842 = 1517, 6311 - 2359 =
    // 3952. Rounding the times and not the gaps keeps small errors from adding up over a long
    // recording.
    EXPECT_EQ(itf.script[1].delay_ms, 842u);
    EXPECT_EQ(itf.script[2].delay_ms, 1517u);
    EXPECT_EQ(itf.script[3].delay_ms, 3952u);
    // The delays add up to the last rounded time minus the first. The first report is at 0.000001
    // s, which rounds to 0, so the sum must equal the last time in milliseconds: 102.574935 s
    // gives 102575.
    uint64_t sum = 0;
    for (const scn_event &e : itf.script)
        sum += e.delay_ms;
    // The last report of the file is at 102.574935 s.
    std::string text = kt::read_file(path);
    // The newline in the pattern ensures that only an E: at the start of a line is found. The
    // offset 4 below skips the newline, the 'E', the colon and the blank, and stod stops at the
    // blank after the time.
    size_t last = text.rfind("\nE: ");
    ASSERT_NE(last, std::string::npos);
    double t_last = std::stod(text.substr(last + 4));
    EXPECT_EQ(sum, static_cast<uint64_t>(t_last * 1000 + 0.5));
}

// Every reference recording imports with its descriptor and all its
// reports, whatever else (D:, P:, comments) it holds.
TEST(RecordingImport, EveryReferenceRecording)
{
    KT_NEED_SHARED(kt::shared_dir() + "/reference/devices/recordings/hid-recorder");
    std::vector<std::string> files =
        kt::list_files(kt::shared_dir() + "/reference/devices/recordings/hid-recorder", ".hid");
    ASSERT_FALSE(files.empty());
    for (const std::string &f : files) {
        std::string text = kt::read_file(f);
        // Counted here with a small separate reader, so that the importer's result is compared
        // with the text of the file and not with itself.
        size_t reports = 0, rlen = 0, largest = 0;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            // rfind with position 0 can only match at the start of the string, which makes it a
            // test for a prefix.
            if (l.rfind("E:", 0) == 0) {
                reports++;
                std::istringstream w(l.substr(2));
                std::string t;
                size_t n;
                // The first word is the time, which is not needed here; the second is the
                // announced byte count, whose maximum gives the expected packet size.
                w >> t >> n;
                largest = std::max(largest, n);
            } else if (l.rfind("R:", 0) == 0) {
                rlen = std::stoul(l.substr(2));
            }
        }
        scn_interface itf;
        uint16_t vendor, product;
        std::string err;
        ASSERT_TRUE(scenario_import_recording(f, 0x81, true, &itf, &vendor, &product, &err)) << err;
        EXPECT_EQ(itf.script.size(), reports) << f;
        EXPECT_EQ(itf.rdesc.size(), rlen) << f;
        // A recording without any E: line leaves no length to go by, and the importer then uses
        // 64.
        EXPECT_EQ(itf.endpoints.at(0).wMaxPacketSize, largest ? largest : 64) << f;
    }
}

TEST(RecordingImport, ThroughAScenario)
{
    KT_NEED_SHARED(recording_path("mouse__kye_0458_0138_1.hid"));
    kt::TempDir dir;
    // Holds lines the importer has to pass over, including one that is neither a comment nor a
    // known tag. Its IDs differ from those of the first recording, to show which ones reach the
    // device.
    dir.write("second.hid", "# made up\nD: 0\nR: 3 05 01 c0\nN: Second\nP: usb-1\nI: 3 1234 abcd\n"
                            "  - a note without a hash\n"
                            "E: 1.000000 2 01 02\nE: 1.250400 3 01 02 03\n");
    // Mixes a hand-written interface with two recordings. A recording line opens a new interface,
    // and the lines after it apply to that interface: kernel-driver to the mouse, hold to the
    // second recording.
    std::string scn = dir.write(
        "t.scn", "device bus 2 address 9 product 0x0042\n"
                 "interface class 3\n"
                 "  endpoint 0x81\n"
                 "recording " + recording_path("mouse__kye_0458_0138_1.hid") + "\n"
                 "  kernel-driver\n"
                 "recording second.hid timed\n"
                 "  hold\n");
    scenario s;
    std::string err;
    ASSERT_TRUE(scenario_load(scn, &s, &err)) << err;
    const scn_device &d = s.devices.at(0);
    // The device line gives only a product, so the vendor is filled in from the first recording,
    // while the product stays 0x0042. The second recording's 1234 and abcd change neither.
    EXPECT_EQ(d.idVendor, 0x0458);   // from the first recording
    EXPECT_EQ(d.idProduct, 0x0042);  // given
    ASSERT_EQ(d.interfaces.size(), 3u);
    const scn_interface &mouse = d.interfaces[1];
    EXPECT_EQ(mouse.bInterfaceNumber, 1);
    // An imported interface gets the next free IN address in the device: 0x82 here, and 0x83 for
    // the recording after it.
    EXPECT_EQ(mouse.endpoints.at(0).bEndpointAddress, 0x82);  // 0x81 is taken
    EXPECT_TRUE(mouse.kernel_driver);
    EXPECT_EQ(mouse.name, "Genius Gila Gaming Mouse");
    EXPECT_EQ(mouse.line, 4);
    const scn_interface &second = d.interfaces[2];
    EXPECT_EQ(second.bInterfaceNumber, 2);
    EXPECT_EQ(second.endpoints.at(0).bEndpointAddress, 0x83);
    EXPECT_EQ(second.endpoints.at(0).wMaxPacketSize, 3);
    EXPECT_EQ(second.rdesc, (bytes{0x05, 0x01, 0xc0}));
    EXPECT_FALSE(second.kernel_driver);
    // Two reports from the recording and the hold from the scenario: steps written after a
    // recording line extend its script.
    ASSERT_EQ(second.script.size(), 3u);
    // The recording starts at 1.000000 s, yet the first delay is 0, because gaps count from the
    // first report. The second is 1250 - 1000 = 250 ms, with 1.250400 s rounded down.
    EXPECT_EQ(second.script[0].delay_ms, 0u);
    EXPECT_EQ(second.script[1].delay_ms, 250u);
    EXPECT_EQ(second.script[1].data, (bytes{1, 2, 3}));
    EXPECT_EQ(second.script[2].kind, SCN_EV_HOLD);
}

TEST(ScenarioFiles, DemoDevice)
{
    scenario s;
    std::string err;
    ASSERT_TRUE(scenario_load(kt::source_dir() + "/scenarios/demo.scn", &s, &err)) << err;
    ASSERT_EQ(s.devices.size(), 1u);
    const scn_device &d = s.devices[0];
    EXPECT_EQ(d.bus, 0);
    EXPECT_EQ(d.address, 2);
    ASSERT_EQ(d.interfaces.size(), 3u);
    // Boot protocol codes in interface order: keyboard, mouse, none.
    const uint8_t protocols[] = {1, 2, 0};
    for (size_t k = 0; k < 3; k++) {
        const scn_interface &i = d.interfaces[k];
        EXPECT_EQ(i.bInterfaceClass, 3);
        EXPECT_EQ(i.bInterfaceProtocol, protocols[k]);
        // The endpoint addresses follow the interface order: 0x81, 0x82, 0x83.
        EXPECT_EQ(i.endpoints.at(0).bEndpointAddress, 0x81 + k);
        // Recomputes the descriptor from the report descriptor's length, so the demo must not
        // carry extra bytes that differ from the standard ones.
        EXPECT_EQ(i.extra, scenario_hid_descriptor(static_cast<uint16_t>(i.rdesc.size())));
        EXPECT_FALSE(i.kernel_driver);
        // Has to be an ASSERT: back() is called on these scripts after the loop, and that is
        // undefined on an empty vector.
        ASSERT_FALSE(i.script.empty());
        for (const scn_event &e : i.script) {
            if (e.kind == SCN_EV_REPORT) {
                // A report longer than the endpoint's packet size would not fit into a single
                // packet, so the demo's reports are held to that limit.
                EXPECT_LE(e.data.size(), i.endpoints[0].wMaxPacketSize);
            }
        }
    }
    // The keyboard's script unplugs the device; the others wait for that.
    EXPECT_EQ(d.interfaces[0].script.back().kind, SCN_EV_GONE);
    EXPECT_EQ(d.interfaces[1].script.back().kind, SCN_EV_HOLD);
    EXPECT_EQ(d.interfaces[2].script.back().kind, SCN_EV_HOLD);
    EXPECT_EQ(d.interfaces[0].rdesc.size(), 63u);
}

// The full example of docs/scenario.md is a scenario that loads.
TEST(ScenarioFiles, DocumentationExample)
{
    std::string doc = kt::read_file(kt::source_dir() + "/docs/scenario.md");
    // Takes the first block fenced as scn, so an example placed earlier in the document with the
    // same fence would be tested in its place.
    size_t start = doc.find("```scn\n");
    ASSERT_NE(start, std::string::npos);
    // Skips the seven characters of the opening fence, newline included. The search for the
    // closing fence starts from here and so cannot match the opening one.
    start += 7;
    size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    kt::TempDir dir;
    // Written to the same directory as example.scn, since recording names are resolved against the
    // scenario's directory. Its I: line carries the vendor 046d that is checked on the second
    // device below.
    dir.write("my-mouse.hid", "R: 4 05 01 09 02\nI: 3 046d c077\nE: 0.000000 4 00 01 00 00\n");
    std::string scn = dir.write("example.scn", doc.substr(start, end - start));
    scenario s;
    std::string err;
    ASSERT_TRUE(scenario_load(scn, &s, &err)) << err;
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].interfaces.size(), 2u);
    EXPECT_EQ(s.devices[1].idVendor, 0x046d);
    EXPECT_TRUE(s.devices[1].interfaces.at(0).driver_exclusive);
}

TEST(ScenarioErrors, NamesAndCodes)
{
    const int codes[] = {USB_ERROR_IO,        USB_ERROR_INVALID_PARAM, USB_ERROR_ACCESS, USB_ERROR_NO_DEVICE,
                         USB_ERROR_NOT_FOUND, USB_ERROR_BUSY,          USB_ERROR_TIMEOUT, USB_ERROR_OVERFLOW,
                         USB_ERROR_PIPE,      USB_ERROR_NO_MEM,        USB_ERROR_NOT_SUPPORTED, USB_ERROR_OTHER};
    for (int c : codes)
        EXPECT_EQ(scenario_error_code(scenario_error_name(c)), c) << c;
    EXPECT_STREQ(scenario_error_name(USB_ERROR_PIPE), "pipe");
    // 0 is the answer for an unknown name. "stall" is a script step and not an error name; the
    // matching error is called "pipe".
    EXPECT_EQ(scenario_error_code("stall"), 0);
}

}  // namespace
