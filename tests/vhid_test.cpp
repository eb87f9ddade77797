// Virtual HID driver on the simulated CUSE backend: collections attached
// through the real dispatch, input reports fed to the driver, and a test
// thread playing the node's client (cuse_sim.h) while the driver's own
// worker threads serve it. Output reports are caught by the parser's write
// callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/config.h"
#include "daemon_runner.h"
#include "driver_testutil.h"
#include "drivers/hid_interface.h"
#include "hid_testutil.h"
#include "hid/hidcore.h"
#include "platform/cuse.h"
#include "platform/cuse_backend.h"
#include "platform/sim/cuse_sim.h"
#include "hid/trace.h"
#include "drivers/vhid_cuse.h"

using ::testing::HasSubstr;
using ::testing::Not;
using bytes = std::vector<uint8_t>;

namespace {

// --- fixtures ---------------------------------------------------------------

// A vendor collection without report IDs: 8 bytes in, 8 bytes out.
const bytes vendor_no_id = kt::vendor_collection(0);

// Two vendor collections of one interface, report IDs 1 and 2.
bytes two_collections()
{
    // The second copy is patched at offsets 4 and 8, so this depends on the byte layout of
    // kt::vendor_rid1: the Usage value must sit at 4 and the Report ID value at 8. If that array
    // changes shape, the patch lands in other items and the two collections no longer differ as
    // the tests expect.
    bytes d = kt::vendor_rid1;
    bytes second = kt::vendor_rid1;
    second[4] = 0x02;  // Usage (2): the second collection
    second[8] = 0x02;  // Report ID (2)
    d.insert(d.end(), second.begin(), second.end());
    return d;
}

// A vendor collection whose descriptor is exactly total bytes long (odd
// totals from 13 up, even ones from 16 up): Report Size items pad it out.
bytes descriptor_of_size(size_t total)
{
    // Worked example for 10240: the parity item gives 3 bytes, then 5112 two-byte items bring the
    // body to 10227, and 10227 + 13 reaches the total. The field adds 4 and the collection wrapper
    // 9, which makes 10240. For 13 the body starts empty and nothing is padded.
    bytes body;
    const size_t fixed = 8 + 4 + 1;  // collection header, the field, End Collection
    if (total % 2 == 0)
        body.insert(body.end(), {0x26, 0xFF, 0x00});  // Logical Maximum (255): 3 bytes for parity
    // Padding grows in steps of two, so the loop hits the total exactly once the parity is right.
    // Repeating Report Size (8) is harmless because it sets the same global item again, and the
    // single field at the end still has eight bits.
    while (body.size() + fixed < total)
        body.insert(body.end(), {0x75, 0x08});  // Report Size (8)
    body.insert(body.end(), {0x95, 0x01, 0x81, 0x02});  // Report Count (1), Input (Data, Variable)
    return kt::app_collection(0xFF00, 0x0001, body);
}

// One vendor collection of three reports: ID 1 with 8 bytes in and 8 out,
// ID 2 with 2 bytes out only, ID 3 with a feature report only.
const bytes three_reports = kt::app_collection(0xFF00, 0x0001, {
    0x15, 0x00,        // Logical Minimum (0)
    0x26, 0xFF, 0x00,  // Logical Maximum (255)
    0x75, 0x08,        // Report Size (8)
    0x85, 0x01,        // Report ID (1)
    0x95, 0x08,        // Report Count (8)
    0x09, 0x02,        // Usage (2)
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0x09, 0x03,        // Usage (3)
    0x91, 0x02,        // Output (Data, Variable, Absolute)
    0x85, 0x02,        // Report ID (2)
    0x95, 0x02,        // Report Count (2)
    0x09, 0x04,        // Usage (4)
    0x91, 0x02,        // Output (Data, Variable, Absolute)
    0x85, 0x03,        // Report ID (3)
    0x09, 0x05,        // Usage (5)
    0xB1, 0x02,        // Feature (Data, Variable, Absolute)
});

// A vendor collection that the descriptor never closes (its End Collection
// is missing): 8 bytes in.
const bytes unclosed = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
};

// Values wrap at 256: counting(1, 256) runs 1 to 255 and ends with 0. A count of zero gives an
// empty vector.
bytes counting(uint8_t first, int n)
{
    bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(first + i));
    return b;
}

// What the write callback saw.
struct sent_report {
    // The ID travels apart from the payload, so data does not hold it when the client wrote it as
    // the first byte. trylock stays -1 when no node is watched, is 0 when the mutex was free, and
    // is an error number when some thread held it.
    int id;
    bytes data;
    int trylock;     // pthread_mutex_trylock of the node's mutex during the send
    uint32_t flags;  // the node's flags during the send
};

// Guards sent and device_hangs, which the test thread and the driver's workers share. It is also
// the lock that a hanging send waits with on sent_changed.
std::mutex sent_lock;
std::condition_variable sent_changed;
std::vector<sent_report> sent;
// Set before the write that is to be observed and cleared again in TearDown, since the callback
// follows this pointer on whichever thread performs the send.
vhid_dev *watched;   // the node whose mutex the callback looks at
int send_result;     // what the callback answers: 0 sent, -1 not
bool device_hangs;   // the callback waits until this is cleared

// Stands in for the device end of an output report. The report is recorded before any waiting, so
// a test can see that a send has begun while it is still held back, and the answer is returned
// after the wait ends.
int capture_write(void *, int id, const uint8_t *data, int len)
{
    sent_report s{id, bytes(data, data + len), -1, 0};
    if (watched) {
        // Tries the mutex instead of locking it: if the driver held it across the send, a plain
        // lock would deadlock here rather than give the test a result to check. A successful try
        // is undone at once so that the driver can take the mutex afterwards.
        s.trylock = pthread_mutex_trylock(&watched->mtx);
        if (s.trylock == 0)
            pthread_mutex_unlock(&watched->mtx);
        s.flags = watched->flags;
    }
    std::unique_lock<std::mutex> g(sent_lock);
    sent.push_back(s);
    // The wait gives up sent_lock, which is what lets sent_reports and set_device_hangs run while
    // a send is stuck. The predicate makes it return immediately when device_hangs is false, so
    // ordinary writes pass straight through.
    sent_changed.wait(g, [] { return !device_hangs; });
    return send_result;
}

// The flag changes under the lock so that a callback cannot check it, find it set, and then miss
// the notification before it starts to sleep. Passing false releases sends already waiting;
// passing true affects the sends that follow.
void set_device_hangs(bool hangs)
{
    std::lock_guard<std::mutex> g(sent_lock);
    device_hangs = hangs;
    sent_changed.notify_all();
}

// Hands back a copy, so the caller can look through it without the lock while a worker may still
// be adding to the original.
std::vector<sent_report> sent_reports()
{
    std::lock_guard<std::mutex> g(sent_lock);
    return sent;
}

using kt::eventually;

// Takes the node's mutex because workers change the flags while the test polls them. The result is
// a snapshot and may be out of date as soon as it is returned.
uint32_t flags_of(vhid_dev *vd)
{
    pthread_mutex_lock(&vd->mtx);
    uint32_t f = vd->flags;
    pthread_mutex_unlock(&vd->mtx);
    return f;
}

// The oldest queued record's payload, read from the ring without taking it.
bytes peek_oldest(vhid_dev *vd)
{
    pthread_mutex_lock(&vd->mtx);
    bytes out;
    if (vd->qcount > 0) {
        // A record is one length byte followed by that many payload bytes, and both may lie across
        // the end of the ring. With the record at offset 10239 the length is the last byte of the
        // ring and the payload is read from offset 0 on, hence the modulo in the loop.
        size_t pos = static_cast<size_t>(vd->rptr - vd->queue);
        int n = vd->queue[pos];
        for (int k = 0; k < n; k++)
            out.push_back(vd->queue[(pos + 1 + k) % VHID_QUEUE_SIZE]);
    }
    pthread_mutex_unlock(&vd->mtx);
    return out;
}

