// The simulated bus driven through the public USB operations, as the
// daemon drives it: enumeration, configuration, control requests with
// scripted outcomes, kernel drivers, interrupt scripts, the state the
// views of one device share, and the request log.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "paths.h"
#include "platform/usb.h"
#include "platform/usb_backend.h"
#include "platform/sim/usb_sim.h"

namespace {

using bytes = std::vector<uint8_t>;
using ms = std::chrono::milliseconds;

// Each test loads a scenario, takes backends and works on devices found through them. The fixture
// owns the backends, and the tests do not close devices themselves. Because scenario state belongs
// to the simulated bus, several backends in one test are several views of the same devices.
class Sim : public testing::Test {
protected:
    void SetUp() override
    {
        log_path_ = dir_.file("sim.log");
        // The last argument replaces a value inherited from the caller's environment, so the log
        // lands in this test's own directory.
        setenv("KELMO_SIM_LOG", log_path_.c_str(), 1);
        usb_set_backend_ops(&usb_sim_ops);
    }

    // Runs before the members are destroyed, so the backends are freed while the temporary
    // directory with the log still exists. Device and transfer pointers taken from them must not
    // be used after this.
    void TearDown() override
    {
        for (usb_backend *be : backends_)
            usb_be_free(be);
        unsetenv("KELMO_SIM_LOG");
    }

    // Must come before the first backend() of a test. The assertion fails the test but returns
    // from this function alone, so the test body still goes on; err tells file, line and reason.
    void load(const std::string &text)
    {
        std::string path = dir_.write("t.scn", text);
        std::string err;
        ASSERT_EQ(usb_sim_load(path.c_str(), &err), 0) << err;
    }

    // A backend freed at the end of the test.
    usb_backend *backend()
    {
        usb_backend *be = usb_be_alloc_default();
        // A scenario may refuse the allocation, as EnumerateAndBackendRules does. Null is handed
        // to the caller but not recorded.
        if (be)
            backends_.push_back(be);
        return be;
    }

    void free_backend(usb_backend *be)
    {
        // Taken off the list first, or TearDown would free it a second time. The backend must have
        // come from backend(): erasing the end iterator is undefined.
        backends_.erase(std::find(backends_.begin(), backends_.end(), be));
        usb_be_free(be);
    }

    static usb_device *find(usb_backend *be, uint8_t bus, uint8_t addr)
    {
        for (usb_device *d = usb_be_device_foreach(be, nullptr); d; d = usb_be_device_foreach(be, d))
            if (usb_dev_get_bus_number(d) == bus && usb_dev_get_address(d) == addr)
                return d;
        return nullptr;
    }

    // The device at bus 1 address 2 of a new backend, opened with 32 slots.
    usb_device *open_dev()
    {
        // Every call makes another backend, so two calls give two separately opened views of one
        // device, as two threads of the daemon would have. Null stands for any of three failures:
        // no backend, no such device, or an open that was refused.
        usb_backend *be = backend();
        if (!be)
            return nullptr;
        usb_device *d = find(be, 1, 2);
        if (!d || usb_dev_open(d, 32) != 0)
            return nullptr;
        return d;
    }

    std::vector<std::string> log_lines() { return kt::file_lines(log_path_); }

