#include "hid_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hid/trace.h"

namespace kt {

// --- diagnostics -----------------------------------------------------------

static void rec_warn(void *ctx, const char *msg)
{
    static_cast<diag_recorder *>(ctx)->warnings.push_back(msg);
}

static void rec_fatal(void *ctx, int errnum, const char *msg)
{
    static_cast<diag_recorder *>(ctx)->fatals.push_back({errnum, msg});
}

diag_recorder::diag_recorder()
{
    const hid_diag d = {rec_warn, rec_fatal, this};
    hid_set_diag(&d);
}

diag_recorder::~diag_recorder()
{
    hid_set_diag(nullptr);
}

void hid_reset_hooks()
{
    hid_set_diag(nullptr);
    hid_set_appcol_hook(nullptr);
    hid_set_action_hook(nullptr);
    hid_set_kernel_driver_hook(nullptr);
    hid_set_drivers(nullptr, 0);
    hid_set_calloc(nullptr);
    verbose = 0;
}

// --- recording driver ------------------------------------------------------
//
// Driver operations get no context pointer of their own, so each recording
// driver takes one of a few slots, and each slot has its own set of
// functions that find the driver there.

namespace {

constexpr int DRIVER_SLOTS = 8;
recording_driver *driver_slot[DRIVER_SLOTS];

template <int N>
struct slot_ops {
    static int match(hid_appcol *ha)
    {
        recording_driver *d = driver_slot[N];
        d->match_calls++;
        if (d->want_usage && static_cast<uint32_t>(hid_appcol_get_usage(ha)) != d->want_usage)
            return 0;
        return d->priority;
    }
    static int attach(hid_appcol *ha)
    {
        recording_driver *d = driver_slot[N];
        d->attach_calls++;
        if (d->attach_result == 0)
            hid_appcol_set_private(ha, d);
        return d->attach_result;
    }
    static void recv(hid_appcol *ha, hid_report *hr)
    {
        auto *d = static_cast<recording_driver *>(hid_appcol_get_private(ha));
        d->events.push_back({driver_event::RECV, ha, hr, {}});
    }
    static void recv_raw(hid_appcol *ha, const uint8_t *data, int len)
    {
        auto *d = static_cast<recording_driver *>(hid_appcol_get_private(ha));
        d->events.push_back({driver_event::RAW, ha, nullptr, std::vector<uint8_t>(data, data + len)});
    }
};

template <int N>
hid_driver make_ops(bool with_recv, bool with_raw)
{
    return {slot_ops<N>::match, slot_ops<N>::attach, with_recv ? slot_ops<N>::recv : nullptr,
            with_raw ? slot_ops<N>::recv_raw : nullptr};
}

hid_driver ops_for_slot(int n, bool with_recv, bool with_raw)
{
    switch (n) {
    case 0: return make_ops<0>(with_recv, with_raw);
    case 1: return make_ops<1>(with_recv, with_raw);
    case 2: return make_ops<2>(with_recv, with_raw);
    case 3: return make_ops<3>(with_recv, with_raw);
    case 4: return make_ops<4>(with_recv, with_raw);
    case 5: return make_ops<5>(with_recv, with_raw);
    case 6: return make_ops<6>(with_recv, with_raw);
    default: return make_ops<7>(with_recv, with_raw);
    }
}

}  // namespace

recording_driver::recording_driver(bool with_recv, bool with_raw)
{
    // Slots are reused round-robin; a test holds far fewer drivers at once.
    static int next;
    int n = next++ % DRIVER_SLOTS;
    driver_slot[n] = this;
    ops = ops_for_slot(n, with_recv, with_raw);
}

// --- parsing and walking ---------------------------------------------------

hid_parser *parse(const std::vector<uint8_t> &rdesc, diag_recorder *diag)
{
    diag_recorder own;
    diag_recorder *d = diag ? diag : &own;
    if (diag) {
        const hid_diag hd = {rec_warn, rec_fatal, diag};
        hid_set_diag(&hd);
    }
    hid_parser *hp = hid_parser_init(rdesc.data(), static_cast<int>(rdesc.size()), nullptr);
    EXPECT_TRUE(d->fatals.empty()) << "fatal: " << (d->fatals.empty() ? "" : d->fatals[0].msg);
    EXPECT_NE(hp, nullptr);
    if (diag)
        hid_set_diag(nullptr);
    return hp;
}

hid_appcol *nth_appcol(hid_parser *hp, int n)
{
    hid_appcol *ha = hp->hp_appcols;
    while (ha && n-- > 0)
        ha = ha->ha_next;
    return ha;
}

hid_report *nth_report(hid_appcol *ha, int n)
{
    hid_report *hr = ha ? hid_appcol_get_next_report(ha, nullptr) : nullptr;
    while (hr && n-- > 0)
        hr = hid_appcol_get_next_report(ha, hr);
    return hr;
}

hid_field *nth_field(hid_report *hr, int kind, int n)
{
    hid_field *hf = hr ? hid_report_get_next_field(hr, nullptr, kind) : nullptr;
    while (hf && n-- > 0)
        hf = hid_report_get_next_field(hr, hf, kind);
    return hf;
}

int count_appcols(const hid_parser *hp)
{
    int n = 0;
    for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
        n++;
    return n;
}

int count_reports(const hid_appcol *ha)
{
    int n = 0;
    for (const hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next)
        n++;
    return n;
}

int count_fields(const hid_report *hr, int kind)
{
    int n = 0;
    for (const hid_field *hf = hr->hr_fields[kind]; hf; hf = hf->hf_next)
        n++;
    return n;
}

// --- the test bench --------------------------------------------------------

void hid_test::SetUp()
{
    hid_reset_hooks();
}

void hid_test::TearDown()
{
    for (hid_parser *hp : parsers)
        hid_parser_free(hp);
    hid_reset_hooks();
}

hid_parser *hid_test::parse(const std::vector<uint8_t> &rdesc, diag_recorder *diag)
{
    hid_parser *hp = kt::parse(rdesc, diag);
    parsers.push_back(hp);
    return hp;
}

// --- fixtures --------------------------------------------------------------

// The boot-protocol keyboard of the USB HID class definition, appendix B.1.
const std::vector<uint8_t> boot_keyboard = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x06,  // Usage (Keyboard)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x07,  //   Usage Page (Keyboard)
    0x19, 0xE0,  //   Usage Minimum (Left Control)
    0x29, 0xE7,  //   Usage Maximum (Right GUI)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input (Data, Variable, Absolute): modifiers, bits 0-7
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x08,  //   Report Size (8)
    0x81, 0x01,  //   Input (Constant): reserved byte, bits 8-15
    0x95, 0x05,  //   Report Count (5)
    0x75, 0x01,  //   Report Size (1)
    0x05, 0x08,  //   Usage Page (LEDs)
    0x19, 0x01,  //   Usage Minimum (Num Lock)
    0x29, 0x05,  //   Usage Maximum (Kana)
    0x91, 0x02,  //   Output (Data, Variable, Absolute): LEDs, bits 0-4
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x03,  //   Report Size (3)
    0x91, 0x01,  //   Output (Constant): padding, bits 5-7
    0x95, 0x06,  //   Report Count (6)
    0x75, 0x08,  //   Report Size (8)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x65,  //   Logical Maximum (101)
    0x05, 0x07,  //   Usage Page (Keyboard)
    0x19, 0x00,  //   Usage Minimum (0)
    0x29, 0x65,  //   Usage Maximum (101)
    0x81, 0x00,  //   Input (Data, Array): 6 key slots, bits 16-63
    0xC0,        // End Collection
};

