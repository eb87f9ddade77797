// The daemon's USB side in process, on the simulated bus: discovery into
// records, the input thread, SET_REPORT with its retries, and the
// kernel-driver settings.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivers/config.h"
#include "daemon/daemon.h"
#include "daemon_runner.h"
#include "paths.h"
#include "platform/sim/usb_sim.h"
#include "hid/trace.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Boot keyboard: 8 modifier bits, a reserved byte, 5 LEDs out, 6 key codes.
const char kKeyboardRdesc[] =
    "rdesc 05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02\n"
    "rdesc 95 01 75 08 81 01 95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01\n"
    "rdesc 95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00 c0\n";

using sim_clock = std::chrono::steady_clock;

// Records the raw reports that reach its collections, and when.
struct Received {
    std::vector<std::vector<uint8_t>> reports;
    std::vector<sim_clock::time_point> times;
    std::vector<int> nice;  // of the thread that handed each report on
};
// Global because the driver callbacks are plain functions with no place for a test pointer. It is
// shared by all tests here, so SetUp has to empty it.
Received received;

int match_all(hid_appcol *)
{
    return 1;
}
int attach_ok(hid_appcol *)
{
    return 0;
}
void record_raw(hid_appcol *, const uint8_t *data, int len)
{
    received.reports.emplace_back(data, data + len);
    received.times.push_back(sim_clock::now());
    received.nice.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p++)
        n++;
    return n;
}
const hid_driver recorder = {match_all, attach_ok, nullptr, record_raw};
const hid_driver *const recorder_table[] = {&recorder};

class DaemonUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        verbose = 0;
        dump_rdesc = 0;
        memset(&option_config, 0, sizeof option_config);
        memset(&default_config, 0, sizeof default_config);
        config_init();
        hid_interface_list.head = nullptr;
        hid_interface_list.tail = &hid_interface_list.head;
        received.reports.clear();
        received.times.clear();
        received.nice.clear();
        hid_set_drivers(recorder_table, 1);
        hid_set_kernel_driver_hook(hid_handle_kernel_driver);
        setenv("KELMO_SIM_LOG", dir.file("sim.log").c_str(), 1);
        openlog("kelmo", LOG_PERROR, LOG_USER);
    }

    // Undoes SetUp and frees what discovery left in the list. The hooks and globals outlive the
    // fixture, so anything left set would reach the next test.
    void TearDown() override
    {
        hid_set_drivers(nullptr, 0);
        hid_set_kernel_driver_hook(nullptr);
        // The daemon keeps its records for life; the tests free theirs.
        hid_interface *hi = hid_interface_list.head;
        // The name is freed once, through the first record and before the loop releases that
        // record. This fits scenarios with a single device, whose records share one name string.
        if (hi)
            free(const_cast<char *>(hi->name));
        while (hi) {
            // The link is read before the record is freed, since hi->next can't be touched
            // afterwards.
            hid_interface *next = hi->next;
            if (hi->hp)
                hid_parser_free(hi->hp);
            // Parser and handle are each freed only if present, because some tests stop after the
            // first pass and never run the second.
            if (hi->be)
                usb_be_free(hi->be);
            free(hi);
            hi = next;
        }
        // Head and tail still point at freed records here, so the list is made empty again.
        hid_interface_list.head = nullptr;
        hid_interface_list.tail = &hid_interface_list.head;
        unsetenv("KELMO_SIM_LOG");
        closelog();
    }

    // Writes the scenario to a file and loads it into the simulated bus. An ASSERT failure returns
    // only from this function, so the test body still goes on, with the failure already recorded.
    void load(const std::string &scenario)
    {
        std::string err;
        std::string path = dir.write("test.scn", scenario);
        // The first backend of the process decides for the simulated bus.
        setenv("KELMO_SCENARIO", path.c_str(), 1);
        ASSERT_EQ(usb_sim_load(path.c_str(), &err), 0) << err;
    }

    // Both discovery passes of /dev/ugen0.2.
    void discover()
    {
        // The order matters: the first pass puts the records in the list, and the second opens a
        // handle for each one and attaches the drivers.
        discovery_first_pass("/dev/ugen0.2");
        discovery_second_pass();
    }

    // Returns the records in list order, which is the order of the interfaces in the scenario. The
    // pointers are borrowed: TearDown frees the records.
    std::vector<hid_interface *> records()
    {
        std::vector<hid_interface *> v;
        for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next)
            v.push_back(hi);
        return v;
    }

    // Reads the file afresh on each call, so a copy taken earlier does not include later requests.
    std::string sim_log() { return kt::read_file(dir.file("sim.log")); }

    kt::TempDir dir;
};