    kt::TempDir dir_;
    std::string log_path_;
    std::vector<usb_backend *> backends_;
};

// With gone set, status keeps its start value 0xFF and data stays empty; a test that wants the
// status of the transfer then has to ask the transfer itself.
struct done {
    bool gone = false;
    uint8_t status = 0xFF;
    bytes data;
};

// One transfer the way the input thread runs it: start, then process and
// wait until it is no longer pending or the device is gone.
done run_transfer(usb_device *dev, usb_transfer *tr, uint8_t *buf, uint32_t len, uint32_t timeout_ms = 0)
{
    // The device is processed before the pending check, so a finished step is noticed without
    // another wait, and an unplugged device ends the loop even if the transfer has a final status.
    // The wait has no limit: a script that holds would block here for good unless timeout_ms is
    // set or another thread ends it.
    done r;
    usb_tr_setup_intr(tr, buf, len, timeout_ms);
    usb_tr_start(tr);
    for (;;) {
        if (usb_dev_process(dev) != 0) {
            r.gone = true;
            return r;
        }
        if (!usb_tr_pending(tr))
            break;
        usb_dev_wait_process(dev, -1);
    }
    r.status = usb_tr_get_status(tr);
    uint32_t n = usb_tr_get_actual_length(tr);
    // Copied out because callers use the same buffer for the next transfer. The length is what
    // arrived, not what was asked for.
    r.data.assign(buf, buf + n);
    return r;
}

usb_transfer *open_in(usb_device *dev, uint8_t ep, uint32_t max = 4096)
{
    // Two slots for each endpoint number, the odd one for IN: 0x81 gives slot 3, 0x82 gives slot
    // 5. The highest endpoint number, 15, gives 31, which is why open_dev() asks for 32 slots.
    usb_transfer *tr = usb_tr_get_pointer(dev, 2 * (ep & 0x0F) + 1);
    if (!tr || usb_tr_open(tr, max, 1, ep) != 0)
        return nullptr;
    return tr;
}

// The size of data becomes wLength, so the caller chooses how much to ask for by sizing the
// vector. An IN reply overwrites it in place without resizing; actlen tells how many bytes are
// valid. The time-out of 0 means none.
int request(usb_device *dev, uint8_t type, uint8_t req, uint16_t value, uint16_t index, bytes *data,
            uint16_t *actlen = nullptr)
{
    usb_control_setup s = {type, req, value, index, static_cast<uint16_t>(data->size())};
    return usb_dev_request_sync(dev, &s, data->data(), actlen, 0, 0);
}

// Written in the spaced lower-case hex that both the rdesc line and the log use, so RequestLog can
// put the same text into the line it expects.
const char *const KBD = "05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02 c0";  // 23 bytes

// The order of the pieces matters because a line belongs to the device or interface above it. The
// text in more comes before the interface and describes the device; script follows the endpoint.
// Rules that a test appends to the returned string fall to this interface as well.
std::string keyboard(const std::string &script, const std::string &more = "")
{
    return std::string("device bus 1 address 2 vendor 0x046d product 0xc31c\n") + more +
           "interface class 3 subclass 1 protocol 1\n  rdesc " + KBD + "\n  endpoint 0x81 size 8\n" + script;
}

// Counts the time this thread has run on a processor. Sleeping adds nothing to it, so beside a
// wall clock it tells waiting from spinning.
double thread_cpu_ms()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The second device gives nothing but its place on the bus, so it shows the defaults: vendor 0 and
// still a device descriptor to read. Passing the last device to the enumeration returns null,
// which ends the loops elsewhere.
TEST_F(Sim, EnumeratesEveryDeviceInOrder)
{
    load("device bus 1 address 2 vendor 0x046d product 0xc31c bcddevice 0x6400\n"
         "device bus 3 address 9\n");
    usb_backend *be = backend();
    ASSERT_TRUE(be);
    usb_device *a = usb_be_device_foreach(be, nullptr);
    ASSERT_TRUE(a);
    usb_device *b = usb_be_device_foreach(be, a);
    ASSERT_TRUE(b);
    EXPECT_EQ(usb_be_device_foreach(be, b), nullptr);
    EXPECT_EQ(usb_dev_get_bus_number(a), 1);
    EXPECT_EQ(usb_dev_get_address(a), 2);
    const usb_device_desc *dd = usb_dev_get_device_desc(a);
    EXPECT_EQ(dd->idVendor, 0x046d);
    EXPECT_EQ(dd->idProduct, 0xc31c);
    EXPECT_EQ(dd->bcdDevice, 0x6400);
    EXPECT_EQ(dd->bNumConfigurations, 1);
    EXPECT_EQ(usb_dev_get_bus_number(b), 3);
    EXPECT_EQ(usb_dev_get_address(b), 9);
    EXPECT_EQ(usb_dev_get_device_desc(b)->idVendor, 0);
}

// The product string as the device gives it (a string descriptor in
// UTF-16LE), and where it sits on the bus.
TEST_F(Sim, ProductStringAndPortPath)
{
    load("device bus 1 address 2 ports 3.1.4\n  product-string Souris  \xc3\xa9l\xc3\xa9gante \xf0\x9f\x96\xb1 # a comment\n"
         "device bus 1 address 3\n");
    usb_backend *be = backend();
    ASSERT_TRUE(be);
    usb_device *a = find(be, 1, 2), *b = find(be, 1, 3);
    ASSERT_TRUE(a && b);
    uint8_t ports[USB_PORT_PATH_MAX];
    ASSERT_EQ(usb_dev_get_port_path(a, ports, sizeof ports), 3);
    EXPECT_EQ(ports[0], 3);
    EXPECT_EQ(ports[1], 1);
    EXPECT_EQ(ports[2], 4);
    // The return value is the number of ports written, not the depth of the device: room for two
    // of the three ports gives 2. A device without a ports line gives 0.
    EXPECT_EQ(usb_dev_get_port_path(a, ports, 2), 2);
    EXPECT_EQ(usb_dev_get_port_path(b, ports, sizeof ports), 0);
    // A product string sits at index 2, and 0 in the descriptor means that there is none.
    EXPECT_EQ(usb_dev_get_device_desc(a)->iProduct, 2);
    EXPECT_EQ(usb_dev_get_device_desc(b)->iProduct, 0);

    ASSERT_EQ(usb_dev_open(a, 32), 0);
    char name[80];
    ASSERT_EQ(usb_dev_req_string_simple_sync(a, 2, name, sizeof name), 0);
    // Words joined by one blank; UTF-8 in, UTF-8 out, a pair of surrogates included.
    EXPECT_STREQ(name, "Souris \xc3\xa9l\xc3\xa9gante \xf0\x9f\x96\xb1");
    // The text up to the first accented letter takes 7 bytes, the letter takes 2 and the
    // terminator 1, together 10, which just fits. With 9 bytes the letter would lose its second
    // half, so it's dropped whole and the result ends after the blank.
    char fits[10], cut[9];
    ASSERT_EQ(usb_dev_req_string_simple_sync(a, 2, fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "Souris \xc3\xa9");
    ASSERT_EQ(usb_dev_req_string_simple_sync(a, 2, cut, sizeof cut), 0);
    EXPECT_STREQ(cut, "Souris ") << "never half a character, nothing after it";
    // An index without a string stalls. The output is emptied too, so the text of the earlier call
    // can't be taken for an answer.
    EXPECT_EQ(usb_dev_req_string_simple_sync(a, 3, name, sizeof name), USB_ERROR_PIPE);
    EXPECT_STREQ(name, "");
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "open ugen1.2 32 ok");
    // Reading a string takes two requests. Index 0 returns the list of languages, here the single
    // one 0x0409, which then goes into wIndex of the request for the string itself.
    EXPECT_EQ(lines[1], "request ugen1.2 80 06 0300 0000 00ff ok 4 : 04 03 09 04");
    // The 44 characters compared end at the colon, so this checks the header and the length but
    // not the string's bytes. The length is 2 bytes of header plus 18 UTF-16 units of 2 bytes: 16
    // for the letters and blanks and 2 for the surrogate pair, 38 in all.
    EXPECT_EQ(lines[2].compare(0, 44, "request ugen1.2 80 06 0302 0409 00ff ok 38 :"), 0) << lines[2];
}

// The manufacturer and serial number strings at indexes 1 and 3, and the
// host controller the scenario names.
TEST_F(Sim, ManufacturerSerialAndController)
{
    load("device bus 1 address 2 ports 1 controller dummy_hcd.0\n  manufacturer-string QEMU\n"
         "  serial-string 68284-0000:00:03.0-1\n"
         "device bus 1 address 3\n");
    usb_backend *be = backend();
    ASSERT_TRUE(be);
    usb_device *a = find(be, 1, 2), *b = find(be, 1, 3);
    ASSERT_TRUE(a && b);
    const usb_device_desc *da = usb_dev_get_device_desc(a), *db = usb_dev_get_device_desc(b);
    // The indexes are fixed, not handed out in order: without a product string the serial number
    // stays at 3 and index 2 is left empty. That's why asking for index 2 below ends in a stall.
    EXPECT_EQ(da->iManufacturer, 1);
    EXPECT_EQ(da->iProduct, 0);
    EXPECT_EQ(da->iSerialNumber, 3);
    EXPECT_EQ(db->iManufacturer, 0);
    EXPECT_EQ(db->iSerialNumber, 0);
    EXPECT_STREQ(usb_dev_get_controller_name(a), "dummy_hcd.0");
    EXPECT_STREQ(usb_dev_get_controller_name(b), "");
    ASSERT_EQ(usb_dev_open(a, 32), 0);
    char text[32];
    ASSERT_EQ(usb_dev_req_string_simple_sync(a, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "QEMU");
    ASSERT_EQ(usb_dev_req_string_simple_sync(a, 3, text, sizeof text), 0);
    EXPECT_STREQ(text, "68284-0000:00:03.0-1");
    EXPECT_EQ(usb_dev_req_string_simple_sync(a, 2, text, sizeof text), USB_ERROR_PIPE);
}

TEST_F(Sim, StringOfADeviceWithoutLanguagesStillComes)
{
    // The rule makes just the request for the language list fail, with any wIndex. The reader then
    // goes on with 0x0409, as the last log line shows. Its 8 bytes are the 2 of the header and 2
    // for each letter of Pad.
    load("device bus 1 address 2\n  product-string Pad\n  request 0x80 0x06 0x0300 * fail pipe\n");
    usb_backend *be = backend();
    usb_device *a = find(be, 1, 2);
    ASSERT_TRUE(a);
    ASSERT_EQ(usb_dev_open(a, 32), 0);
    char name[16];
    ASSERT_EQ(usb_dev_req_string_simple_sync(a, 2, name, sizeof name), 0);
    EXPECT_STREQ(name, "Pad");
    EXPECT_EQ(log_lines().back(), "request ugen1.2 80 06 0302 0409 00ff ok 8 : 08 03 50 00 61 00 64 00");
}

TEST_F(Sim, StringRequestsRefuseBadArguments)
{
    load("device bus 1 address 2\n  product-string Pad\n");
    usb_backend *be = backend();
    usb_device *a = find(be, 1, 2);
    ASSERT_TRUE(a);
    char name[16] = "x";
    EXPECT_EQ(usb_dev_req_string_simple_sync(a, 2, name, sizeof name), USB_ERROR_INVALID_PARAM)
        << "the device is not open";
    ASSERT_EQ(usb_dev_open(a, 32), 0);
    // Index 0 is the list of languages and not a text. The index travels in the low byte of
    // wValue, so 256 would spill into the descriptor type in the high byte.
    EXPECT_EQ(usb_dev_req_string_simple_sync(a, 0, name, sizeof name), USB_ERROR_INVALID_PARAM);
    EXPECT_EQ(usb_dev_req_string_simple_sync(a, 256, name, sizeof name), USB_ERROR_INVALID_PARAM);
    EXPECT_EQ(usb_dev_req_string_simple_sync(a, 2, nullptr, 16), USB_ERROR_INVALID_PARAM);
}

TEST_F(Sim, EnumerateAndBackendRules)
{
    // Rules are used up in the order they are written. Allocations one and two succeed, the third
    // returns null and the fourth works again. The enumerate rules count the same way for the one
    // device: listed once, then absent, while its neighbour at address 3 stays.
    load("backend ok 2\nbackend fail 1\n"
         "device bus 1 address 2\n  enumerate ok 1\n  enumerate fail\n"
         "device bus 1 address 3\n");
    usb_backend *first = backend();
    ASSERT_TRUE(first);
    EXPECT_TRUE(find(first, 1, 2));
    usb_backend *second = backend();
    ASSERT_TRUE(second);
    EXPECT_FALSE(find(second, 1, 2));  // gone from the bus after the first listing
    EXPECT_TRUE(find(second, 1, 3));
    EXPECT_EQ(backend(), nullptr);     // the one failing allocation
    EXPECT_TRUE(backend());            // rules used up: works again
}

TEST_F(Sim, ScenarioThatDoesNotLoad)
{
    std::string path = dir_.write("bad.scn", "device bus 1 address 2\nwhatever\n");
    std::string err;
    EXPECT_EQ(usb_sim_load(path.c_str(), &err), -1);
    // The message names the file and the second line, counted from 1. After a load that failed no
    // backend can be allocated, so a wrong scenario can't run as an empty bus.
    EXPECT_EQ(err, path + ":2: unknown keyword 'whatever'");
    EXPECT_EQ(usb_be_alloc_default(), nullptr);
}

TEST_F(Sim, OpenRules)
{
    // A fail rule without a named error gives the I/O error, as the third open shows. The open of
    // a device that is already open is answered with busy before any rule is looked at: four
    // calls, but three log lines and three rules used.
    load("device bus 1 address 2\n  open fail 1 access\n  open ok 1\n  open fail\n");
    usb_backend *be = backend();
    usb_device *d = find(be, 1, 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(usb_dev_open(d, 32), USB_ERROR_ACCESS);
    EXPECT_EQ(usb_tr_get_pointer(d, 3), nullptr);  // not open: no slots
    EXPECT_EQ(usb_dev_open(d, 32), 0);
    EXPECT_EQ(usb_dev_open(d, 32), USB_ERROR_BUSY);  // already open, the device not asked
    usb_device *other = find(backend(), 1, 2);
    EXPECT_EQ(usb_dev_open(other, 4), USB_ERROR_IO);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"open ugen1.2 32 access", "open ugen1.2 32 ok",
                                                     "open ugen1.2 4 io"}));
}