// The boot-protocol mouse of appendix B.2, with a wheel.
const std::vector<uint8_t> boot_mouse = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x02,  // Usage (Mouse)
    0xA1, 0x01,  // Collection (Application)
    0x09, 0x01,  //   Usage (Pointer)
    0xA1, 0x00,  //   Collection (Physical)
    0x05, 0x09,  //     Usage Page (Button)
    0x19, 0x01,  //     Usage Minimum (1)
    0x29, 0x03,  //     Usage Maximum (3)
    0x15, 0x00,  //     Logical Minimum (0)
    0x25, 0x01,  //     Logical Maximum (1)
    0x95, 0x03,  //     Report Count (3)
    0x75, 0x01,  //     Report Size (1)
    0x81, 0x02,  //     Input (Data, Variable, Absolute): buttons, bits 0-2
    0x95, 0x01,  //     Report Count (1)
    0x75, 0x05,  //     Report Size (5)
    0x81, 0x01,  //     Input (Constant): padding, bits 3-7
    0x05, 0x01,  //     Usage Page (Generic Desktop)
    0x09, 0x30,  //     Usage (X)
    0x09, 0x31,  //     Usage (Y)
    0x09, 0x38,  //     Usage (Wheel)
    0x15, 0x81,  //     Logical Minimum (-127)
    0x25, 0x7F,  //     Logical Maximum (127)
    0x75, 0x08,  //     Report Size (8)
    0x95, 0x03,  //     Report Count (3)
    0x81, 0x06,  //     Input (Data, Variable, Relative): X, Y, wheel, bits 8-31
    0xC0,        //   End Collection
    0xC0,        // End Collection
};