TEST_F(DaemonUsb, CompositeDeviceGivesRecordsWithOwnHandles)
{
    load(std::string("device bus 0 address 2 vendor 0x1234 product 0xabcd\n"
                     "interface class 3\n") +
         kKeyboardRdesc +
         "endpoint 0x81 size 8\n"
         "hold\n"
         "interface class 3\n"
         "rdesc 05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02\n"
         "rdesc 95 01 75 05 81 01 05 01 09 30 09 31 15 81 25 7f 75 08 95 02 81 06 c0 c0\n"
         "endpoint 0x82 size 3\n"
         "hold\n");
    discover();
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(r[i]->ndx, i);
        EXPECT_STREQ(r[i]->name, "ugen0.2");
        EXPECT_EQ(r[i]->vendor, 0x1234);
        EXPECT_EQ(r[i]->product, 0xabcd);
        ASSERT_NE(r[i]->hp, nullptr);
        EXPECT_EQ(r[i]->hp->hp_attached, 1);
    }
    EXPECT_EQ(r[0]->ep, 0x81);
    EXPECT_EQ(r[0]->pkt_sz, 8);
    EXPECT_EQ(r[0]->rsz, 63);
    EXPECT_EQ(r[1]->ep, 0x82);
    EXPECT_NE(r[0]->pdev, r[1]->pdev);
    // One open for the first pass, one per record in the second, with a
    // bank of 32 slots for each of the input thread's transfers.
    EXPECT_EQ(count_of(sim_log(), "open ugen0.2 32 ok"), 1) << sim_log();
    EXPECT_EQ(count_of(sim_log(), "open ugen0.2 64 ok"), 2) << sim_log();
}

struct DescriptorCase {
    const char *what;
    std::string interfaces;  // interface lines of device 0.2
    std::vector<int> sizes;  // rsz of the records, in order
    std::string log_line;    // a request the first pass must have sent
};

// DaemonUsb already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class DaemonDescriptor : public DaemonUsb, public ::testing::WithParamInterface<DescriptorCase> {};

// Runs the first pass only, so the sizes come from fetching the descriptor and no driver is
// involved.
TEST_P(DaemonDescriptor, Found)
{
    const DescriptorCase &c = GetParam();
    load("device bus 0 address 2\n" + c.interfaces);
    // Turns the discovery trace on just so that it can be shown when the sizes differ.
    verbose = 1;
    CaptureStdout();
    discovery_first_pass("/dev/ugen0.2");
    std::string out = GetCapturedStdout();
    std::vector<int> sizes;
    for (hid_interface *hi : records())
        sizes.push_back(hi->rsz);
    EXPECT_EQ(sizes, c.sizes) << out;
    // The line is matched as part of the log, so other requests may come before or after it.
    EXPECT_NE(sim_log().find(c.log_line), std::string::npos) << sim_log();
}