TEST_F(Sim, DecodesTheConfiguration)
{
    load("device bus 1 address 2\n"
         "  config-value 3\n"
         "  interface class 3 subclass 1 protocol 1\n"
         "    extra 05 24 00 01 02\n"
         "    hid-descriptor\n"
         "    rdesc 05 01 c0\n"
         "    endpoint 0x81 size 8 interval 4\n"
         "    endpoint 0x02 attributes 3 size 0x1040\n"
         "  interface class 0xff number 7\n");
    usb_device *d = find(backend(), 1, 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(usb_dev_get_config_index(d), 0);
    usb_config *cfg = usb_dev_alloc_config(d, usb_dev_get_config_index(d));  // not open: allowed
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->bConfigurationValue, 3);
    ASSERT_EQ(cfg->num_interface, 2);
    const usb_interface_desc &a = cfg->interfaces[0];
    EXPECT_EQ(a.bInterfaceNumber, 0);
    EXPECT_EQ(a.bAlternateSetting, 0);
    EXPECT_EQ(a.bInterfaceClass, 3);
    EXPECT_EQ(a.bInterfaceSubClass, 1);
    EXPECT_EQ(a.bInterfaceProtocol, 1);
    // The 14 bytes are the 5 of the extra line followed by a 9-byte HID descriptor. The descriptor
    // ends in 03 00, the length of the report descriptor, even though the rdesc line comes after
    // hid-descriptor in the scenario.
    ASSERT_EQ(a.extra_len, 14);
    EXPECT_EQ(bytes(a.extra, a.extra + a.extra_len),
              (bytes{0x05, 0x24, 0x00, 0x01, 0x02, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x03, 0x00}));
    ASSERT_EQ(a.num_endpoints, 2);
    EXPECT_EQ(a.endpoints[0].bEndpointAddress, 0x81);
    EXPECT_EQ(a.endpoints[0].bmAttributes, 3);
    EXPECT_EQ(a.endpoints[0].wMaxPacketSize, 8);
    EXPECT_EQ(a.endpoints[0].bInterval, 4);
    EXPECT_EQ(a.endpoints[1].bEndpointAddress, 0x02);
    // Passed on as written: 0x1040 has bits above the packet size of 0x40, and the decoder does
    // not strip them.
    EXPECT_EQ(a.endpoints[1].wMaxPacketSize, 0x1040);
    const usb_interface_desc &b = cfg->interfaces[1];
    EXPECT_EQ(b.bInterfaceNumber, 7);
    EXPECT_EQ(b.bInterfaceClass, 0xff);
    EXPECT_EQ(b.extra_len, 0);
    EXPECT_EQ(b.num_endpoints, 0);
    usb_config_free(cfg);
    EXPECT_EQ(usb_dev_alloc_config(d, 1), nullptr);  // one configuration only
}

TEST_F(Sim, ConfigRule)
{
    load("device bus 1 address 2\n  config fail 1\n  interface class 3\n");
    usb_device *d = find(backend(), 1, 2);
    ASSERT_TRUE(d);
    // The counted rule is spent by this call, so the same request for the configuration works
    // right after it.
    EXPECT_EQ(usb_dev_alloc_config(d, 0), nullptr);
    usb_config *cfg = usb_dev_alloc_config(d, 0);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->num_interface, 1);
    usb_config_free(cfg);
}

struct request_case {
    const char *name;
    // Placed after the second interface, so set-report and get-report-descriptor lines apply to
    // interface number 5 alone. A request line is matched against the setup packet instead and can
    // therefore hit interface 0, too.
    const char *rules;  // lines after the second interface
    usb_control_setup setup;
    int result;
    bytes data;  // what comes back (IN) ; its size is the actual length
};