// The count is in bytes and includes the length byte of a record, so one queued 8-byte report
// counts as 9. It is not the number of reports.
int32_t qcount_of(vhid_dev *vd)
{
    pthread_mutex_lock(&vd->mtx);
    int32_t q = vd->qcount;
    pthread_mutex_unlock(&vd->mtx);
    return q;
}

// --- the test bench -----------------------------------------------------------

class Vhid : public ::testing::Test {
protected:
    // Puts the global state back to a known start: configuration first, then the options that
    // switch the driver on, then the simulated backend, which has to be selected before a test
    // attaches anything. The interface made here supplies the "ugen0.2[1]" that the log tests look
    // for.
    void SetUp() override
    {
        kt::hid_reset_hooks();
        config_init();
        option_config.vhid_attach = 1;
        option_config.vhid_cuse = 1;  // the node, not a HID device of the system
        cuse_set_backend(&cuse_sim_ops);
        cuse_sim_reset();
        // Forgets that CUSE was initialised by an earlier test, so the first attach of this one
        // goes through initialisation again. The init tests count those calls.
        cuse_ready = 0;
        {
            std::lock_guard<std::mutex> g(sent_lock);
            sent.clear();
            send_result = 0;
            device_hangs = false;
        }
        watched = nullptr;
        hi = kt::make_interface("ugen0.2", 1, 0x1234, 0x5678);
        // Taken before anything is attached, so the worker threads of a node show up as a
        // difference from this number.
        threads_before = kt::thread_count();
    }

    // The order matters. Detaching stops the workers, after which the simulation must be idle and
    // without nodes; then the driver's private structures can be released, since no thread uses
    // them any more. The parsers go last because the collections that lead to those structures
    // belong to them.
    void TearDown() override
    {
        watched = nullptr;
        // Each node goes with its workers; then no request can be in flight.
        for (hid_parser *hp : parsers)
            hid_parser_detach_drivers(hp);
        EXPECT_EQ(cuse_sim_busy_workers(), 0);
        EXPECT_EQ(cuse_sim_node_count(), 0);
        cuse_sim_reset();
        kt::expect_threads_ended(threads_before);
        for (hid_parser *hp : parsers) {
            for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
                // Only the virtual HID driver is on here: every private
                // pointer is a vhid_dev.
                auto *vd = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
                // Detach leaves the vhid_dev allocated, and so does an attach refused for its
                // descriptor size, so it is released here. The pointer is null for a collection
                // that was parsed but not put through the dispatch, as in the match tests.
                if (vd) {
                    pthread_mutex_destroy(&vd->mtx);
                    pthread_cond_destroy(&vd->cv);
                    std::free(vd);
                }
            }
            hid_parser_free(hp);
        }
        parsers.clear();
        // option_config and verbose are global, so values left behind would reach tests that run
        // later in the same process.
        option_config.vhid_attach = 0;
        option_config.vhid_cuse = 0;
        option_config.vhid_strip_id = 0;
        option_config.vhid_devname = nullptr;
        config_init();
        verbose = 0;
    }

    // Parses rdesc for the interface and runs the dispatch.
    hid_parser *attach(const bytes &rdesc)
    {
        hid_parser *hp = kt::parse(rdesc);
        if (!hp)
            return nullptr;
        // The parser is registered before the dispatch runs, so TearDown detaches and frees it
        // even if the test stops at a failed assertion. The interface and the write callback are
        // also set first, because workers may serve the node as soon as it exists. A parser comes
        // back even when no driver attached; hp_attached tells.
        parsers.push_back(hp);
        hid_parser_set_private(hp, hi.get());
        hid_parser_set_write_callback(hp, capture_write);
        hid_parser_attach_drivers(hp);
        return hp;
    }

    // Attaches rdesc and hands back its first collection's node.
    vhid_dev *attach_one(const bytes &rdesc)
    {
        hid_parser *hp = attach(rdesc);
        if (!hp)
            return nullptr;
        // Remembers the collection in ha, where feed and several tests look for it. A second call
        // moves ha to the newer parser's first collection, so reports fed afterwards go there.
        ha = kt::nth_appcol(hp, 0);
        return static_cast<vhid_dev *>(hid_appcol_get_private(ha));
    }

    // Delivers straight to the driver's receive function, past the parser core. The target is the
    // collection in ha, whichever node is passed, so a test with two nodes must either feed the
    // one attached last or call vhid_recv_raw itself.
    void feed(vhid_dev *, const bytes &report)
    {
        vhid_recv_raw(ha, report.data(), static_cast<int>(report.size()));
    }

    // One read of up to size bytes; the bytes, or empty with the code in *code.
    static bytes read_node(const char *name, int fflags, int size, int *code = nullptr)
    {
        // The 16 extra bytes are a guard area behind the size the node is told about. After a
        // successful read everything past the returned count must still hold 0xEE, which catches a
        // copy that runs over the client's size as well as one that writes more than it reports.
        bytes buf(static_cast<size_t>(size) + 16, 0xEE);
        int r = cuse_sim_read(name, fflags, buf.data(), size);
        if (code)
            *code = r;
        // An empty result is ambiguous without the code: a negative code means that the read
        // failed, while zero means it succeeded with no bytes.
        if (r < 0)
            return {};
        for (size_t k = static_cast<size_t>(r); k < buf.size(); k++)
            EXPECT_EQ(buf[k], 0xEE) << "byte " << k << " past the result was written";
        buf.resize(static_cast<size_t>(r));
        return buf;
    }

    // The parsers keep a raw pointer to this interface, so it has to outlive them; TearDown frees
    // the parsers while the fixture still owns it.
    std::unique_ptr<hid_interface> hi;
    std::vector<hid_parser *> parsers;
    hid_appcol *ha = nullptr;
    int threads_before = 0;
};

constexpr int RW = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;
constexpr int RW_NB = RW | CUSE_FFLAG_NONBLOCK;

// --- attach, names and the node ---------------------------------------------------

TEST_F(Vhid, AttachPublishesTheCollection)
{
    hid_parser *hp = attach(kt::vendor_rid1);
    ASSERT_NE(hp, nullptr);
    ha = kt::nth_appcol(hp, 0);
    EXPECT_EQ(hp->hp_attached, 1);
    // The index ties the test to the driver's place in the table: reordering hid_drivers makes
    // this fail even though the node itself would still work.
    EXPECT_EQ(ha->ha_driver, hid_drivers[2]);
    auto *vd = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
    ASSERT_NE(vd, nullptr);
    EXPECT_STREQ(vd->name, "uvhid0");
    EXPECT_EQ(vd->rid, 1);
    ASSERT_EQ(vd->rsz, ha->ha_rsz);
    EXPECT_EQ(bytes(vd->rdesc, vd->rdesc + vd->rsz), bytes(ha->ha_rdesc, ha->ha_rdesc + ha->ha_rsz));
    EXPECT_EQ(vd->qcount, 0);
    // An empty queue starts with both pointers at the beginning of the ring. They are also equal
    // when the ring is full, which is why the byte count is checked beside them.
    EXPECT_EQ(vd->rptr, vd->queue);
    EXPECT_EQ(vd->wptr, vd->queue);

    cuse_sim_node_info info;
    ASSERT_TRUE(cuse_sim_node("uvhid0", &info));
    EXPECT_EQ(info.uid, 0u);
    EXPECT_EQ(info.gid, 0u);
    EXPECT_EQ(info.mode, 0660);
    EXPECT_EQ(info.priv0, vd);
    EXPECT_EQ(info.priv1, ha);
}

struct name_case {
    const char *name;
    const char *devname;  // -H, or null
    // Names in collection order. Both collections share the base name, and the unit number keeps
    // them apart.
    std::vector<std::string> want;
};