// A log line reads request type, request, wValue, wIndex and wLength in hex, then the outcome.
// 2200 asks for a report descriptor, type 0x22. In the short fetch case wLength 0013 is 19 bytes,
// the device answers 5, and the record keeps 5. In the zero length case the first interface yields
// no record, so the request to look for has wIndex 0001.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonDescriptor,
    ::testing::Values(
        DescriptorCase{"vendor descriptor first",
                       "interface class 3\nextra 05 24 00 01 02\nhid-descriptor\nrdesc 06 00 ff 09 01 a1 01 c0\n"
                       "endpoint 0x81\n",
                       {8},
                       "request ugen0.2 81 06 2200 0000 0008 ok 8"},
        DescriptorCase{"physical entry before the report entry",
                       "interface class 3\nextra 0c 21 11 01 00 02 23 20 00 22 08 00\n"
                       "rdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\n",
                       {8},
                       "request ugen0.2 81 06 2200 0000 0008 ok 8"},
        DescriptorCase{"short fetch keeps the shorter length",
                       "interface class 3\nrdesc 06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 01 81 02 c0\n"
                       "endpoint 0x81\nget-report-descriptor short 5\n",
                       {5},
                       "request ugen0.2 81 06 2200 0000 0013 ok 5"},
        // Positions, not interface numbers, go into wIndex: interface
        // number 7 at position 0 is asked with wIndex 0, which the device
        // does not know, so it is skipped; number 1 at position 1 answers.
        DescriptorCase{"position as wIndex",
                       "interface class 3 number 7\nrdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\n"
                       "interface class 3 number 1\nrdesc 06 00 ff 09 02 a1 01 c0\nendpoint 0x82\n",
                       {8},
                       "request ugen0.2 81 06 2200 0000 0008 pipe"},
        DescriptorCase{"zero length byte ends the search",
                       "interface class 3\nextra 00 24 00 09 21 11 01 00 01 22 08 00\n"
                       "rdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\n"
                       "interface class 3\nrdesc 06 00 ff 09 02 a1 01 c0\nendpoint 0x82\n",
                       {8},
                       "request ugen0.2 81 06 2200 0001 0008 ok 8"},
        DescriptorCase{"other classes and no report entry are skipped",
                       "interface class 8\nrdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\n"
                       "interface class 3\nextra 09 21 11 01 00 01 23 08 00\nrdesc 06 00 ff 09 01 a1 01 c0\n"
                       "endpoint 0x82\n"
                       "interface class 3\nrdesc 06 00 ff 09 03 a1 01 c0\nendpoint 0x83\n",
                       {8},
                       "request ugen0.2 81 06 2200 0002 0008 ok 8"}),
    [](const auto &info) {
        std::string n = info.param.what;
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
        // spaces of the description are replaced. The cast keeps isalnum defined for negative char
        // values.
        for (char &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

// Address 0x01 has the direction bit 0x80 clear, so it is an OUT endpoint and can't deliver input.
// The message is expected although verbose is 0.
TEST_F(DaemonUsb, InterfaceWithOnlyOutEndpointIsDropped)
{
    load("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0\n"
         "endpoint 0x01\n");
    CaptureStdout();
    discovery_first_pass("/dev/ugen0.2");
    EXPECT_EQ(GetCapturedStdout(), "ugen0.2[0]-> does not have IN interrupt ep\n");
    EXPECT_EQ(hid_interface_list.head, nullptr);
}

// Every record carries the interface as the kernel's USB HID driver shows
// it: "<manufacturer> <product>", the serial number, the HID descriptor's
// bcdHID, phys "usb-<host controller>-<ports>/input<bInterfaceNumber>"
// and the count of application collections.
TEST_F(DaemonUsb, RecordsCarryTheDeviceIdentity)
{
    load(std::string("device bus 3 address 7 vendor 0x046d product 0xc52b bcddevice 0x1201 ports 2.4 "
                     "controller 0000:00:14.0\n"
                     "manufacturer-string Logitech\nproduct-string USB Receiver\nserial-string 5F3A-01\n"
                     "interface class 3 number 0\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\n"
         // bcdHID 0x0001, and a consumer collection beside the keyboard's (63 + 23 bytes)
         "interface class 3 number 1\nextra 09 21 01 00 00 01 22 56 00\n" + kKeyboardRdesc +
         "rdesc 05 0c 09 01 a1 01 15 00 26 ff 03 19 00 2a ff 03 75 10 95 01 81 00 c0\n"
         "endpoint 0x82 size 8\n");
    discovery_first_pass("/dev/ugen3.7");
    const hid_interface *a = hid_interface_list.head;
    ASSERT_TRUE(a && a->next);
    const hid_interface *b = a->next;
    for (const hid_interface *hi : {a, b}) {
        EXPECT_EQ(hi->ident.bustype, 0x03);
        EXPECT_EQ(hi->ident.vendor, 0x046d);
        EXPECT_EQ(hi->ident.product, 0xc52b);
        EXPECT_STREQ(hi->ident.name, "Logitech USB Receiver");
        EXPECT_STREQ(hi->ident.uniq, "5F3A-01");
    }
    EXPECT_EQ(a->ident.version, 0x0111);
    EXPECT_EQ(b->ident.version, 0x0001);
    EXPECT_EQ(a->ident.applications, 1);
    EXPECT_EQ(b->ident.applications, 2);
    EXPECT_STREQ(a->ident.phys, "usb-0000:00:14.0-2.4/input0");
    EXPECT_STREQ(b->ident.phys, "usb-0000:00:14.0-2.4/input1");
}

// Without strings or a known port path: named after the ids, no phys, no
// serial number, and no string request at all.
TEST_F(DaemonUsb, IdentityWithoutStringsOrPorts)
{
    load(std::string("device bus 0 address 2 vendor 0x1234 product 0x5678\ninterface class 3\n") +
         kKeyboardRdesc + "endpoint 0x81 size 8\n");
    discovery_first_pass("/dev/ugen0.2");
    const hid_interface *hi = hid_interface_list.head;
    ASSERT_TRUE(hi);
    EXPECT_EQ(hi->ident.bustype, 0x03);
    EXPECT_EQ(hi->ident.vendor, 0x1234);
    EXPECT_EQ(hi->ident.product, 0x5678);
    EXPECT_EQ(hi->ident.version, 0x0111);
    EXPECT_STREQ(hi->ident.name, "HID 1234:5678");
    EXPECT_STREQ(hi->ident.phys, "");
    EXPECT_STREQ(hi->ident.uniq, "");
    for (const std::string &l : kt::file_lines(dir.file("sim.log")))
        EXPECT_EQ(l.find(" 80 06 03"), std::string::npos) << l;
}

// A device that never answers its string requests still gets served, named
// after its ids; without a known host controller phys names the bus number.
TEST_F(DaemonUsb, StringsThatFailLeaveTheIdsAsTheName)
{
    load(std::string("device bus 0 address 2 ports 1\nproduct-string Pad\nserial-string 42\n"
                     "request 0x80 0x06 * * fail timeout\ninterface class 3\n") +
         kKeyboardRdesc + "endpoint 0x81 size 8\n");
    discovery_first_pass("/dev/ugen0.2");
    const hid_interface *hi = hid_interface_list.head;
    ASSERT_TRUE(hi);
    EXPECT_STREQ(hi->ident.name, "HID 0000:0000");
    EXPECT_STREQ(hi->ident.uniq, "");
    EXPECT_STREQ(hi->ident.phys, "usb-0-1/input0");
}

// Compares the whole output, so an extra or reordered trace line fails too. The size is printed in
// decimal and the packet size in hex.
TEST_F(DaemonUsb, DiscoveryTracesAtVerboseOne)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\n");
    verbose = 1;
    CaptureStdout();
    discovery_first_pass("/dev/ugen0.2");
    EXPECT_EQ(GetCapturedStdout(),
              "ugen0.2[0]-> HID interface\n"
              "ugen0.2[0]-> Report descriptor size = 63\n"
              "ugen0.2[0]-> Find IN interrupt ep: 0x81 packet_size=0x8\n");
}

TEST_F(DaemonUsb, InputThreadPassesEveryReportOn)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\n"
         "report 00 00 04 00 00 00 00 ff\n"
         "report\n"         // zero length: no report at all
         "report 02 00 05\n"  // shorter than the layout
         "timeout\n"
         "error\n"
         "stall\n"
         "report 00 00 00 00 00 00 00 00\n"
         // The queued transfers read ahead: unplugged a little later, once
         // the failures were looked at.
         "sleep 50\n"
         "gone\n");
    discover();
    ASSERT_NE(hid_interface_list.head, nullptr);
    verbose = 3;
    CaptureStdout();
    start_hid_interface(hid_interface_list.head);
    std::string out = GetCapturedStdout();

    std::vector<std::vector<uint8_t>> want = {{0, 0, 4, 0, 0, 0, 0, 0xff}, {2, 0, 5}, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(received.reports, want);
    const char *lines[] = {
        "ugen0.2[0]-> HID interface task started\n",
        "ugen0.2[0]-> received data(8): 00 00 04 00 00 00 00 -1 \n",
        "ugen0.2[0]-> received data(0): \n",
        "ugen0.2[0]-> TIMED OUT\n",
        "ugen0.2[0]-> transfer error\n",
        "ugen0.2[0]->  device detached?\n",
        "ugen0.2[0]-> HID parent exit\n",
    };
    size_t at = 0;
    for (const char *l : lines) {
        size_t p = out.find(l, at);
        EXPECT_NE(p, std::string::npos) << l << "\n---\n" << out;
        if (p != std::string::npos)
            at = p;
    }
}

// Reports are handed on at nice -10 where the process may raise a thread's
// priority; the thread the body ran on gets its own nice value back.
TEST_F(DaemonUsb, ReportsAreHandedOnAtARaisedPriority)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\n"
         "report 00 00 04 00 00 00 00 00\n"
         "sleep 20\n"
         "gone\n");
    discover();
    ASSERT_NE(hid_interface_list.head, nullptr);
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    bool may = false;
    std::thread([&may] { may = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10) == 0; }).join();
    start_hid_interface(hid_interface_list.head);
    ASSERT_EQ(received.nice.size(), 1u);
    EXPECT_EQ(received.nice[0], may ? std::min(before, -10) : before);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