class SimRequest : public Sim, public testing::WithParamInterface<request_case> {};

TEST_P(SimRequest, Outcome)
{
    const request_case &c = GetParam();
    load(std::string("device bus 1 address 2\n"
                     "interface class 3\n  rdesc 05 01 09 06 a1 01 c0\n"
                     "interface class 3 number 5\n  rdesc 05 0c c0\n") +
         c.rules);
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    bytes buf(c.setup.wLength, 0xEE);
    // A start value that no row expects, so a call that fails to write the actual length is
    // noticed.
    uint16_t actlen = 0xFFFF;
    EXPECT_EQ(usb_dev_request_sync(d, &c.setup, buf.data(), &actlen, 0, 0), c.result);
    bool in = c.setup.bmRequestType & 0x80;
    // Bit 0x80 of the request type means device to host. An IN request reports the bytes received.
    // An OUT request reports all of wLength when it succeeds and 0 when it fails: 3 for
    // OutRequestTakesEverything, 0 for SetReportRule.
    EXPECT_EQ(actlen, in ? c.data.size() : (c.result == 0 ? c.setup.wLength : 0));
    if (in) {
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + actlen), c.data);
    }
}

// The setup columns are request type, request, wValue, wIndex and wLength; 0x2200 asks for report
// descriptor 0. The rows for the other interface repeat a rule with index 0 to show that it
// doesn't leak, and an ok rule for an unknown IN request gives success with no bytes.
const request_case request_cases[] = {
    {"ReportDescriptor", "", {0x81, 0x06, 0x2200, 0, 64}, 0, {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0}},
    {"ReportDescriptorCutToWLength", "", {0x81, 0x06, 0x2200, 0, 3}, 0, {0x05, 0x01, 0x09}},
    // wIndex is read as the interface's bInterfaceNumber, as a device does.
    {"ReportDescriptorByInterfaceNumber", "", {0x81, 0x06, 0x2200, 5, 64}, 0, {0x05, 0x0c, 0xc0}},
    {"NoInterfaceOfThatNumber", "", {0x81, 0x06, 0x2200, 1, 64}, USB_ERROR_PIPE, {}},
    {"ShortRule", "get-report-descriptor short 2\n", {0x81, 0x06, 0x2200, 5, 64}, 0, {0x05, 0x0c}},
    {"ShortRuleOnOtherInterface", "get-report-descriptor short 2\n", {0x81, 0x06, 0x2200, 0, 64}, 0,
     {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0}},
    {"FailRule", "get-report-descriptor fail pipe\n", {0x81, 0x06, 0x2200, 5, 64}, USB_ERROR_PIPE, {}},
    {"FailRuleDefaultError", "request 0x81 6 * * fail\n", {0x81, 0x06, 0x2200, 0, 64}, USB_ERROR_IO, {}},
    {"OtherInRequestStalls", "", {0xa1, 0x01, 0x0100, 0, 8}, USB_ERROR_PIPE, {}},
    {"OtherInRequestWithOkRule", "request 0xa1 0x01 0x0100 0 ok\n", {0xa1, 0x01, 0x0100, 0, 8}, 0, {}},
    {"OutRequestTakesEverything", "", {0x21, 0x09, 0x0200, 5, 3}, 0, {}},
    {"SetReportRule", "set-report fail busy\n", {0x21, 0x09, 0x0201, 5, 3}, USB_ERROR_BUSY, {}},
    {"SetReportRuleOtherInterface", "set-report fail busy\n", {0x21, 0x09, 0x0201, 0, 3}, 0, {}},
    {"Wildcards", "request * * * * fail other\n", {0x21, 0x0a, 0, 0, 0}, USB_ERROR_OTHER, {}},
    {"ValueMustMatch", "request 0x21 0x09 0x0202 * fail\n", {0x21, 0x09, 0x0200, 0, 1}, 0, {}},
};

// Uses the name field in the test name in place of a running number, so a failure reads as its
// case. Names must therefore be unique and hold no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Table, SimRequest, testing::ValuesIn(request_cases),
                         [](const testing::TestParamInfo<request_case> &i) { return i.param.name; });

TEST_F(Sim, RequestNeedsAnOpenDevice)
{
    load(keyboard(""));
    usb_device *d = find(backend(), 1, 2);
    bytes buf(8);
    uint16_t actlen = 5;
    EXPECT_EQ(request(d, 0x81, 0x06, 0x2200, 0, &buf, &actlen), USB_ERROR_INVALID_PARAM);
    // The actual length is cleared even when the call is refused, so a caller never reads the old
    // 5. A refused call leaves no line in the log.
    EXPECT_EQ(actlen, 0);
    EXPECT_TRUE(log_lines().empty());
}

// The daemon's first pass and every record have their own backend; a
// failure counted off through one is gone for all.
TEST_F(Sim, RuleCountsAreSharedByEveryBackend)
{
    load(keyboard("", "") + "  set-report fail 2\n  get-report-descriptor fail 1\n");
    usb_device *a = open_dev();
    usb_device *b = open_dev();
    ASSERT_TRUE(a && b);
    bytes led = {0x02};
    // Two failures are available in all. One goes to each view, so the third request works
    // although view a has seen just one failure; with a count for each backend it would fail
    // again.
    EXPECT_EQ(request(a, 0x21, 0x09, 0x0200, 0, &led), USB_ERROR_IO);
    EXPECT_EQ(request(b, 0x21, 0x09, 0x0200, 0, &led), USB_ERROR_IO);
    EXPECT_EQ(request(a, 0x21, 0x09, 0x0200, 0, &led), 0);
    EXPECT_EQ(request(b, 0x21, 0x09, 0x0200, 0, &led), 0);
    bytes rd(64);
    uint16_t n;
    EXPECT_EQ(request(b, 0x81, 0x06, 0x2200, 0, &rd, &n), USB_ERROR_IO);
    EXPECT_EQ(request(a, 0x81, 0x06, 0x2200, 0, &rd, &n), 0);
    // The whole keyboard descriptor, 23 bytes, though 64 were asked for.
    EXPECT_EQ(n, 23);
}