class VhidNames : public Vhid, public ::testing::WithParamInterface<name_case> {};

TEST_P(VhidNames, NodesAreNamedByBaseAndUnit)
{
    const name_case &c = GetParam();
    // The option field is a plain char pointer, so the constant has to be cast. The string must
    // stay alive until TearDown clears the field, which holds here because the cases use literals.
    option_config.vhid_devname = const_cast<char *>(c.devname);
    hid_parser *hp = attach(two_collections());
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 2);
    std::vector<std::string> names;
    for (hid_appcol *a = hp->hp_appcols; a; a = a->ha_next)
        names.push_back(static_cast<vhid_dev *>(hid_appcol_get_private(a))->name);
    EXPECT_EQ(names, c.want);
    for (const std::string &n : c.want)
        EXPECT_TRUE(cuse_sim_node(n.c_str(), nullptr)) << n;
    // The second collection reports ID 2, which shows that a node takes the ID of its own
    // collection and not the first one found in the whole descriptor.
    EXPECT_EQ(static_cast<vhid_dev *>(hid_appcol_get_private(kt::nth_appcol(hp, 1)))->rid, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, VhidNames,
                         ::testing::Values(name_case{"default", nullptr, {"uvhid0", "uvhid1"}},
                                           name_case{"option_H", "myhid", {"myhid0", "myhid1"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vhid, DeviceSectionNameWinsOverTheOption)
{
    option_config.vhid_devname = const_cast<char *>("fromoption");
    auto dc = kt::device_section(hi.get());
    dc->vhid_devname = const_cast<char *>("mypad");
    // The configuration keeps a pointer to dc, which is a local of this test. That is why
    // config_init has to run before the end of the function: TearDown comes too late, as dc would
    // already be gone.
    config_append_device(dc.get());
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    EXPECT_STREQ(vd->name, "mypad0");
    config_init();  // before dc goes
}

struct match_case {
    const char *name;
    int32_t option;   // -h
    int32_t section;  // vhid_attach of the device's own section; 0 = no section
    uint16_t page, usage;
    // What vhid_match answers: 0 when the driver does not want the collection, 5 when it does.
    int want;
};

class VhidMatch : public Vhid, public ::testing::WithParamInterface<match_case> {};

// Asks vhid_match directly and skips the dispatch, so no node or worker comes into being. A
// section value of -1 refuses the device although the option is 1, and a section value of 1 claims
// it although the option is 0; without a section the option decides.
TEST_P(VhidMatch, Priority)
{
    const match_case &c = GetParam();
    option_config.vhid_attach = c.option;
    // Declared outside the condition so that the section lives until the config_init at the end of
    // the test.
    std::unique_ptr<device_config> dc;
    if (c.section) {
        dc = kt::device_section(hi.get());
        dc->vhid_attach = c.section;
        config_append_device(dc.get());
    }
    hid_parser *hp = kt::parse(kt::app_collection(c.page, c.usage, {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}));
    ASSERT_NE(hp, nullptr);
    parsers.push_back(hp);
    hid_parser_set_private(hp, hi.get());
    EXPECT_EQ(vhid_match(kt::nth_appcol(hp, 0)), c.want);
    config_init();  // before dc goes
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VhidMatch,
    ::testing::Values(match_case{"option_on", 1, 0, 0xFF00, 0x0001, 5},
                      match_case{"option_off", 0, 0, 0xFF00, 0x0001, 0},
                      match_case{"keyboard_usage_still_5", 1, 0, 0x0001, 0x0006, 5},
                      match_case{"section_no_beats_option", 1, -1, 0xFF00, 0x0001, 0},
                      match_case{"section_yes_without_option", 0, 1, 0xFF00, 0x0001, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// --- input reports and reads -----------------------------------------------------

// One table row: reports handed to the driver, then non-blocking reads of the
// given sizes and what each returns; one more read then finds the queue empty.
struct read_case {
    const char *name;
    bool strip;
    std::vector<bytes> reports;
    std::vector<int> sizes;
    std::vector<bytes> want;
};

class VhidReads : public Vhid, public ::testing::WithParamInterface<read_case> {};

// The reports are queued before the node is opened, then read back one record at a time. Cases
// that should queue nothing have empty size and result lists, so for them the closing read is the
// whole check.
TEST_P(VhidReads, OneReportPerRead)
{
    const read_case &c = GetParam();
    option_config.vhid_strip_id = c.strip ? 1 : 0;
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    for (const bytes &r : c.reports)
        feed(vd, r);
    ASSERT_EQ(cuse_sim_open(vd->name, RW_NB), 0);
    ASSERT_EQ(c.sizes.size(), c.want.size());
    for (size_t i = 0; i < c.sizes.size(); i++) {
        int code = 0;
        bytes got = read_node(vd->name, RW_NB, c.sizes[i], &code);
        EXPECT_GE(code, 0) << "read " << i;
        EXPECT_EQ(got, c.want[i]) << "read " << i;
    }
    // Finding the queue empty proves that a short read removed its whole record and that a refused
    // report left no stray bytes behind.
    int code = 0;
    read_node(vd->name, RW_NB, 64, &code);
    EXPECT_EQ(code, CUSE_ERR_WOULDBLOCK);
    EXPECT_EQ(vd->qcount, 0);
    EXPECT_EQ(cuse_sim_close(vd->name, RW_NB), 0);
}

const bytes id1_7 = {0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};  // report ID 1 and 7 bytes

bytes with_id(uint8_t id, const bytes &payload)
{
    bytes b = {id};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// One length byte limits a queued report to 255 bytes, and the limit applies after stripping.
// counting(0, 256) is therefore refused as it is, but loses its leading 0 under strip and is
// queued as the 255 bytes 1 to 255. In the short read case the second read starts at 101, not at
// the 5 left over from the first report.
INSTANTIATE_TEST_SUITE_P(
    Cases, VhidReads,
    ::testing::Values(
        read_case{"strip_id_gives_the_bytes_after_the_id", true, {id1_7}, {64}, {bytes(id1_7.begin() + 1, id1_7.end())}},
        read_case{"without_strip_the_id_stays", false, {id1_7}, {64}, {id1_7}},
        read_case{"short_read_drops_the_rest_of_its_report",
                  false,
                  {counting(1, 8), counting(101, 8)},
                  {4, 64},
                  {counting(1, 4), counting(101, 8)}},
        read_case{"oldest_first", false, {{1, 2}, {3}, {4, 5, 6}}, {64, 64, 64}, {{1, 2}, {3}, {4, 5, 6}}},
        read_case{"strip_drops_the_first_byte_whatever_it_holds", true, {{0x07, 0x08, 0x09}}, {64}, {{0x08, 0x09}}},
        read_case{"id_alone_after_strip_queues_nothing", true, {{0x01}}, {}, {}},
        read_case{"empty_report_queues_nothing", false, {bytes{}}, {}, {}},
        read_case{"255_bytes_queue_whole", false, {counting(0, 255)}, {300}, {counting(0, 255)}},
        read_case{"256_bytes_queue_nothing", false, {counting(0, 256)}, {}, {}},
        read_case{"256_bytes_with_strip_queue_255", true, {counting(0, 256)}, {300}, {counting(1, 255)}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vhid, StripIdThroughTheCore)
{
    option_config.vhid_strip_id = 1;
    hid_parser *hp = attach(kt::vendor_rid1);
    ASSERT_NE(hp, nullptr);
    auto *vd = static_cast<vhid_dev *>(hid_appcol_get_private(kt::nth_appcol(hp, 0)));
    const bytes r1 = with_id(1, counting(0x20, 7)), r2 = with_id(1, counting(0x40, 7));
    // These reports enter at the parser, not at the driver's receive function. Reading back
    // exactly the 7 payload bytes shows that the ID was removed once on the whole path, neither
    // kept nor taken off twice.
    hid_parser_recv_data(hp, r1.data(), static_cast<int>(r1.size()));
    hid_parser_recv_data(hp, r2.data(), static_cast<int>(r2.size()));
    ASSERT_EQ(cuse_sim_open(vd->name, RW), 0);
    EXPECT_EQ(read_node(vd->name, RW, 64), counting(0x20, 7));
    EXPECT_EQ(read_node(vd->name, RW, 64), counting(0x40, 7));
    cuse_sim_close(vd->name, RW);
}

TEST_F(Vhid, ReportsQueueWhileClosed)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    // The queue belongs to the node and not to one open of it: reports arriving before the first
    // open and between two opens are kept, and closing discards nothing. The blocking reads below
    // return at once because a record is already waiting.
    feed(vd, {1, 0xA1});
    feed(vd, {1, 0xA2});
    ASSERT_EQ(cuse_sim_open(vd->name, RW), 0);
    EXPECT_EQ(read_node(vd->name, RW, 64), (bytes{1, 0xA1}));
    ASSERT_EQ(cuse_sim_close(vd->name, RW), 0);
    // Left unread, and arriving after the close: the next reader gets both.
    feed(vd, {1, 0xA3});
    ASSERT_EQ(cuse_sim_open(vd->name, RW), 0);
    EXPECT_EQ(read_node(vd->name, RW, 64), (bytes{1, 0xA2}));
    EXPECT_EQ(read_node(vd->name, RW, 64), (bytes{1, 0xA3}));
    cuse_sim_close(vd->name, RW);
}

TEST_F(Vhid, FullQueueDropsTheOldestOneByOne)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    // 8-byte reports take 9 bytes each: 1137 fit (10233 bytes), the free 7
    // are too few for one more.
    auto report = [](int i) {
        // The index is spread over two bytes, high byte first, since 1137 reports are more than
        // one byte can number. This lets the checks tell exactly which report is the oldest.
        return bytes{0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 0, 0};
    };
    for (int i = 0; i < 1137; i++)
        feed(vd, report(i));
    EXPECT_EQ(qcount_of(vd), 1137 * 9);
    EXPECT_EQ(peek_oldest(vd), report(0));
    for (int i = 1137; i < 1137 + 5; i++) {
        // Each new 9-byte record pushes out one old one, because 7 + 9 = 16 bytes are enough.
        // After report 1137 the oldest is number 1, after report 1141 it is number 5, and the byte
        // count does not move.
        feed(vd, report(i));
        EXPECT_EQ(qcount_of(vd), 1137 * 9) << "report " << i;
        EXPECT_EQ(peek_oldest(vd), report(i - 1136)) << "report " << i;
    }
    // A 255-byte report needs 256 bytes: 7 + 28 * 9 = 259 after dropping 28.
    feed(vd, counting(0x80, 255));
    // Dropping 27 records would give 7 + 243 = 250 bytes, still short of 256, so the 28th has to
    // go as well. Number 5 was the oldest before, which makes it number 33 now, and the queue
    // holds 1109 * 9 + 256 = 10237 bytes.
    EXPECT_EQ(peek_oldest(vd), report(5 + 28));
    EXPECT_EQ(qcount_of(vd), (1137 - 28) * 9 + 256);

    ASSERT_EQ(cuse_sim_open(vd->name, RW_NB), 0);
    // Two reads in a row check that the drops moved the read pointer onto real record starts;
    // landing inside a record would take a payload byte for a length.
    EXPECT_EQ(read_node(vd->name, RW_NB, 64), report(33));
    EXPECT_EQ(read_node(vd->name, RW_NB, 64), report(34));
    cuse_sim_close(vd->name, RW_NB);
}

TEST_F(Vhid, QueueFillsToTheLastByteAndNoFurther)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    for (int i = 0; i < 1137; i++)
        feed(vd, {0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 0, 0});
    // 7 bytes free. A record of 1 + 7 bytes needs more room than that: the
    // oldest goes first, even though free space equals the report length.
    feed(vd, counting(0x50, 7));
    EXPECT_EQ(qcount_of(vd), 1136 * 9 + 8);
    EXPECT_EQ(peek_oldest(vd), (bytes{0x01, 0, 1, 0, 0, 0, 0, 0}));
    // 16 - 8 = 8 bytes free: a 7-byte report takes every one of them.
    feed(vd, counting(0x60, 7));
    EXPECT_EQ(qcount_of(vd), VHID_QUEUE_SIZE);
    // A full ring has equal pointers just as an empty one has, so the driver must tell the two
    // apart by the byte count. Code that inferred emptiness from the pointers would lose the whole
    // queue here.
    EXPECT_EQ(vd->rptr, vd->wptr);
    EXPECT_EQ(peek_oldest(vd), (bytes{0x01, 0, 1, 0, 0, 0, 0, 0}));
    // Even a 1-byte report needs 2 bytes and none are free. The oldest 9-byte record goes, leaving
    // 10240 - 9 + 2 = 10233 bytes in use.
    feed(vd, {0x70});
    EXPECT_EQ(qcount_of(vd), VHID_QUEUE_SIZE - 9 + 2);
    EXPECT_EQ(peek_oldest(vd), (bytes{0x01, 0, 2, 0, 0, 0, 0, 0}));
}

// Records placed at the end of the ring: the queue is walked to a start
// offset with filler records that are read back, then one 8-byte report.
class VhidWrap : public Vhid, public ::testing::WithParamInterface<int> {};

TEST_P(VhidWrap, RecordAtTheEndOfTheRing)
{
    const int start = GetParam();
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    ASSERT_EQ(cuse_sim_open(vd->name, RW_NB), 0);
    int rem = start;
    while (rem > 0) {
        // A filler record takes 2 to 256 bytes, because an empty report is not queued. A remainder
        // of 1 could therefore not be filled, and the split avoids it: 257 would become 255 and
        // then 2. For 10239 it yields 39 records of 256 bytes and one of 255.
        int take = rem > 256 ? (rem - 256 >= 2 ? 256 : rem - 2) : rem;
        feed(vd, counting(0, take - 1));
        rem -= take;
    }
    // Reading everything back moves the read pointer up to the write pointer at the start offset.
    // The assertion also ends the loop if a read fails, which would otherwise leave the count
    // above zero forever.
    while (qcount_of(vd) > 0)
        ASSERT_FALSE(read_node(vd->name, RW_NB, 300).empty());
    ASSERT_EQ(vd->rptr - vd->queue, start);
    ASSERT_EQ(vd->wptr - vd->queue, start);

    const bytes r = counting(0xC0, 8);
    feed(vd, r);
    EXPECT_EQ(vd->queue[start], 8) << "the length byte stays where the record starts";
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(vd->queue[(start + 1 + k) % VHID_QUEUE_SIZE], r[k]) << "payload byte " << k;
    // The write pointer wraps as well: from 10239 it ends at 10248 - 10240 = 8, and from 10231 the
    // record fills the ring to its last byte and the pointer returns to 0.
    EXPECT_EQ(vd->wptr - vd->queue, (start + 9) % VHID_QUEUE_SIZE);
    EXPECT_EQ(read_node(vd->name, RW_NB, 64), r);
    EXPECT_EQ(vd->qcount, 0);
    EXPECT_EQ(vd->rptr, vd->wptr);
    cuse_sim_close(vd->name, RW_NB);
}

// 10239: length byte in the last byte, payload at the start; 10235: the
// payload wraps after three bytes; 10231: the record ends at the last byte.
INSTANTIATE_TEST_SUITE_P(Offsets, VhidWrap, ::testing::Values(10239, 10235, 10231, 2));

// --- writes ------------------------------------------------------------------------

struct write_case {
    const char *name;
    const bytes *rdesc;
    bytes written;
    // On success the number of bytes the client wrote, ID included: writing {0x01, 5, 6, 7} gives
    // 4 although the device is sent 3. On failure it is the CUSE error code.
    int want_result;
    bool want_sent;
    int want_id;
    bytes want_data;
};

class VhidWrites : public Vhid, public ::testing::WithParamInterface<write_case> {};

// A write is finished by the time the client's call returns, so the sent reports can be checked
// straight away without waiting.
TEST_P(VhidWrites, OutputReport)
{
    const write_case &c = GetParam();
    vhid_dev *vd = attach_one(*c.rdesc);
    ASSERT_NE(vd, nullptr);
    ASSERT_EQ(cuse_sim_open(vd->name, RW), 0);
    EXPECT_EQ(cuse_sim_write(vd->name, RW, c.written.data(), static_cast<int>(c.written.size())), c.want_result);
    std::vector<sent_report> s = sent_reports();
    if (c.want_sent) {
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].id, c.want_id);
        EXPECT_EQ(s[0].data, c.want_data);
    } else {
        EXPECT_TRUE(s.empty());
    }
    // The flag must be gone after refused writes too, or the node would answer later writers as
    // busy.
    EXPECT_EQ(flags_of(vd) & VHID_WRITING, 0u);
    cuse_sim_close(vd->name, RW);
}

// With report IDs in the descriptor the first byte has to name an output report: ID 3 exists but
// has just a feature report, so it is refused. Without IDs the first byte is data, stays in the
// payload, and the report goes out as ID 0. The 255-byte case uses its leading 1 as the ID and
// sends the other 254 bytes, 2 to 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, VhidWrites,
    ::testing::Values(
        write_case{"first_byte_is_the_id", &kt::vendor_rid1, {0x01, 5, 6, 7}, 4, true, 1, {5, 6, 7}},
        write_case{"first_byte_names_no_report", &kt::vendor_rid1, {0x02, 5, 6}, CUSE_ERR_INVALID, false, 0, {}},
        write_case{"first_byte_names_the_second_output_report", &three_reports, {0x02, 0xaa, 0xbb}, 3, true, 2,
                   {0xaa, 0xbb}},
        write_case{"first_byte_names_the_first_output_report", &three_reports, {0x01, 7}, 2, true, 1, {7}},
        write_case{"first_byte_names_a_feature_report", &three_reports, {0x03, 1}, CUSE_ERR_INVALID, false, 0, {}},
        write_case{"first_byte_zero_with_report_ids", &three_reports, {0x00, 1}, CUSE_ERR_INVALID, false, 0, {}},
        write_case{"id_alone_sends_an_empty_report", &kt::vendor_rid1, {0x01}, 1, true, 1, {}},
        write_case{"no_id_collection_sends_everything", &vendor_no_id, {0x00, 5}, 2, true, 0, {0x00, 5}},
        write_case{"no_id_collection_any_first_byte", &vendor_no_id, {0x07, 5}, 2, true, 0, {0x07, 5}},
        write_case{"255_bytes", &kt::vendor_rid1, counting(1, 255), 255, true, 1, counting(2, 254)},
        write_case{"nothing_written_sends_nothing", &kt::vendor_rid1, {}, 0, false, 0, {}},
        write_case{"256_bytes_are_invalid", &kt::vendor_rid1, counting(1, 256), CUSE_ERR_INVALID, false, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vhid, WriteSendsWithoutHoldingTheNodeLock)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    watched = vd;
    const bytes w = {1, 2, 3};
    ASSERT_EQ(cuse_sim_write(vd->name, RW, w.data(), 3), 3);
    std::vector<sent_report> s = sent_reports();
    ASSERT_EQ(s.size(), 1u);
    // A result of 0 means that the callback could take the mutex, so the driver had let go of it
    // before sending. The next check shows what keeps a second writer out in the meantime: the
    // VHID_WRITING flag, set before the mutex is released.
    EXPECT_EQ(s[0].trylock, 0) << "the input thread must not wait for the control request";
    EXPECT_NE(s[0].flags & VHID_WRITING, 0u);
}

TEST_F(Vhid, WriteThatDidNotReachTheDeviceFails)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    // The send is attempted and recorded, but its failure must reach the client as an error
    // instead of a byte count. The writing flag is cleared on this path as well.
    send_result = -1;
    const bytes w = {1, 2, 3};
    EXPECT_EQ(cuse_sim_write(vd->name, RW, w.data(), 3), CUSE_ERR_OTHER);
    EXPECT_EQ(sent_reports().size(), 1u);
    EXPECT_EQ(flags_of(vd) & VHID_WRITING, 0u);
}

// A device that does not answer a SET_REPORT holds the writer, and no one
// else: input reports still reach the node's queue and its reader, a second
// writer is told the node is busy, and the other node of the interface is
// served as usual.
TEST_F(Vhid, HungOutputReportHoldsOnlyItsWriter)
{
    hid_parser *hp = attach(two_collections());
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(hp->hp_attached, 2);
    hid_appcol *first = kt::nth_appcol(hp, 0);
    auto *vd0 = static_cast<vhid_dev *>(hid_appcol_get_private(first));
    auto *vd1 = static_cast<vhid_dev *>(hid_appcol_get_private(kt::nth_appcol(hp, 1)));
    ASSERT_EQ(cuse_sim_open(vd0->name, RW), 0);
    ASSERT_EQ(cuse_sim_open(vd1->name, RW), 0);
    // A reader blocked on the second node takes a worker of its own.
    std::atomic<int> blocked_read{0};
    bytes got(16, 0);
    std::thread reader([&] { blocked_read = cuse_sim_read(vd1->name, RW, got.data(), 16); });
    // Waits until the read really occupies a worker. Workers are shared between nodes, so the two
    // nodes offer four in all; this read and the hung write take two and leave two for the
    // requests below.
    ASSERT_TRUE(eventually([] { return cuse_sim_busy_workers() == 1; }));

    set_device_hangs(true);
    // The starting value 1 marks a write that has not returned: success would store 3, the number
    // of bytes written.
    std::atomic<int> hung{1};
    const bytes w = {1, 2, 3};
    std::thread writer([&] { hung = cuse_sim_write(vd0->name, RW, w.data(), 3); });
    // The callback records its report before it waits, so one entry here means that the writer is
    // now held inside the send.
    ASSERT_TRUE(eventually([] { return sent_reports().size() == 1; }));

    std::atomic<bool> fed{false};
    // Fed from a thread of its own so that a receive path stuck behind the output request shows up
    // as a failed expectation, not as a test thread that hangs.
    std::thread input([&] {
        const bytes report = {1, 9, 9, 9, 9, 9, 9, 9, 9};
        vhid_recv_raw(first, report.data(), static_cast<int>(report.size()));
        fed = true;
    });
    EXPECT_TRUE(eventually([&] { return fed.load(); })) << "the input path waits for the output request";
    EXPECT_EQ(read_node(vd0->name, RW_NB, 16), (bytes{1, 9, 9, 9, 9, 9, 9, 9, 9}));
    // The node answers a second writer at once instead of queueing it behind the hung one. No
    // second report may start while the first is unfinished.
    EXPECT_EQ(cuse_sim_write(vd0->name, RW, w.data(), 3), CUSE_ERR_BUSY);
    EXPECT_EQ(cuse_sim_poll(vd1->name, RW, CUSE_POLL_WRITE), CUSE_POLL_WRITE);
    EXPECT_EQ(hung.load(), 1) << "the hung write returned";

    // The device has to answer before the joins, since the writer cannot return until then.
    set_device_hangs(false);
    writer.join();
    input.join();
    EXPECT_EQ(hung.load(), 3);
    // Report ID 2 belongs to the second collection. Its 9 bytes, ID included, wake the read that
    // has been blocked since the start, which shows that the hung write did not disturb it.
    const bytes report = {2, 4, 4, 4, 4, 4, 4, 4, 4};
    vhid_recv_raw(kt::nth_appcol(hp, 1), report.data(), static_cast<int>(report.size()));
    reader.join();
    EXPECT_EQ(blocked_read.load(), 9);
    cuse_sim_close(vd0->name, RW);
    cuse_sim_close(vd1->name, RW);
}

// Without its End Collection the collection has no span of its own: the node
// publishes an empty descriptor and still queues its reports.
TEST_F(Vhid, UnclosedCollectionPublishesAnEmptyDescriptor)
{
    vhid_dev *vd = attach_one(unclosed);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->rsz, 0);
    feed(vd, counting(1, 8));
    EXPECT_EQ(read_node(vd->name, RW_NB, 16), counting(1, 8));
}

TEST_F(Vhid, WriteFromUnreachableMemoryFails)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    // A null buffer with a length of 4 plays the unreachable client memory. The copy fails before
    // anything goes to the device, and the writing flag is taken back.
    EXPECT_EQ(cuse_sim_write(vd->name, RW, nullptr, 4), CUSE_ERR_FAULT);
    EXPECT_TRUE(sent_reports().empty());
    EXPECT_EQ(flags_of(vd) & VHID_WRITING, 0u);
}

// --- ioctls ---------------------------------------------------------------------------

TEST_F(Vhid, ReportIdIoctl)
{
    for (const bytes *rdesc : {&kt::vendor_rid1, &vendor_no_id}) {
        vhid_dev *vd = attach_one(*rdesc);
        ASSERT_NE(vd, nullptr);
        // Starts at -1 so that an ioctl that succeeds without storing anything is noticed, as 0 is
        // a valid answer: it is what a collection without report IDs gives.
        int32_t id = -1;
        EXPECT_EQ(cuse_sim_ioctl(vd->name, RW, USB_GET_REPORT_ID, &id), 0);
        EXPECT_EQ(id, rdesc == &kt::vendor_rid1 ? 1 : 0) << vd->name;
        EXPECT_EQ(cuse_sim_ioctl(vd->name, RW, USB_GET_REPORT_ID, nullptr), CUSE_ERR_FAULT);
    }
}

constexpr int ALL = -1;  // the whole descriptor

struct desc_case {
    const char *name;
    uint16_t maxlen;
    bool null_data;
    // The smaller of maxlen and the descriptor's length. It is the count reported to the client,
    // which with a null data pointer differs from the number of bytes copied.
    int want_actlen;  // or ALL
};

class VhidDesc : public Vhid, public ::testing::WithParamInterface<desc_case> {};

TEST_P(VhidDesc, ReportDescriptorIoctl)
{
    const desc_case &c = GetParam();
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    const int rsz = ha->ha_rsz;
    const int want = c.want_actlen == ALL ? rsz : c.want_actlen;

    bytes buf(64, 0xAA);
    usb_gen_descriptor ugd;
    // Fills the padding as well, so the memcmp over the whole structure further down compares
    // defined bytes. The odd start value of ugd_actlen then shows that the ioctl stores a count
    // even when that count is 0.
    std::memset(&ugd, 0x5A, sizeof ugd);
    ugd.ugd_data = c.null_data ? nullptr : buf.data();
    ugd.ugd_maxlen = c.maxlen;
    ugd.ugd_actlen = 0xBEEF;
    usb_gen_descriptor before = ugd;

    EXPECT_EQ(cuse_sim_ioctl(vd->name, RW, USB_GET_REPORT_DESC, &ugd), 0);
    EXPECT_EQ(ugd.ugd_actlen, want);
    // Everything but ugd_actlen is the client's.
    before.ugd_actlen = ugd.ugd_actlen;
    EXPECT_EQ(std::memcmp(&before, &ugd, sizeof ugd), 0);
    // A null data pointer is a request for the length alone: the count is reported as if the copy
    // had been made, but nothing is copied and the buffer must keep its 0xAA throughout.
    const int copied = c.null_data ? 0 : want;
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + copied), bytes(ha->ha_rdesc, ha->ha_rdesc + copied));
    for (size_t k = static_cast<size_t>(copied); k < buf.size(); k++)
        EXPECT_EQ(buf[k], 0xAA) << "byte " << k << " past the copy was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, VhidDesc,
                         ::testing::Values(desc_case{"maxlen_0_copies_nothing", 0, false, 0},
                                           desc_case{"maxlen_5_copies_5", 5, false, 5},
                                           desc_case{"room_for_all", 64, false, ALL},
                                           desc_case{"null_data_gives_the_count", 64, true, ALL},
                                           desc_case{"null_data_maxlen_0", 0, true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vhid, ReportDescriptorIoctlWithUnreachableArguments)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(cuse_sim_ioctl(vd->name, RW, USB_GET_REPORT_DESC, nullptr), CUSE_ERR_FAULT);
}