// At verbose 0 the timeout and the error print nothing, but the detach message still appears and
// is the whole output.
TEST_F(DaemonUsb, InputThreadEndsQuietlyWhenUnpluggedAtVerboseZero)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\ntimeout\nerror\ngone\n");
    discover();
    CaptureStdout();
    start_hid_interface(hid_interface_list.head);
    EXPECT_EQ(GetCapturedStdout(), "ugen0.2[0]->  device detached?\n");
}

// Forcing gets past the kernel-driver question during discovery, but the exclusive driver still
// holds the interface, so opening the transfer fails and the loop ends without reading the
// scripted report.
TEST_F(DaemonUsb, TransferOpenRefusedByExclusiveKernelDriverEndsThread)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\nkernel-driver exclusive\nreport 00 00 04 00 00 00 00 00\n");
    // Has to be set before discover(), because the question is asked while the second pass
    // attaches the drivers.
    option_config.forced_attach = 1;
    CaptureStdout();
    discover();
    CaptureStderr();
    start_hid_interface(hid_interface_list.head);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Continue anyway"), std::string::npos) << out;
    EXPECT_NE(err.find("ugen0.2[0] libusb20_tr_open failed"), std::string::npos) << err;
    EXPECT_TRUE(received.reports.empty());
}

// After failed transfers the thread waits before the next one: not at all
// after a single failure, then doubling up to a second.
TEST(InputRetry, DelayDoublesUpToASecond)
{
    const int want[][2] = {{0, 0}, {1, 0}, {2, 16}, {3, 32}, {4, 64}, {5, 128},
                           {6, 256}, {7, 512}, {8, 1000}, {9, 1000}, {1000, 1000}};
    for (const auto &w : want)
        EXPECT_EQ(input_retry_delay_ms(w[0]), w[1]) << w[0] << " errors";
}