TEST_F(Sim, KernelDriver)
{
    // The numbers 0, 4 and 1 differ from the positions 0, 1 and 2 on purpose. Calling with 4 finds
    // nothing, since there are three interfaces, while position 1 reaches the interface numbered
    // 4.
    load("device bus 1 address 2\n"
         "interface class 3 number 0\n  kernel-driver\n"
         "interface class 3 number 4\n  kernel-driver detach-fails\n"
         "interface class 3 number 1\n");
    usb_device *a = open_dev();
    ASSERT_TRUE(a);
    // The interface is its position in the configuration, as the daemon
    // counts, not its bInterfaceNumber.
    EXPECT_EQ(usb_dev_kernel_driver_active(a, 0), 0);
    EXPECT_EQ(usb_dev_kernel_driver_active(a, 1), 0);  // number 4
    // For this call 0 means that a driver is attached and the not-found error means that none is,
    // so the result can't be read as a boolean.
    EXPECT_EQ(usb_dev_kernel_driver_active(a, 2), USB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb_dev_kernel_driver_active(a, 4), USB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb_dev_detach_kernel_driver(a, 0), 0);
    EXPECT_EQ(usb_dev_detach_kernel_driver(a, 1), USB_ERROR_ACCESS);
    EXPECT_EQ(usb_dev_detach_kernel_driver(a, 2), USB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb_dev_detach_kernel_driver(a, 4), USB_ERROR_NOT_FOUND);
    usb_device *b = open_dev();  // the device remembers
    EXPECT_EQ(usb_dev_kernel_driver_active(b, 0), USB_ERROR_NOT_FOUND);
    // The detach that failed has left its driver attached, and the one that succeeded is visible
    // from this second view as well.
    EXPECT_EQ(usb_dev_kernel_driver_active(b, 1), 0);
    EXPECT_EQ(usb_dev_detach_kernel_driver(b, 0), USB_ERROR_NOT_FOUND);
    usb_device *closed = find(backend(), 1, 2);
    EXPECT_EQ(usb_dev_kernel_driver_active(closed, 1), USB_ERROR_INVALID_PARAM);
}

TEST_F(Sim, ExclusiveKernelDriverHoldsTheInterface)
{
    load(keyboard("report 01\n") + "  kernel-driver exclusive\n");
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    usb_transfer *tr = usb_tr_get_pointer(d, 3);
    ASSERT_TRUE(tr);
    // An exclusive driver refuses the opening of the endpoint until it is detached. The refused
    // open leaves the slot unused, so the same transfer can be opened afterwards.
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x81), USB_ERROR_ACCESS);
    EXPECT_EQ(usb_dev_detach_kernel_driver(d, 0), 0);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x81), 0);
}

TEST_F(Sim, TransferSlotsAndOpen)
{
    load("device bus 1 address 2\ninterface class 3\n  endpoint 0x81\n  endpoint 0x02\n");
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    EXPECT_TRUE(usb_tr_get_pointer(d, 31));
    EXPECT_EQ(usb_tr_get_pointer(d, 32), nullptr);
    usb_transfer *tr = usb_tr_get_pointer(d, 3);
    // Each refusal has its own error: no buffer size, an endpoint that isn't in the configuration,
    // and an OUT endpoint. None of them occupies the slot, as the fourth try shows; a second open
    // of the slot is then busy.
    EXPECT_EQ(usb_tr_open(tr, 0, 1, 0x81), USB_ERROR_INVALID_PARAM);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x83), USB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x02), USB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x81), 0);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x81), USB_ERROR_BUSY);
    EXPECT_EQ(usb_tr_pending(tr), 0);
}

TEST_F(Sim, ScriptStepsInOrder)
{
    load(keyboard("report 00 00 04 00 00 00 00 00\n"
                  "report\n"
                  "timeout\n"
                  "error\n"
                  "stall\n"
                  "report 01 02 03 04 05 06 07 08 09\n"  // longer than the transfer
                  "report 05\n"
                  "gone\n"));
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[64];
    // One row for each step and one transfer for each row. A report without bytes is a completed
    // transfer of length 0. The 9-byte report doesn't fit the 8 asked for and ends in an error
    // without data, but it's used up: the next transfer gets 05.
    struct {
        uint8_t status;
        bytes data;
    } want[] = {
        {USB_TR_COMPLETED, {0, 0, 4, 0, 0, 0, 0, 0}},
        {USB_TR_COMPLETED, {}},
        {USB_TR_TIMED_OUT, {}},
        {USB_TR_ERROR, {}},
        {USB_TR_STALLED, {}},
        {USB_TR_ERROR, {}},
        {USB_TR_COMPLETED, {5}},
    };
    for (size_t k = 0; k < std::size(want); k++) {
        done r = run_transfer(d, tr, buf, 8);
        EXPECT_FALSE(r.gone) << k;
        EXPECT_EQ(r.status, want[k].status) << k;
        EXPECT_EQ(r.data, want[k].data) << k;
    }
    done r = run_transfer(d, tr, buf, 8);
    EXPECT_TRUE(r.gone);
    EXPECT_EQ(usb_tr_get_status(tr), USB_TR_ERROR);
    EXPECT_NE(usb_dev_process(d), 0);  // and stays gone
    bytes led = {1};
    // Once the device is gone the other operations fail with no-device as well, and a new backend
    // doesn't list it. The state belongs to the bus, not to this view.
    EXPECT_EQ(request(d, 0x21, 0x09, 0x0200, 0, &led), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb_dev_kernel_driver_active(d, 0), USB_ERROR_NO_DEVICE);
    EXPECT_FALSE(find(backend(), 1, 2));  // off the bus
}

// A halt step halts the endpoint: every transfer stalls at once, taking
// no step, until the halt is cleared; clear-halt rules can refuse that.
TEST_F(Sim, HaltedEndpointStallsUntilCleared)
{
    load(keyboard("clear-halt fail 1 pipe\nhalt\nreport 05\n"));
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    // Three stalls from a single halt step. If the step were spent by the first transfer, the
    // second would already receive 05.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(run_transfer(d, tr, buf, 8).status, USB_TR_STALLED) << k;
    EXPECT_EQ(usb_tr_clear_stall_sync(tr), USB_ERROR_PIPE);
    // A refused clear changes nothing, so the endpoint still stalls. After the clear that works
    // the report is still there, because the stalled transfers took no step.
    EXPECT_EQ(run_transfer(d, tr, buf, 8).status, USB_TR_STALLED);
    EXPECT_EQ(usb_tr_clear_stall_sync(tr), 0);
    done r = run_transfer(d, tr, buf, 8);
    EXPECT_EQ(r.status, USB_TR_COMPLETED);
    EXPECT_EQ(r.data, bytes{5});
    std::vector<std::string> lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "clear-halt ugen1.2 81 pipe"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "clear-halt ugen1.2 81 ok"), 1);
}

// A request that hangs ends with its own time-out, or when the device is
// unplugged; without a time-out it waits for the unplugging.
TEST_F(Sim, HangingRequestEndsWithItsTimeOutOrTheUnplugging)
{
    load(keyboard("set-report hang\nsleep 400\ngone\n"));
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    bytes led = {1};
    usb_control_setup s = {0x21, 0x09, 0x0200, 0, 1};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_dev_request_sync(d, &s, led.data(), nullptr, 100, 0), USB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(100));
    // The script moves only while a transfer is running, so somebody has to read for the sleep and
    // the unplugging to happen. The reader has a view of its own, since this thread is blocked in
    // its request.
    usb_device *reader = open_dev();
    usb_transfer *tr = open_in(reader, 0x81);
    ASSERT_TRUE(tr);
    std::thread unplug([&] {
        uint8_t buf[8];
        run_transfer(reader, tr, buf, 8);
    });
    EXPECT_EQ(usb_dev_request_sync(d, &s, led.data(), nullptr, 0, 0), USB_ERROR_NO_DEVICE);
    // Joined before the log is read. The lambda uses reader and tr by reference, so the thread
    // must not outlive this scope.
    unplug.join();
    std::vector<std::string> lines = log_lines();
    // An OUT request that timed out is logged with 0 bytes transferred, yet with the byte that was
    // to be sent.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "request ugen1.2 21 09 0200 0000 0001 timeout 0 : 01"), 1);
}