TEST_F(Vhid, OtherIoctlsAreInvalid)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    // A recognisable value that must survive each refused command: an unknown ioctl may not write
    // to the client's argument.
    int32_t arg = 0x11223344;
    // 0x80045519 is how Linux would encode a read of an int: not the
    // number clients are given.
    for (unsigned long cmd : {0UL, 0x80045519UL, 0xC0205516UL, 0x40045518UL}) {
        EXPECT_EQ(cuse_sim_ioctl(vd->name, RW, cmd, &arg), CUSE_ERR_INVALID) << std::hex << cmd;
        EXPECT_EQ(arg, 0x11223344);
    }
}

// --- open, busy and blocking ---------------------------------------------------------

TEST_F(Vhid, OpenIsExclusive)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(cuse_sim_open(vd->name, RW), 0);
    // Exclusive use does not depend on the mode: a reader is refused while another client has the
    // node open, and is let in after the close.
    EXPECT_EQ(cuse_sim_open(vd->name, CUSE_FFLAG_READ), CUSE_ERR_BUSY);
    EXPECT_EQ(cuse_sim_close(vd->name, RW), 0);
    EXPECT_EQ(cuse_sim_open(vd->name, CUSE_FFLAG_READ), 0);
    EXPECT_EQ(cuse_sim_close(vd->name, CUSE_FFLAG_READ), 0);
}