// A halted endpoint stalls every transfer until its halt is cleared: the
// thread clears it, and the reports behind the stall come through.
TEST_F(DaemonUsb, StalledEndpointIsClearedAndReadOn)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\nhalt\nreport 00 00 04 00 00 00 00 00\nhalt\nhalt\n"
         "report 00 00 00 00 00 00 00 00\ngone\n");
    discover();
    start_hid_interface(hid_interface_list.head);
    std::vector<std::vector<uint8_t>> want = {{0, 0, 4, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(received.reports, want);
    EXPECT_EQ(count_of(sim_log(), "clear-halt ugen0.2 81 ok"), 3) << sim_log();
}

// The next report ends the back-off. A failure empties the endpoint's
// queue and starts it again after a pause: after six rounds of failures in
// a row (0 + 16 + 32 + 64 + 128 + 256 ms) the report comes half a second
// late, but a failure right after a report costs nothing.
TEST_F(DaemonUsb, ReportEndsTheBackOff)
{
    std::string failing;
    for (int k = 0; k < 6 * INPUT_TRANSFERS; k++)
        failing += "error\n";
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc + "endpoint 0x81 size 8\n" +
         failing + "report 00 00 04 00 00 00 00 00\nerror\nreport 00 00 00 00 00 00 00 00\nsleep 200\ngone\n");
    discover();
    const sim_clock::time_point start = sim_clock::now();
    start_hid_interface(hid_interface_list.head);
    ASSERT_EQ(received.times.size(), 2u);
    EXPECT_GE(received.times[0] - start, std::chrono::milliseconds(490));
    EXPECT_LT(received.times[1] - received.times[0], std::chrono::milliseconds(100));
}

// Reports read ahead by the queued transfers come in the order the device
// sent them, also those received behind a stall (the queue is emptied, the
// halt cleared once and the queue started again) and around a halted
// endpoint, which stalls every transfer until it is cleared.
TEST_F(DaemonUsb, QueuedReportsKeepTheirOrderThroughStalls)
{
    std::string script;
    std::vector<std::vector<uint8_t>> want;
    for (int k = 1; k <= 24; k++) {
        char line[64];
        snprintf(line, sizeof line, "report 00 00 %02x 00 00 00 00 00\n", k);
        script += line;
        want.push_back({0, 0, static_cast<uint8_t>(k), 0, 0, 0, 0, 0});
        if (k == 5)
            script += "stall\n";
        if (k == 12)
            script += "halt\n";
    }
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc + "endpoint 0x81 size 8\n" +
         script + "gone\n");
    discover();
    start_hid_interface(hid_interface_list.head);
    EXPECT_EQ(received.reports, want);
    EXPECT_EQ(count_of(sim_log(), "clear-halt ugen0.2 81 ok"), 2) << sim_log();
    EXPECT_EQ(count_of(sim_log(), "tr-open ugen0.2 81 4096 1 ok"), INPUT_TRANSFERS) << sim_log();
}