TEST_F(Sim, ScriptThatRunsOutUnplugs)
{
    load(keyboard("report 01\n"));
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    EXPECT_EQ(run_transfer(d, tr, buf, 8).data, bytes{1});
    // The end of a script counts as unplugging. That's why most scripts here end in hold: without
    // it the device would vanish after the last report.
    EXPECT_TRUE(run_transfer(d, tr, buf, 8).gone);
}

TEST_F(Sim, TransferLengthIsCutToTheOpenedBuffer)
{
    load(keyboard("report 01 02 03 04\nreport 01 02 03 04 05\nhold\n"));
    usb_device *d = open_dev();
    // The opened size of 4 wins over the 8 asked for in each transfer. The report of 4 bytes fits
    // exactly, and the one of 5 is an error although buf has room for it.
    usb_transfer *tr = open_in(d, 0x81, 4);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    EXPECT_EQ(run_transfer(d, tr, buf, 8).data, (bytes{1, 2, 3, 4}));
    EXPECT_EQ(run_transfer(d, tr, buf, 8).status, USB_TR_ERROR);
}

// The waiting thread sleeps until the step is due instead of spinning.
TEST_F(Sim, DelayedStepBlocksUntilDue)
{
    load(keyboard("sleep 150\nreport 07\nhold\n"));
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    auto t0 = std::chrono::steady_clock::now();
    // A loop that polled for 150 ms would use about as much processor time. The bound of 75 ms is
    // half of that, which leaves room for a slow machine but not for spinning.
    double cpu0 = thread_cpu_ms();
    done r = run_transfer(d, tr, buf, 8);
    double cpu = thread_cpu_ms() - cpu0;
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.data, bytes{7});
    EXPECT_GE(waited, ms(150));
    EXPECT_LT(cpu, 75.0);  // well under the time waited
}

TEST_F(Sim, HoldNeverCompletes)
{
    load(keyboard("hold\n"));
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    usb_tr_setup_intr(tr, buf, 8, 0);
    usb_tr_start(tr);
    auto t0 = std::chrono::steady_clock::now();
    // The only wait in these tests with a limit on the wait itself: it must last the full 60 ms
    // and return with the device present and the transfer still pending in its start status.
    usb_dev_wait_process(d, 60);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(60));
    EXPECT_EQ(usb_dev_process(d), 0);
    EXPECT_NE(usb_tr_pending(tr), 0);
    EXPECT_EQ(usb_tr_get_status(tr), USB_TR_START);
}

// A transfer's own time-out shorter than the step's delay: it times out,
// and the step comes to the next transfer when its time is up.
TEST_F(Sim, TransferTimeoutBeforeTheStep)
{
    load(keyboard("sleep 200\nreport 09\nhold\n"));
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    auto t0 = std::chrono::steady_clock::now();
    done r = run_transfer(d, tr, buf, 8, 50);
    EXPECT_EQ(r.status, USB_TR_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(50));
    r = run_transfer(d, tr, buf, 8, 0);
    EXPECT_EQ(r.status, USB_TR_COMPLETED);
    EXPECT_EQ(r.data, bytes{9});
    // Measured from the start of the first transfer, so the time-out of 50 ms in between must not
    // bring the report forward.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(200));
    r = run_transfer(d, tr, buf, 8, 30);  // hold with a time-out: times out
    EXPECT_EQ(r.status, USB_TR_TIMED_OUT);
}

// Only transfers move a script on: a whole first discovery pass leaves it
// where it was.
TEST_F(Sim, FirstPassDoesNotEatReports)
{
    load(keyboard("report 11\nreport 22\nhold\n"));
    {
        // A backend of its own, freed before the real reader appears. Opening, reading the
        // configuration, a control request and one round of processing must together leave the
        // script at its first report.
        usb_backend *be = backend();
        usb_device *d = find(be, 1, 2);
        ASSERT_EQ(usb_dev_open(d, 32), 0);
        usb_config *cfg = usb_dev_alloc_config(d, usb_dev_get_config_index(d));
        ASSERT_TRUE(cfg);
        usb_config_free(cfg);
        bytes rd(23);
        EXPECT_EQ(request(d, 0x81, 0x06, 0x2200, 0, &rd), 0);
        EXPECT_EQ(usb_dev_process(d), 0);
        free_backend(be);
    }
    usb_device *d = open_dev();
    usb_transfer *tr = open_in(d, 0x81);
    ASSERT_TRUE(tr);
    uint8_t buf[8];
    EXPECT_EQ(run_transfer(d, tr, buf, 8).data, bytes{0x11});
    EXPECT_EQ(run_transfer(d, tr, buf, 8).data, bytes{0x22});
}

TEST_F(Sim, ClosedTransferGivesItsStepBack)
{
    load(keyboard("sleep 100\nreport 11\nreport 22\nhold\n"));
    usb_backend *be = backend();
    usb_device *a = find(be, 1, 2);
    ASSERT_EQ(usb_dev_open(a, 32), 0);
    usb_transfer *ta = open_in(a, 0x81);
    uint8_t buf[8];
    usb_tr_setup_intr(ta, buf, 8, 0);
    usb_tr_start(ta);
    EXPECT_NE(usb_tr_pending(ta), 0);
    // The pending transfer has already taken the step for report 11. Freeing the backend must put
    // it back, or the next reader would start with 22 and lose a report.
    free_backend(be);  // closes the pending transfer
    usb_device *b = open_dev();
    usb_transfer *tb = open_in(b, 0x81);
    EXPECT_EQ(run_transfer(b, tb, buf, 8).data, bytes{0x11});
    EXPECT_EQ(run_transfer(b, tb, buf, 8).data, bytes{0x22});
}