TEST_F(Vhid, NonBlockingReadOnAnEmptyQueueWouldBlock)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    for (int i = 0; i < 2; i++) {  // the second is not busy: the first cleared its flag
        int code = 0;
        read_node(vd->name, RW_NB, 64, &code);
        EXPECT_EQ(code, CUSE_ERR_WOULDBLOCK);
    }
    EXPECT_EQ(flags_of(vd) & VHID_READING, 0u);
}

TEST_F(Vhid, BlockingReadIsWokenByAReportFromAnotherThread)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    const std::string name = vd->name;
    bytes got;
    std::thread reader([&] { got = read_node(name.c_str(), RW, 64); });
    // Waits until the read is under way before feeding. If the report came first the read would
    // find it queued and return without blocking, and the wake-up would go untested.
    ASSERT_TRUE(eventually([&] { return (flags_of(vd) & VHID_READING) != 0; }));
    std::thread input([&] { feed(vd, {1, 0x42, 0x43}); });
    input.join();
    reader.join();
    EXPECT_EQ(got, (bytes{1, 0x42, 0x43}));
    EXPECT_EQ(flags_of(vd) & VHID_READING, 0u);
}

TEST_F(Vhid, SecondReadIsBusyWhileOneBlocksAndWritesStillWork)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    const std::string name = vd->name;
    bytes got;
    std::thread reader([&] { got = read_node(name.c_str(), RW, 64); });
    ASSERT_TRUE(eventually([&] { return (flags_of(vd) & VHID_READING) != 0; }));

    int code = 0;
    read_node(name.c_str(), RW, 64, &code);
    EXPECT_EQ(code, CUSE_ERR_BUSY);
    // Busy takes precedence over would-block: although the queue is empty, the non-blocking read
    // is refused because another read is already in progress.
    read_node(name.c_str(), RW_NB, 64, &code);
    EXPECT_EQ(code, CUSE_ERR_BUSY);
    const bytes w = {0x01, 0x09};
    EXPECT_EQ(cuse_sim_write(name.c_str(), RW, w.data(), 2), 2);
    std::vector<sent_report> s = sent_reports();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data, bytes{0x09});
    // The empty queue leaves read readiness out, and the blocked reader does not take write
    // readiness away, so reading and writing are tracked apart.
    EXPECT_EQ(cuse_sim_poll(name.c_str(), RW, CUSE_POLL_READ | CUSE_POLL_WRITE), CUSE_POLL_WRITE);

    feed(vd, {1, 0x77});
    reader.join();
    EXPECT_EQ(got, (bytes{1, 0x77}));
}