// The thread ends with none of its transfers in flight: unplugged through
// the other interface while its own transfers wait for a report that never
// comes, it takes them all back before it returns.
TEST_F(DaemonUsb, ThreadEndsWithNoTransferInFlight)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\nreport 00 00 04 00 00 00 00 00\nhold\n" + "interface class 3\n" + kKeyboardRdesc +
         "endpoint 0x82 size 8\nsleep 100\ngone\n");
    discover();
    hid_interface *held = hid_interface_list.head;
    ASSERT_TRUE(held && held->next);
    CaptureStdout();
    std::thread reader(start_hid_interface, held);
    start_hid_interface(held->next);
    reader.join();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(count_of(out, "ugen0.2[0]->  device detached?\n"), 1) << out;
    EXPECT_EQ(count_of(out, "ugen0.2[1]->  device detached?\n"), 1) << out;
    EXPECT_EQ(received.reports, (std::vector<std::vector<uint8_t>>{{0, 0, 4, 0, 0, 0, 0, 0}}));
    for (int k = 0; k < INPUT_TRANSFERS; k++) {
        usb_transfer *tr = usb_tr_get_pointer(held->pdev, 32 * k + 3);
        ASSERT_TRUE(tr) << k;
        EXPECT_EQ(usb_tr_pending(tr), 0) << k;
    }
}

// SET_REPORT: the setup, the always-printed line and the retries.
struct SetReportCase {
    const char *what;
    int fails;         // scripted failures before success
    int verbose;
    int result;
    // At verbose 0 only the final failure is logged. Above that each failed attempt adds a line of
    // its own, so three failures give 3 + 1 = 4, and two followed by success give 2.
    int failure_lines;  // "libusb20_dev_request_sync failed" lines logged
};

class DaemonSetReport : public DaemonUsb, public ::testing::WithParamInterface<SetReportCase> {};

