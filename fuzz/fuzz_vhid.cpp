// The virtual HID node as its clients and its device see it: input reports
// fed by the input path and reads, writes, ioctls, polls, opens and closes
// of a client, in any order, on the simulated CUSE backend with the
// driver's own worker threads. Every answer is checked against a model of
// the node: a queue of whole reports that drops the oldest when the ring is
// full, one open at a time, and output reports as the collection's report
// IDs allow.
//
// Input: byte 0 picks the node and whether report IDs are stripped; then
// operations, each an opcode byte and its operands (see step()).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/vhid_cuse.h"
#include "hid/hidcore.h"
#include "platform/cuse.h"
#include "platform/cuse_backend.h"
#include "platform/sim/cuse_sim.h"

using bytes = std::vector<uint8_t>;

namespace {

// A vendor collection without report IDs: 8 bytes in, 8 bytes out.
const bytes no_ids = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // Usage Page (Vendor), Usage (1), Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //   Logical 0 to 255, Report Size (8)
    0x95, 0x08, 0x09, 0x02, 0x81, 0x02,        //   Report Count (8), Usage (2), Input
    0x09, 0x03, 0x91, 0x02,                    //   Usage (3), Output
    0xC0,                                      // End Collection
};
// Report ID 1 with 8 bytes in and out, ID 2 with 2 bytes out, ID 3 with a
// feature only.
const bytes three_ids = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // Usage Page (Vendor), Usage (1), Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //   Logical 0 to 255, Report Size (8)
    0x85, 0x01, 0x95, 0x08, 0x09, 0x02, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02,  // ID 1: Input, Output
    0x85, 0x02, 0x95, 0x02, 0x09, 0x04, 0x91, 0x02,                          // ID 2: Output
    0x85, 0x03, 0x09, 0x05, 0xB1, 0x02,                                      // ID 3: Feature
    0xC0,                                                                    // End Collection
};
// Report ID 5 with input only.
const bytes input_only = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x85, 0x05, 0x95, 0x04, 0x09, 0x02, 0x81, 0x02, 0xC0,
};

struct node_case {
    const bytes *rdesc;
    int rid;                   // USB_GET_REPORT_ID
    bool ids;                  // reports carry an ID byte
    std::set<int> output_ids;  // IDs a write may name
};
const node_case cases[] = {
    {&no_ids, 0, false, {}},
    {&three_ids, 1, true, {1, 2}},
    {&input_only, 5, true, {}},
};
constexpr int NODES = 3;

struct node {
    hid_appcol *ha;
    vhid_dev *vd;
};
node nodes[NODES];
hid_interface *iface;

// What the write callback saw, and what it answers.
struct sent_report {
    int id;
    bytes data;
};
std::vector<sent_report> sent;
int send_result;

int capture_write(void *, int id, const uint8_t *data, int len)
{
    sent.push_back({id, bytes(data, data + len)});
    return send_result;
}

// The queue as the node must keep it.
struct model {
    std::deque<bytes> reports;
    int bytes_used = 0;  // length bytes and payloads
    bool open = false;

    void push(const bytes &r)
    {
        while (VHID_QUEUE_SIZE - bytes_used <= static_cast<int>(r.size())) {
            bytes_used -= 1 + static_cast<int>(reports.front().size());
            reports.pop_front();
        }
        reports.push_back(r);
        bytes_used += 1 + static_cast<int>(r.size());
    }
};

// Reads the input byte by byte; past the end everything is 0.
struct reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    bytes take(size_t len)
    {
        if (len > n)
            len = n;
        bytes b(p, p + len);
        p += len;
        n -= len;
        return b;
    }
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

int32_t qcount_of(vhid_dev *vd)
{
    pthread_mutex_lock(&vd->mtx);
    int32_t q = vd->qcount;
    pthread_mutex_unlock(&vd->mtx);
    return q;
}

constexpr int RW = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;

void read_one(const char *name, model &m, int fflags, int len)
{
    // Each read in a buffer of exactly the size asked for.
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    int r = cuse_sim_read(name, fflags, buf, len);
    if (m.reports.empty()) {
        check(r == CUSE_ERR_WOULDBLOCK);
    } else {
        const bytes want = m.reports.front();
        m.reports.pop_front();
        m.bytes_used -= 1 + static_cast<int>(want.size());
        const int n = len < static_cast<int>(want.size()) ? len : static_cast<int>(want.size());
        check(r == n && std::memcmp(buf, want.data(), n) == 0);
    }
    std::free(buf);
}