std::vector<uint8_t> consumer_control(uint8_t slots)
{
    return {
        0x05, 0x0C,        // Usage Page (Consumer)
        0x09, 0x01,        // Usage (Consumer Control)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x03,        //   Report ID (3)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0x9C, 0x02,  //   Logical Maximum (0x29C)
        0x19, 0x00,        //   Usage Minimum (0)
        0x2A, 0x9C, 0x02,  //   Usage Maximum (0x29C)
        0x75, 0x10,        //   Report Size (16)
        0x95, slots,       //   Report Count (slots)
        0x81, 0x00,        //   Input (Data, Array): the pressed consumer usages
        0xC0,              // End Collection
    };
}

const std::vector<uint8_t> consumer_rid3 = consumer_control(1);

const std::vector<uint8_t> consumer_relative_wheel = {
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x0C,  //   Report ID (12)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x03,  //   Report Count (3)
    0x09, 0xE9,  //   Usage (Volume Increment)
    0x09, 0xEA,  //   Usage (Volume Decrement)
    0x09, 0xE2,  //   Usage (Mute)
    0x81, 0x06,  //   Input (Data, Var, Rel)
    0x95, 0x05,  //   Report Count (5)
    0x81, 0x01,  //   Input (Constant): padding
    0xC0,        // End Collection
};

const std::vector<uint8_t> system_control_array = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x80,        // Usage (System Control)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x19, 0x00,        //   Usage Minimum (0)
    0x29, 0xFF,        //   Usage Maximum (255)
    0x95, 0x01,        //   Report Count (1)
    0x75, 0x08,        //   Report Size (8)
    0x81, 0x00,        //   Input (Data, Array): the pressed usage
    0xC0,              // End Collection
};

std::vector<uint8_t> vendor_collection(uint8_t report_id)
{
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
    };
    if (report_id)
        d.insert(d.end(), {0x85, report_id});  //   Report ID (report_id)
    d.insert(d.end(), {
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x08,        //   Report Count (8)
        0x09, 0x02,        //   Usage (2)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x09, 0x03,        //   Usage (3)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    });
    return d;
}

const std::vector<uint8_t> vendor_rid1 = vendor_collection(1);

std::vector<uint8_t> app_collection(uint16_t page, uint16_t usage, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> d = {
        0x06, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),   // Usage Page
        0x0A, static_cast<uint8_t>(usage), static_cast<uint8_t>(usage >> 8),  // Usage
        0xA1, 0x01,                                                           // Collection (Application)
    };
    d.reserve(d.size() + body.size() + 1);
    for (uint8_t b : body)
        d.push_back(b);
    d.push_back(0xC0);  // End Collection
    return d;
}