TEST_P(DaemonSetReport, Retries)
{
    const SetReportCase &c = GetParam();
    std::string rule = c.fails ? "set-report fail " + std::to_string(c.fails) + "\n" : "";
    load("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0\n"
         "endpoint 0x81\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x82\n" +
         rule + "hold\n");
    discover();
    // The second record is used so that its position, 1, can be told from a default of 0 in wIndex
    // and in the message prefix.
    hid_interface *hi = hid_interface_list.head->next;
    ASSERT_NE(hi, nullptr);
    verbose = c.verbose;
    // 0x80 is negative as a signed char. The printed lines therefore show 0xffffff80 and -128,
    // while the bytes sent must still be 01 80.
    const uint8_t data[] = {0x01, 0x80};
    CaptureStdout();
    CaptureStderr();
    // 0x102 is 258, which the trace prints in full. The request carries wValue 0202: the high byte
    // 02 is the output report type, the low byte the id cut to 8 bits.
    int r = hid_set_report(hi, 0x102, data, 2);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    size_t n = 0;
    for (size_t p = 0; (p = err.find("ugen0.2[1] libusb20_dev_request_sync failed", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, (size_t)c.failure_lines) << err;
    // Printed once per call, however many attempts follow and whatever the verbose level. The
    // second line needs both success and verbose above 0.
    std::string want = "hid_set_report (2) 0x01 0xffffff80\n";
    if (c.result == 0 && c.verbose > 0)
        want += "ugen0.2[1]-> set_report: id(258) 1 -128\n";
    EXPECT_EQ(out, want);
    // Only the low 8 bits of the id reach wValue; wIndex is the position.
    std::string log = sim_log();
    size_t attempts = 0;
    for (size_t p = 0; (p = log.find("request ugen0.2 21 09 0202 0001 0002", p)) != std::string::npos; p++)
        attempts++;
    // Three attempts are the limit: no failures take 1 attempt, two take 3, and three also take 3
    // before the call gives up with -1.
    EXPECT_EQ(attempts, (size_t)(c.fails >= 3 ? 3 : c.fails + 1)) << log;
    // The data stage carries the bytes unchanged.
    EXPECT_NE(log.find(c.result == 0 ? "0002 ok 2 : 01 80" : "0002 io 0 : 01 80"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonSetReport,
                         ::testing::Values(SetReportCase{"first_try", 0, 1, 0, 0},
                                           SetReportCase{"two_failures_quiet", 2, 0, 0, 0},
                                           SetReportCase{"two_failures_verbose", 2, 1, 0, 2},
                                           SetReportCase{"three_failures_quiet", 3, 0, -1, 1},
                                           SetReportCase{"three_failures_verbose", 3, 1, -1, 4}),
                         [](const auto &info) { return std::string(info.param.what); });

// A device that never answers a SET_REPORT: the request ends after the
// time-out and is not tried again, while the interface's reports flow on.
TEST_F(DaemonUsb, HungSetReportTimesOutWhileInputFlows)
{
    load(std::string("device bus 0 address 2\ninterface class 3\n") + kKeyboardRdesc +
         "endpoint 0x81 size 8\nset-report hang 1\n"
         "sleep 200\nreport 00 00 04 00 00 00 00 00\nsleep 200\nreport 00 00 00 00 00 00 00 00\n"
         "sleep 6000\ngone\n");
    discover();
    hid_interface *hi = hid_interface_list.head;
    std::thread input(start_hid_interface, hi);
    const uint8_t leds[] = {0x02};
    CaptureStdout();
    CaptureStderr();
    const sim_clock::time_point start = sim_clock::now();
    int r = hid_set_report(hi, 0, leds, 1);
    const sim_clock::time_point end = sim_clock::now();
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    input.join();
    EXPECT_EQ(r, -1);
    EXPECT_GE(end - start, std::chrono::milliseconds(CONTROL_TIMEOUT_MS - 50));
    EXPECT_LT(end - start, std::chrono::milliseconds(CONTROL_TIMEOUT_MS + 900));
    EXPECT_EQ(count_of(sim_log(), "request ugen0.2 21 09 0200 0000 0001 timeout"), 1) << sim_log();
    EXPECT_EQ(count_of(err, "ugen0.2[0] libusb20_dev_request_sync failed"), 1) << err;
    ASSERT_EQ(received.times.size(), 2u);
    EXPECT_LT(received.times[1], end) << "the reports waited for the output request";
}

// A client that makes every write fail cannot flood the log.
TEST_F(DaemonUsb, FailedSetReportLinesAreBounded)
{
    load("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\n"
         "set-report fail\nhold\n");
    discover();
    hid_interface *hi = hid_interface_list.head;
    const uint8_t data[] = {0x01};
    verbose = 1;
    CaptureStdout();
    CaptureStderr();
    for (int k = 0; k < 40; k++)
        EXPECT_EQ(hid_set_report(hi, 0, data, 1), -1);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_LE(count_of(err, "libusb20_dev_request_sync failed"), 2 * LOG_LIMIT_PER_SECOND) << err;
    EXPECT_GE(count_of(err, "libusb20_dev_request_sync failed"), LOG_LIMIT_PER_SECOND) << err;
    EXPECT_EQ(count_of(sim_log(), "request ugen0.2 21 09 0200 0000 0001 io"), 120);
}

// Hundreds of collections in one descriptor: only the first ones attach.
TEST_F(DaemonUsb, CollectionsAttachedPerInterfaceAreBounded)
{
    std::string rdesc;
    for (int k = 0; k < 40; k++)
        rdesc += "rdesc 06 00 ff 09 01 a1 01 c0\n";
    load("device bus 0 address 2\ninterface class 3\n" + rdesc + "endpoint 0x81\nhold\n");
    CaptureStderr();
    discover();
    std::string err = GetCapturedStderr();
    ASSERT_NE(hid_interface_list.head, nullptr);
    EXPECT_EQ(hid_interface_list.head->hp->hp_attached, APPCOLS_ATTACHED_MAX);
    EXPECT_EQ(count_of(err, "ugen0.2[0] 32 of the interface's 40 collections are attached, the rest are not"), 1)
        << err;
}

// With id 0 the low byte of wValue stays 0 and the high byte still names the output type, giving
// 0200. The single data byte is sent as it is, with no id put in front.
TEST_F(DaemonUsb, SetReportWithoutIdUsesReportTypeOnly)
{
    load("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0\nendpoint 0x81\nhold\n");
    discover();
    const uint8_t data[] = {0x03};
    CaptureStdout();
    EXPECT_EQ(hid_set_report(hid_interface_list.head, 0, data, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "hid_set_report (1) 0x03\n");
    EXPECT_NE(sim_log().find("request ugen0.2 21 09 0200 0000 0001 ok 1 : 03"), std::string::npos);
}

// Kernel drivers: the settings decide, the lines say what happened.
struct KernelCase {
    const char *what;
    const char *driver;  // kernel-driver line, or "" for none
    int detach;          // option -u
    int forced;          // option -U
    // 0 lets the attach go ahead, -1 refuses the interface.
    int result;
    std::string out;
    // Compared with the log in both directions: a detach that should not have happened fails the
    // test as well.
    bool detached;
};

class DaemonKernelDriver : public DaemonUsb, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(DaemonKernelDriver, Table)
{
    const KernelCase &c = GetParam();
    load(std::string("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0\n"
                     "endpoint 0x81\n") +
         c.driver + "\nhold\n");
    // With the recorder still installed, discover() would put the question itself, before the
    // options below are set and before the capture starts.
    hid_set_drivers(nullptr, 0);  // no driver: only the question itself
    discover();
    hid_interface *hi = hid_interface_list.head;
    // Set only now, so that they govern the direct call below and not discovery.
    option_config.detach_kernel_driver = c.detach;
    option_config.forced_attach = c.forced;
    CaptureStdout();
    EXPECT_EQ(hid_handle_kernel_driver(hi->hp), c.result);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(sim_log().find("detach-kernel-driver ugen0.2 0 ok") != std::string::npos, c.detached);
    if (c.detached) {
        // Further collections of the interface find no driver any more.
        CaptureStdout();
        EXPECT_EQ(hid_handle_kernel_driver(hi->hp), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

// Prefix of the lines for the interface at position 0 of this device.
const std::string P = "ugen0.2[0]-> ";
// The rows follow the order of the decision. With no driver bound the options don't matter and
// nothing is printed. Otherwise -u tries to detach first, and if that fails or was not asked for,
// -U decides whether to continue. With neither option the attach is refused and both options are
// suggested.
INSTANTIATE_TEST_SUITE_P(
    Rows, DaemonKernelDriver,
    ::testing::Values(
        KernelCase{"none_bound", "", 1, 1, 0, "", false},
        KernelCase{"detached", "kernel-driver", 1, 0, 0,
                   P + "Kernel driver is active\n" + P + "kernel driver detached!\n", true},
        KernelCase{"detach_fails_forced", "kernel-driver detach-fails", 1, 1, 0,
                   P + "Kernel driver is active\n" + P +
                       "Unable to detach kernel driver: libusb20_dev_detach_kernel_driver failed\n" + P +
                       "Continue anyway\n",
                   false},
        KernelCase{"detach_fails", "kernel-driver detach-fails", 1, 0, -1,
                   P + "Kernel driver is active\n" + P +
                       "Unable to detach kernel driver: libusb20_dev_detach_kernel_driver failed\n",
                   false},
        KernelCase{"forced_only", "kernel-driver", 0, 1, 0,
                   P + "Kernel driver is active\n" + P + "Continue anyway\n", false},
        KernelCase{"neither", "kernel-driver", 0, 0, -1,
                   P + "Kernel driver is active\n" + P + "Abort attach since kernel driver is active\n" + P +
                       "Please try running kelmo with option '-u' to detach the kernel drivers\n" + P +
                       "or specify option '-U' to force attaching the interface\n",
                   false}),
    [](const auto &info) { return std::string(info.param.what); });

// The descriptor holds two application collections and both options are off. The refusal on the
// first must leave the count at 0, not just skip that one.
TEST_F(DaemonUsb, RefusedKernelDriverLeavesInterfaceUnattached)
{
    load("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0 06 00 ff 09 02 a1 01 c0\n"
         "endpoint 0x81\nkernel-driver\nhold\n");
    CaptureStdout();
    discover();
    std::string out = GetCapturedStdout();
    ASSERT_NE(hid_interface_list.head, nullptr);
    EXPECT_EQ(hid_interface_list.head->hp->hp_attached, 0);
    // The question is asked once: the refusal stops the whole interface.
    EXPECT_EQ(out.find("Kernel driver is active"), out.rfind("Kernel driver is active"));
}

TEST_F(DaemonUsb, DetachOnceServesEveryCollection)
{
    load("device bus 0 address 2\ninterface class 3\nrdesc 06 00 ff 09 01 a1 01 c0 06 00 ff 09 02 a1 01 c0\n"
         "endpoint 0x81\nkernel-driver\nhold\n");
    option_config.detach_kernel_driver = 1;
    CaptureStdout();
    discover();
    std::string out = GetCapturedStdout();
    // Both application collections attach after the single detach.
    EXPECT_EQ(hid_interface_list.head->hp->hp_attached, 2);
    // The exact match shows that the second collection caused neither another question nor another
    // detach.
    EXPECT_EQ(out, P + "Kernel driver is active\n" + P + "kernel driver detached!\n");
}

}  // namespace