// Several transfers queued on one endpoint: only the first takes a step;
// they finish in the order they were started, each next one taking its
// step once the one before has finished. A cancelled transfer gives its
// step back to the next in line; the others go on.
TEST_F(Sim, QueuedTransfersFinishInOrderAndCancelGivesTheStepOn)
{
    load(keyboard("report 11\nsleep 50\nreport 22\nreport 33\nreport 44\nhold\n"));
    usb_device *d = open_dev();
    usb_transfer *tr[4];
    uint8_t buf[4][8];
    for (int k = 0; k < 4; k++) {
        // Gives slots 1, 3, 5 and 7, all opened on endpoint 0x81.
        tr[k] = usb_tr_get_pointer(d, 2 * k + 1);  // any free slot may read the endpoint
        ASSERT_TRUE(tr[k]);
        ASSERT_EQ(usb_tr_open(tr[k], 8, 1, 0x81), 0);
        usb_tr_setup_intr(tr[k], buf[k], 8, 0);
        usb_tr_start(tr[k]);
    }
    // Unlike run_transfer() this doesn't process the device first: waiting alone has to finish
    // transfers that are due.
    auto wait_done = [d](usb_transfer *t) {
        while (usb_tr_pending(t))
            usb_dev_wait_process(d, -1);
    };
    wait_done(tr[0]);
    EXPECT_EQ(bytes(buf[0], buf[0] + usb_tr_get_actual_length(tr[0])), bytes{0x11});
    // The second waits its 50 ms from the first's end: not done yet.
    EXPECT_EQ(usb_dev_process(d), 0);
    // Depends on reaching this point within the 50 ms after the first transfer's end. Slower work
    // placed in between would find the second transfer finished.
    EXPECT_NE(usb_tr_pending(tr[1]), 0);
    usb_tr_stop(tr[1]);  // its step goes on to the third
    EXPECT_EQ(usb_tr_pending(tr[1]), 0);
    EXPECT_EQ(usb_tr_get_status(tr[1]), USB_TR_CANCELLED);
    wait_done(tr[2]);
    wait_done(tr[3]);
    // The stopped transfer had 22 lined up, so 22 moves to the third and 33 to the fourth. The
    // first is then started once more without a new setup, keeps its buffer and length, and
    // receives 44.
    EXPECT_EQ(bytes(buf[2], buf[2] + usb_tr_get_actual_length(tr[2])), bytes{0x22});
    EXPECT_EQ(bytes(buf[3], buf[3] + usb_tr_get_actual_length(tr[3])), bytes{0x33});
    // Started again, the first is now last in line, behind nothing.
    usb_tr_start(tr[0]);
    wait_done(tr[0]);
    EXPECT_EQ(bytes(buf[0], buf[0] + usb_tr_get_actual_length(tr[0])), bytes{0x44});
    usb_tr_stop(tr[3]);  // not pending: nothing happens
    EXPECT_EQ(usb_tr_get_status(tr[3]), USB_TR_COMPLETED);
}

// The daemon's threads: one input thread per interface, each with its own
// backend, and an LED thread sending requests on the same device while the
// input thread waits. Unplugging through one interface's script ends every
// input thread.
TEST_F(Sim, UnpluggingEndsEveryReaderAndRequestsRunMeanwhile)
{
    load("device bus 1 address 2\n"
         "interface class 3\n  endpoint 0x81\n  hold\n"
         "interface class 3\n  endpoint 0x82\n  sleep 300\n  gone\n");
    usb_device *kbd = open_dev();
    usb_device *mouse = open_dev();
    ASSERT_TRUE(kbd && mouse);
    usb_transfer *tk = open_in(kbd, 0x81);
    usb_transfer *tm = open_in(mouse, 0x82);
    ASSERT_TRUE(tk && tm);
    // Atomic because both are read here while the reader thread may be writing them. Waiting for
    // reading makes sure that the thread has begun before the requests go out.
    std::atomic<bool> kbd_gone{false}, reading{false};
    std::thread reader([&] {
        uint8_t buf[8];
        reading = true;
        kbd_gone = run_transfer(kbd, tk, buf, 8).gone;
    });
    while (!reading)
        std::this_thread::yield();
    int sent = 0;
    for (int k = 0; k < 50; k++) {
        bytes led = {static_cast<uint8_t>(k)};
        // Adds 1 for each request that succeeded. The sleep of 300 ms belongs to the mouse's
        // script, which starts with the transfer below, so the device can't be unplugged while
        // these 50 requests run.
        sent += request(kbd, 0x21, 0x09, 0x0200, 0, &led) == 0;
    }
    EXPECT_EQ(sent, 50);
    EXPECT_FALSE(kbd_gone);
    uint8_t buf[8];
    // The gone step is in the second interface's script, while the keyboard's holds. The
    // keyboard's reader can end only because the unplugging reaches the whole device.
    EXPECT_TRUE(run_transfer(mouse, tm, buf, 8).gone);
    reader.join();
    EXPECT_TRUE(kbd_gone);
}

// The end of the process: another thread interrupts one interface's
// device while its input thread waits for a report that never comes. The
// wait ends with the transfer cancelled, the device counts as gone, and a
// transfer started afterwards is refused; the other interface reads on.
TEST_F(Sim, InterruptEndsTheOwnersWait)
{
    load("device bus 1 address 2\n"
         "interface class 3\n  endpoint 0x81\n  hold\n"
         "interface class 3\n  endpoint 0x82\n  sleep 100\n  report 05\n  hold\n");
    usb_device *kbd = open_dev();
    usb_device *mouse = open_dev();
    ASSERT_TRUE(kbd && mouse);
    usb_transfer *tk = open_in(kbd, 0x81);
    usb_transfer *tm = open_in(mouse, 0x82);
    ASSERT_TRUE(tk && tm);
    uint8_t buf[8];
    std::atomic<bool> waiting{false};
    std::thread reader([&] {
        usb_tr_setup_intr(tk, buf, 8, 0);
        usb_tr_start(tk);
        // Set after the start, so the interrupt finds a pending transfer. The thread loops on the
        // pending state itself, because run_transfer() would return at the sight of a gone device
        // and not report the final status.
        waiting = true;
        while (usb_tr_pending(tk))
            usb_dev_wait_process(kbd, -1);
    });
    while (!waiting)
        std::this_thread::yield();
    usb_dev_interrupt(kbd);
    reader.join();
    EXPECT_EQ(usb_tr_get_status(tk), USB_TR_CANCELLED);
    EXPECT_NE(usb_dev_process(kbd), 0);
    // The refusal is immediate: the transfer doesn't become pending and ends with an error, so a
    // loop that waits on it can't hang.
    usb_tr_start(tk);
    EXPECT_EQ(usb_tr_pending(tk), 0);
    EXPECT_EQ(usb_tr_get_status(tk), USB_TR_ERROR);
    usb_dev_interrupt(kbd);  // once is enough; again does nothing
    // The same device seen through another view. An interrupt stays with the view it was given to,
    // unlike an unplugging, which ends them all. The buffer can be used again because the reader
    // has been joined.
    done r = run_transfer(mouse, tm, buf, 8);
    EXPECT_FALSE(r.gone);
    EXPECT_EQ(r.status, USB_TR_COMPLETED);
    EXPECT_EQ(r.data, bytes{0x05});
}