TEST_F(Vhid, InterruptedReadGivesUpAndLeavesTheQueueAlone)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    const std::string name = vd->name;
    int code = 0;
    std::thread reader([&] { read_node(name.c_str(), RW, 64, &code); });
    ASSERT_TRUE(eventually([&] { return (flags_of(vd) & VHID_READING) != 0; }));
    // The result counts the requests interrupted, here the one blocked read. Its reading flag has
    // to be cleared on the way out, or the read further down would be refused as busy instead of
    // getting the next report.
    EXPECT_EQ(cuse_sim_interrupt(name.c_str()), 1);
    reader.join();
    EXPECT_EQ(code, CUSE_ERR_SIGNAL);
    EXPECT_EQ(flags_of(vd) & VHID_READING, 0u);
    feed(vd, {1, 0x55});
    EXPECT_EQ(read_node(name.c_str(), RW, 64), (bytes{1, 0x55}));
}

// --- detach ---------------------------------------------------------------------------

TEST_F(Vhid, DetachTakesTheNodeAwayAndJoinsItsWorkers)
{
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    const std::string name = vd->name;
    // A node brings two workers, so one request that blocks still leaves another thread to serve
    // the rest.
    EXPECT_EQ(kt::thread_count(), threads_before + 2);
    ASSERT_EQ(cuse_sim_open(name.c_str(), RW), 0);
    int code = 0;
    std::thread reader([&] { read_node(name.c_str(), RW, 64, &code); });
    ASSERT_TRUE(eventually([&] { return (flags_of(vd) & VHID_READING) != 0; }));

    // Detaching must itself end the blocked read, because joining a worker that waits for a report
    // would never finish. The vhid_dev stays allocated until TearDown, so its fields can still be
    // inspected below.
    hid_parser_detach_drivers(parsers.back());
    // The blocked read gave up before the node went, and nothing of the
    // node is served any more.
    reader.join();
    EXPECT_EQ(code, CUSE_ERR_SIGNAL);
    EXPECT_EQ(flags_of(vd) & VHID_READING, 0u);
    EXPECT_FALSE(cuse_sim_node(name.c_str(), nullptr));
    EXPECT_EQ(cuse_sim_read(name.c_str(), RW_NB, nullptr, 0), CUSE_ERR_INVALID);
    EXPECT_EQ(vd->cdev, nullptr);
    EXPECT_EQ(vd->nworkers, 0);
    EXPECT_TRUE(eventually([this] { return kt::thread_count() == threads_before; }));
    // A second detach finds nothing left to do.
    hid_parser_detach_drivers(parsers.back());
}