void step(reader &in, const node_case &c, node &nd, model &m, bool strip)
{
    const char *name = nd.vd->name;
    const uint8_t op = in.byte();
    switch (op % 8) {
    case 0: {  // an input report from the device
        const bytes r = in.take(in.byte());
        vhid_recv_raw(nd.ha, r.data(), static_cast<int>(r.size()));
        const size_t skip = strip ? 1 : 0;
        if (r.size() > skip)
            m.push(bytes(r.begin() + skip, r.end()));
        break;
    }
    case 1:  // a non-blocking read
        read_one(name, m, RW | CUSE_FFLAG_NONBLOCK, in.byte());
        break;
    case 2:  // a blocking read, when a report is there to end it
        read_one(name, m, m.reports.empty() ? RW | CUSE_FFLAG_NONBLOCK : RW, in.byte() | (op & 0x80 ? 256 : 0));
        break;
    case 3: {  // a write; bit 3 of the opcode makes the device refuse it
        int len = in.byte();
        if (op & 0x80)
            len += 256;  // longer than any report
        const bytes w = in.take(static_cast<size_t>(len));
        send_result = (op & 0x08) ? -1 : 0;
        sent.clear();
        int r = cuse_sim_write(name, RW, w.data(), static_cast<int>(w.size()));
        int want;
        bool goes = false;
        if (w.size() > VHID_REPORT_MAX) {
            want = CUSE_ERR_INVALID;
        } else if (w.empty()) {
            want = 0;
        } else if (c.ids && !c.output_ids.count(w[0])) {
            want = CUSE_ERR_INVALID;
        } else {
            goes = true;
            want = send_result == 0 ? static_cast<int>(w.size()) : CUSE_ERR_OTHER;
        }
        check(r == want);
        check(sent.size() == (goes ? 1u : 0u));
        if (goes && c.ids)
            check(sent[0].id == w[0] && sent[0].data == bytes(w.begin() + 1, w.end()));
        else if (goes)
            check(sent[0].id == 0 && sent[0].data == w);
        break;
    }
    case 4: {  // the report ID
        int32_t id = -1;
        check(cuse_sim_ioctl(name, RW, USB_GET_REPORT_ID, &id) == 0 && id == c.rid);
        break;
    }
    case 5: {  // the report descriptor, into a buffer of ugd_maxlen bytes or none
        usb_gen_descriptor ugd = {};
        const uint16_t maxlen = static_cast<uint16_t>(in.byte() | in.byte() << 8);
        ugd.ugd_maxlen = maxlen;
        ugd.ugd_actlen = 0xBEEF;
        uint8_t *buf = (op & 0x80) ? nullptr : static_cast<uint8_t *>(std::malloc(ugd.ugd_maxlen + 1));
        ugd.ugd_data = buf;
        check(cuse_sim_ioctl(name, RW, USB_GET_REPORT_DESC, &ugd) == 0);
        const size_t n = c.rdesc->size() < ugd.ugd_maxlen ? c.rdesc->size() : ugd.ugd_maxlen;
        check(ugd.ugd_actlen == n && ugd.ugd_maxlen == maxlen && ugd.ugd_data == buf);
        if (buf)
            check(std::memcmp(buf, c.rdesc->data(), n) == 0);
        std::free(buf);
        break;
    }
    case 6: {  // poll
        const int events = op >> 6;
        int r = cuse_sim_poll(name, RW, events);
        int want = (events & CUSE_POLL_WRITE) | ((events & CUSE_POLL_READ) && !m.reports.empty() ? CUSE_POLL_READ : 0);
        check(r == want);
        break;
    }
    case 7:  // open or close
        if (op & 0x80) {
            check(cuse_sim_close(name, RW) == 0);
            m.open = false;
        } else {
            check(cuse_sim_open(name, RW) == (m.open ? CUSE_ERR_BUSY : 0));
            m.open = true;
        }
        break;
    }
    check(qcount_of(nd.vd) == m.bytes_used);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cuse_set_backend(&cuse_sim_ops);
    config_init();
    option_config.vhid_attach = 1;
    // The node this target drives, where the system's HID stack would be
    // the default.
    option_config.vhid_cuse = 1;
    iface = static_cast<hid_interface *>(std::calloc(1, sizeof *iface));
    iface->name = "ugen0.2";
    for (int k = 0; k < NODES; k++) {
        const bytes &d = *cases[k].rdesc;
        hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), iface);
        if (!hp)
            return 1;
        hid_parser_set_write_callback(hp, capture_write);
        hid_parser_attach_drivers(hp);
        nodes[k].ha = hp->hp_appcols;
        nodes[k].vd = static_cast<vhid_dev *>(hid_appcol_get_private(hp->hp_appcols));
        if (hp->hp_attached != 1 || !nodes[k].vd)
            return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    const uint8_t head = in.byte();
    const int k = head % NODES;
    const bool strip = head & 0x80;
    node &nd = nodes[k];
    option_config.vhid_strip_id = strip ? 1 : 0;

    model m;
    while (in.more())
        step(in, cases[k], nd, m, strip);

    // Back to an empty, closed node for the next input.
    while (!m.reports.empty())
        read_one(nd.vd->name, m, RW | CUSE_FFLAG_NONBLOCK, VHID_REPORT_MAX);
    check(cuse_sim_read(nd.vd->name, RW | CUSE_FFLAG_NONBLOCK, nullptr, 0) == CUSE_ERR_WOULDBLOCK);
    if (m.open)
        cuse_sim_close(nd.vd->name, RW);
    return 0;
}