TEST_F(Sim, RequestLog)
{
    // The two appended lines belong to the keyboard's interface. The failing set-report is counted
    // once, so the same OUT request is logged first as refused and then as done.
    load(keyboard("hold\n") + "  kernel-driver\n  set-report fail 1 pipe\n");
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    bytes rd(0x40);
    EXPECT_EQ(request(d, 0x81, 0x06, 0x2200, 0, &rd), 0);
    bytes short_rd(2);
    EXPECT_EQ(request(d, 0x81, 0x06, 0x2200, 0, &short_rd), 0);
    bytes out = {0x01, 0xff};
    EXPECT_EQ(request(d, 0x21, 0x09, 0x0202, 0, &out), USB_ERROR_PIPE);
    EXPECT_EQ(request(d, 0x21, 0x09, 0x0202, 0, &out), 0);
    bytes none;
    EXPECT_EQ(request(d, 0x21, 0x0a, 0x0000, 0, &none), 0);
    bytes gr(4);
    EXPECT_EQ(request(d, 0xa1, 0x01, 0x0100, 0x0100, &gr), USB_ERROR_PIPE);
    EXPECT_EQ(usb_dev_kernel_driver_active(d, 0), 0);
    EXPECT_EQ(usb_dev_detach_kernel_driver(d, 0), 0);
    EXPECT_EQ(usb_dev_kernel_driver_active(d, 0), USB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb_dev_detach_kernel_driver(d, 0), USB_ERROR_NOT_FOUND);
    usb_transfer *tr = usb_tr_get_pointer(d, 3);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x85), USB_ERROR_NOT_FOUND);
    EXPECT_EQ(usb_tr_open(tr, 4096, 1, 0x81), 0);
    // After the device come the setup fields in hex, the result, the count of bytes moved in
    // decimal and the bytes. IN requests show what came back, OUT requests what was sent, even if
    // it was refused: pipe 0 : 01 ff. Comparing the whole list also catches surplus lines, such as
    // one for looking up a slot.
    std::vector<std::string> want = {
        "open ugen1.2 32 ok",
        std::string("request ugen1.2 81 06 2200 0000 0040 ok 23 : ") + KBD,
        "request ugen1.2 81 06 2200 0000 0002 ok 2 : 05 01",
        "request ugen1.2 21 09 0202 0000 0002 pipe 0 : 01 ff",
        "request ugen1.2 21 09 0202 0000 0002 ok 2 : 01 ff",
        "request ugen1.2 21 0a 0000 0000 0000 ok 0 :",
        "request ugen1.2 a1 01 0100 0100 0004 pipe 0 :",
        "kernel-driver-active ugen1.2 0 yes",
        "detach-kernel-driver ugen1.2 0 ok",
        "kernel-driver-active ugen1.2 0 no",
        "detach-kernel-driver ugen1.2 0 not-found",
        "tr-open ugen1.2 85 4096 1 not-found",
        "tr-open ugen1.2 81 4096 1 ok",
    };
    EXPECT_EQ(log_lines(), want);
}

// Lines from several threads at once stay whole.
TEST_F(Sim, RequestLogFromSeveralThreads)
{
    load(keyboard("hold\n"));
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    const int threads = 4, each = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int k = 0; k < each; k++) {
                // Marks every byte with its thread in the upper hex digit: thread 2 at k = 5 sends
                // eight times 0x25. The same number is in the last digit of wValue, so a line
                // mixed from two threads shows a mismatch.
                bytes data(8, static_cast<uint8_t>(t * 16 + k % 16));
                request(d, 0x21, 0x09, static_cast<uint16_t>(0x0200 | t), 0, &data);
            }
        });
    for (std::thread &t : ts)
        t.join();
    std::vector<std::string> lines = log_lines();
    // One line for the open and 4 times 200 requests, 801 in all. The loop below starts at 1 to
    // pass over the open.
    ASSERT_EQ(lines.size(), 1u + threads * each);
    std::regex line("request ugen1\\.2 21 09 020([0-3]) 0000 0008 ok 8 :( ([0-3])([0-9a-f])){8}");
    int per[threads] = {};
    for (size_t k = 1; k < lines.size(); k++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, line)) << lines[k];
        int t = m[1].str()[0] - '0';
        // A repeated group keeps its last match, so this is the upper digit of the eighth byte.
        // The pattern itself checks the form of the other seven.
        EXPECT_EQ(m[3].str()[0] - '0', t) << lines[k];  // the bytes of that thread's request
        per[t]++;
    }
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(per[t], each);
}

TEST_F(Sim, NoLogWithoutTheVariable)
{
    // SetUp has already set the variable, so it's taken away before the scenario is loaded. The
    // open that follows would otherwise be the first line of the log.
    unsetenv("KELMO_SIM_LOG");
    load(keyboard("hold\n"));
    usb_device *d = open_dev();
    ASSERT_TRUE(d);
    EXPECT_FALSE(kt::path_exists(log_path_));
}

TEST_F(Sim, ProcessingAClosedDevice)
{
    load(keyboard("hold\n"));
    usb_device *d = find(backend(), 1, 2);
    // A device that isn't open counts as gone for processing. The unlimited wait then has to
    // return at once, or a caller's loop would hang.
    EXPECT_NE(usb_dev_process(d), 0);
    usb_dev_wait_process(d, -1);  // returns: nothing can happen
}

// The backend is chosen once, on the first allocation of the process:
// the simulated bus when KELMO_SCENARIO names a file, libusb-1.0 when it
// is not set. Each case runs in a fresh process.
class BackendChoice : public testing::Test {
protected:
    // In this style the child starts the test program afresh instead of going on from a fork, so
    // it doesn't inherit a backend choice made by an earlier test in this process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BackendChoice, ScenarioInTheEnvironment)
{
    kt::TempDir dir;
    std::string scn = dir.write("c.scn", "device bus 250 address 251\n");
    // The block runs in the child. Clearing the operations there leaves the choice to the
    // environment, and the exit code carries the combined result back to the parent. The unusual
    // bus 250 and address 251 show that the device comes from this scenario. Each step tests ok
    // first, so a null backend isn't used.
    EXPECT_EXIT(
        {
            setenv("KELMO_SCENARIO", scn.c_str(), 1);
            unsetenv("KELMO_SIM_LOG");
            usb_set_backend_ops(nullptr);
            usb_backend *be = usb_be_alloc_default();
            bool ok = be && be->ops == &usb_sim_ops;
            usb_device *d = ok ? usb_be_device_foreach(be, nullptr) : nullptr;
            ok = ok && d && usb_dev_get_bus_number(d) == 250 && usb_dev_get_address(d) == 251;
            // Decided: changing the environment afterwards changes nothing.
            unsetenv("KELMO_SCENARIO");
            usb_backend *again = usb_be_alloc_default();
            ok = ok && again && again->ops == &usb_sim_ops;
            usb_be_free(be);
            usb_be_free(again);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BackendChoice, NoScenarioMeansLibusb)
{
    kt::TempDir dir;
    std::string scn = dir.write("c.scn", "device bus 250 address 251\n");
    // The same check the other way round: the variable appears after the first allocation and must
    // no longer count. On a machine without USB both pointers are null and the case passes, since
    // there's no backend whose operations could be compared.
    EXPECT_EXIT(
        {
            unsetenv("KELMO_SCENARIO");
            usb_set_backend_ops(nullptr);
            // Null here when the machine has no USB at all.
            usb_backend *be = usb_be_alloc_default();
            bool ok = !be || be->ops == &usb_libusb1_ops;
            setenv("KELMO_SCENARIO", scn.c_str(), 1);
            usb_backend *again = usb_be_alloc_default();
            ok = ok && (!again || again->ops == &usb_libusb1_ops);
            usb_be_free(be);
            usb_be_free(again);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BackendChoice, EmptyVariableMeansLibusb)
{
    // Set but empty is treated like not set, so a caller can switch the simulation off by emptying
    // the variable.
    EXPECT_EXIT(
        {
            setenv("KELMO_SCENARIO", "", 1);
            usb_set_backend_ops(nullptr);
            usb_backend *be = usb_be_alloc_default();
            bool ok = !be || be->ops == &usb_libusb1_ops;
            usb_be_free(be);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