TEST_F(Vhid, DetachOfOneNodeLeavesTheOtherServed)
{
    vhid_dev *first = attach_one(kt::vendor_rid1);
    ASSERT_NE(first, nullptr);
    hid_parser *first_hp = parsers.back();
    vhid_dev *second = attach_one(kt::vendor_rid1);
    ASSERT_NE(second, nullptr);
    const std::string name = second->name;
    EXPECT_EQ(kt::thread_count(), threads_before + 4);
    // Any worker serves any node: the read blocked on the second node may
    // be held by a worker of the first, which the detach stops.
    int code = 0;
    bytes got;
    std::thread reader([&] { got = read_node(name.c_str(), RW, 64, &code); });
    ASSERT_TRUE(eventually([&] { return (flags_of(second) & VHID_READING) != 0; }));

    hid_parser_detach_drivers(first_hp);
    EXPECT_EQ(first->nworkers, 0);
    EXPECT_TRUE(eventually([this] { return kt::thread_count() == threads_before + 2; }));
    // The report goes to the second node because the last attach_one left ha on its collection. If
    // the blocked read was given up, the report stays queued and a new read collects it; otherwise
    // the blocked read receives it. Neither way may lose it.
    feed(second, {1, 0x42});
    reader.join();
    if (code == CUSE_ERR_SIGNAL)  // its worker was one of the first node's
        EXPECT_EQ(read_node(name.c_str(), RW, 64), (bytes{1, 0x42}));
    else
        EXPECT_EQ(got, (bytes{1, 0x42}));
    feed(second, {1, 0x43});
    EXPECT_EQ(read_node(name.c_str(), RW, 64), (bytes{1, 0x43}));
}

// --- poll -------------------------------------------------------------------------------

struct poll_case {
    const char *name;
    bool queued;
    int events;
    int want;
};

class VhidPoll : public Vhid, public ::testing::WithParamInterface<poll_case> {};

TEST_P(VhidPoll, Events)
{
    const poll_case &c = GetParam();
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    // Write readiness does not depend on the queue, whereas read readiness needs a queued report.
    // The answer holds just the events that were asked for, so asking for nothing gives 0 even
    // with data waiting.
    if (c.queued)
        feed(vd, {1, 2, 3});
    EXPECT_EQ(cuse_sim_poll(vd->name, RW, c.events), c.want);
}

constexpr int PR = CUSE_POLL_READ, PW = CUSE_POLL_WRITE;