// --- output reports --------------------------------------------------------

namespace {
std::mutex written_lock;
std::vector<written_report> written;  // guarded by written_lock
}  // namespace

std::ostream &operator<<(std::ostream &os, const written_report &r)
{
    os << "{id " << r.id << ":";
    for (uint8_t b : r.data)
        os << " " << std::hex << static_cast<int>(b) << std::dec;
    return os << "}";
}

int record_write(void *, int id, const uint8_t *data, int len)
{
    std::lock_guard<std::mutex> g(written_lock);
    written.push_back({id, std::vector<uint8_t>(data, data + len)});
    return 0;
}

std::vector<written_report> written_reports()
{
    std::lock_guard<std::mutex> g(written_lock);
    return written;
}

void clear_written_reports()
{
    std::lock_guard<std::mutex> g(written_lock);
    written.clear();
}

// --- recordings ------------------------------------------------------------

static std::vector<uint8_t> hex_bytes(std::istringstream &in, size_t n)
{
    std::vector<uint8_t> out;
    std::string tok;
    while (out.size() < n && in >> tok)
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

recording read_recording(const std::string &path)
{
    recording rec;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[1] != ':')
            continue;
        std::istringstream ls(line.substr(2));
        if (line[0] == 'N') {
            std::getline(ls >> std::ws, rec.name);
        } else if (line[0] == 'R') {
            size_t n = 0;
            ls >> n;
            rec.rdescs.push_back(hex_bytes(ls, n));
        } else if (line[0] == 'E') {
            std::string when;
            size_t n = 0;
            ls >> when >> n;
            rec.reports.push_back({hex_bytes(ls, n)});
        }
    }
    return rec;
}

// --- reference decoder -----------------------------------------------------

std::vector<slot> reference_decode(const hid_report *hr, const hid_field *hf, const uint8_t *data,
                                   int len)
{
    std::vector<slot> out;
    const int skip = hr->hr_id != 0 ? 1 : 0;
    for (int i = 0; i < hf->hf_count; i++) {
        int64_t first = static_cast<int64_t>(hf->hf_pos) + static_cast<int64_t>(i) * hf->hf_size;
        int width = hf->hf_size < 32 ? hf->hf_size : 32;
        uint64_t raw = 0;
        for (int b = 0; b < width; b++) {
            int64_t bit = first + b;
            int64_t byte = skip + bit / 8;
            if (byte < len && ((data[byte] >> (bit % 8)) & 1))
                raw |= uint64_t{1} << b;
        }
        int64_t v;
        if (hf->hf_logical_min < 0 && width > 0 && width < 32 && (raw >> (width - 1)) & 1)
            v = static_cast<int64_t>(raw) - (int64_t{1} << width);
        else
            v = static_cast<int32_t>(static_cast<uint32_t>(raw));
        slot s = {0, 0, false};
        if (hf->hf_flags & HID_FLAG_VARIABLE) {
            // Past the usage list: the last usage.
            if (hf->hf_nusages > 0)
                s.usage = hf->hf_usages[i < hf->hf_nusages ? i : hf->hf_nusages - 1];
            s.value = static_cast<int32_t>(v);
        } else if (v < hf->hf_logical_min || v > hf->hf_logical_max) {
            // out of range: empty slot
        } else if (v - hf->hf_logical_min > 4095) {
            s.kept = true;
        } else {
            int64_t d = v - hf->hf_logical_min;
            s.usage = d < hf->hf_nusages ? hf->hf_usages[d] : 0;
            s.value = v != 0;
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace kt