INSTANTIATE_TEST_SUITE_P(Cases, VhidPoll,
                         ::testing::Values(poll_case{"empty_read_write", false, PR | PW, PW},
                                           poll_case{"empty_read", false, PR, 0},
                                           poll_case{"queued_read_write", true, PR | PW, PR | PW},
                                           poll_case{"queued_read", true, PR, PR},
                                           poll_case{"queued_write", true, PW, PW},
                                           poll_case{"nothing_asked", true, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vhid, EveryInputReportWakesPollers)
{
    option_config.vhid_strip_id = 1;
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    ASSERT_NE(vd, nullptr);
    const unsigned long before = cuse_sim_wakeups();
    feed(vd, {1, 2});
    feed(vd, {1});  // nothing left to queue after the ID: still a wake-up
    EXPECT_EQ(cuse_sim_wakeups(), before + 2);

    const std::string name = vd->name;
    // Takes out the one byte that the first report left after stripping, so that the poll below
    // has a reason to wait.
    ASSERT_NE(read_node(name.c_str(), RW_NB, 64).size(), 0u);  // empty again
    int ready = -100;
    // The order of this thread and the feed does not matter: a poll that starts first is woken by
    // the report, and one that starts later finds it queued. Both end with read readiness.
    std::thread poller([&] { ready = cuse_sim_poll_wait(name.c_str(), RW, CUSE_POLL_READ, 10000); });
    feed(vd, {1, 0x33});
    poller.join();
    EXPECT_EQ(ready, CUSE_POLL_READ);
}

// --- trace lines ------------------------------------------------------------------------

TEST_F(Vhid, TraceLines)
{
    // Set before attaching because the creation line is printed during the attach. Level 2 shows
    // input data as well as writes, level 1 shows the write but not the input, and level 0 shows
    // neither.
    verbose = 2;
    ::testing::internal::CaptureStdout();
    vhid_dev *vd = attach_one(kt::vendor_rid1);
    // The capture works on the file descriptor, so text still held in the stdio buffer has to be
    // flushed before it is collected.
    fflush(stdout);
    std::string created = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(vd, nullptr);
    EXPECT_THAT(created, HasSubstr("ugen0.2[1]-> vhid device created: uvhid0\n"));

    ::testing::internal::CaptureStdout();
    feed(vd, {1, 200, 3});
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ugen0.2[1]-> uvhid0 received data: 1 200 3\n");

    verbose = 1;
    ::testing::internal::CaptureStdout();
    feed(vd, {1, 4});
    const bytes w = {1, 200, 3};
    ASSERT_EQ(cuse_sim_write(vd->name, RW, w.data(), 3), 3);
    fflush(stdout);
    // Compared in full, trailing space included, so the report fed at this level must have printed
    // nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ugen0.2[1]-> uvhid0[1] vhid_task recevied:1 200 3 \n");

    verbose = 0;
    ::testing::internal::CaptureStdout();
    feed(vd, {1, 5});
    ASSERT_EQ(cuse_sim_write(vd->name, RW, w.data(), 3), 3);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// --- attach failures and CUSE initialisation --------------------------------------------

class VhidLog : public Vhid {};

using kt::end_log;
using kt::start_log;

class VhidSize : public VhidLog, public ::testing::WithParamInterface<size_t> {};

TEST_P(VhidSize, DescriptorLimit)
{
    const size_t total = GetParam();
    const bytes rdesc = descriptor_of_size(total);
    ASSERT_EQ(rdesc.size(), total);
    start_log();
    hid_parser *hp = attach(rdesc);
    std::string err = end_log();
    ASSERT_NE(hp, nullptr);
    ha = kt::nth_appcol(hp, 0);
    ASSERT_EQ(static_cast<size_t>(ha->ha_rsz), total);
    // The private pointer is set even when the attach is refused, which gives TearDown a way to
    // release the structure. Whether the driver attached is told by hp_attached and ha_driver
    // instead.
    auto *vd = static_cast<vhid_dev *>(hid_appcol_get_private(ha));
    ASSERT_NE(vd, nullptr);
    // The sizes tried are 10240, which is accepted whole, and 10241, one byte more, which is
    // refused. A refused descriptor is not truncated to fit.
    if (total <= VHID_RDESC_SIZE) {
        EXPECT_TRUE(cuse_sim_node("uvhid0", nullptr));
        EXPECT_EQ(hp->hp_attached, 1);
        EXPECT_EQ(vd->rsz, total);
        EXPECT_THAT(err, Not(HasSubstr("too big")));
    } else {
        EXPECT_EQ(hp->hp_attached, 0);
        EXPECT_EQ(ha->ha_driver, nullptr);
        EXPECT_THAT(err, HasSubstr("ugen0.2[1] report descriptor too big!"));
        // Nothing would ever detach the collection: its node and workers
        // go with the failed attach.
        EXPECT_FALSE(cuse_sim_node("uvhid0", nullptr));
        EXPECT_EQ(vd->nworkers, 0);
        EXPECT_TRUE(eventually([this] { return kt::thread_count() == threads_before; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VhidSize, ::testing::Values(10240, 10241));

struct init_case {
    const char *name;
    int verbose;
    // How many initialisation attempts fail before one succeeds. 1 means that CUSE appears after
    // the module is loaded, and 2 means that loading did not help.
    int init_failures;
    // A status in the form system() returns: 256 is an exit status of 1, which is held in the high
    // byte, 9 is death by signal 9, and -1 means that no loader could be started.
    int load_status;
    // Also compared with cuse_ready and the number of nodes, which works because the test attaches
    // a single collection.
    int want_attach;  // hp_attached
    int want_loads;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
};

const std::string ATTEMPT = "Attempt to load kernel module cuse.ko...";
const std::string LOADED = "Successfully loaded cuse kernel module";
const std::string LOAD_FAILED = "Failed to load cuse kernel module";
const std::string ABORT = "cuse_init failed. Abort!";
const std::string READY = "cuse initiailzed.";

class VhidInit : public VhidLog, public ::testing::WithParamInterface<init_case> {};

TEST_P(VhidInit, LoadsTheModuleWhenCuseIsMissing)
{
    const init_case &c = GetParam();
    verbose = c.verbose;
    // Both settings must be in place before the attach, as that is where the driver initialises
    // CUSE and, when this fails, runs the loader once and tries again. With 2 failures and a
    // status of 0 the load is reported as successful, the second attempt fails too, and the attach
    // is given up.
    cuse_sim_set_init_failures(c.init_failures);
    cuse_sim_set_load_status(c.load_status);
    start_log();
    ::testing::internal::CaptureStdout();
    hid_parser *hp = attach(kt::vendor_rid1);
    ::testing::internal::GetCapturedStdout();
    std::string err = end_log();
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, c.want_attach);
    EXPECT_EQ(cuse_sim_load_calls(), c.want_loads);
    EXPECT_EQ(cuse_ready, c.want_attach);
    EXPECT_EQ(cuse_sim_node_count(), c.want_attach);
    for (const std::string &m : c.logged)
        EXPECT_THAT(err, HasSubstr(m));
    for (const std::string &m : c.not_logged)
        EXPECT_THAT(err, Not(HasSubstr(m)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VhidInit,
    ::testing::Values(
        init_case{"available", 1, 0, 0, 1, 0, {READY}, {ATTEMPT, LOADED}},
        init_case{"loaded", 1, 1, 0, 1, 1, {ATTEMPT, LOADED, READY}, {LOAD_FAILED, ABORT}},
        init_case{"loader_exit_status_1", 1, 1, 256, 0, 1, {ATTEMPT, LOAD_FAILED}, {LOADED, READY}},
        init_case{"no_loader_ran", 1, 1, -1, 0, 1, {LOAD_FAILED}, {LOADED, READY}},
        init_case{"still_missing_after_loading", 1, 2, 0, 0, 1, {LOADED, ABORT}, {READY}},
        // Judged as system() is: a loader killed by a signal is not a failure
        // exit status, so CUSE is asked again.
        init_case{"loader_killed_then_available", 1, 1, 9, 1, 1, {LOADED, READY}, {LOAD_FAILED}},
        init_case{"quiet_notes", 0, 1, 0, 1, 1, {}, {ATTEMPT, LOADED, READY}},
        init_case{"quiet_errors", 0, 1, 256, 0, 1, {LOAD_FAILED}, {ATTEMPT}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VhidLog, CuseIsInitialisedOnce)
{
    hid_parser *hp = attach(two_collections());
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 2);
    EXPECT_EQ(cuse_sim_init_calls(), 1);
    // A direct call after a successful attach reports success without asking the backend again, as
    // the unchanged call count shows.
    EXPECT_EQ(vhid_cuse_init(), 0);
    EXPECT_EQ(cuse_sim_init_calls(), 1);
}

TEST_F(VhidLog, NoUnitNumber)
{
    cuse_sim_set_fail_unit(true);
    start_log();
    // A failed attach still gives back a parser: parsing went well, and it is the driver that
    // withdrew. No node may be left behind when there was no unit number to name it with.
    hid_parser *hp = attach(kt::vendor_rid1);
    std::string err = end_log();
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 0);
    EXPECT_THAT(err, HasSubstr("cuse_alloc_unit_number_by_id failed"));
    EXPECT_EQ(cuse_sim_node_count(), 0);
}

TEST_F(VhidLog, NodeThatCannotBeCreated)
{
    // Fails one step later than a missing unit number: the name can be formed, but the node itself
    // is refused. The collection then counts as not attached, and TearDown checks that no node or
    // worker remains.
    cuse_sim_set_fail_create(true);
    start_log();
    hid_parser *hp = attach(kt::vendor_rid1);
    std::string err = end_log();
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->hp_attached, 0);
    EXPECT_THAT(err, HasSubstr("cuse_dev_create failed"));
}

}  // namespace
