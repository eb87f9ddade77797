// HID core costs: parsing descriptors, and per report the routing and
// decoding in front of a driver (the driver here takes the decoded report
// and does nothing with it; bench/*_driver_bench.cpp time the real ones),
// and the composition of an output report. One report on an 8 kHz device
// has 125 us; the core should take well under a thousandth of that.
//
// Parse and decode benchmarks come in pairs, X/kelmo and X/peer, the peer
// being FreeBSD's libusbhid on the same descriptor and the same reports
// (peer_libusbhid.h); the program prints the ratios at the end.
//
// With KELMO_BENCH_CORPUS=1 in the environment, every descriptor of the
// reference corpus also gets a parse pair of its own (BM_ParseFile/...).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "hid/hidcore.h"
#include "peer_libusbhid.h"

using bench::bytes;
using bench::boot_keyboard;
using bench::consumer_rid3;
using bench::consumer_rid3_keys;
using bench::mouse_rid1;
using bench::mouse_rid1_motion;

namespace {

int sink;

void null_recv(hid_appcol *, hid_report *) {}

void bench_recv_raw(hid_appcol *, const uint8_t *data, int len)
{
    sink += data[len - 1];
}

int bench_match(hid_appcol *)
{
    return 1;
}

const hid_driver decoding_driver = {bench_match, nullptr, null_recv, nullptr};
const hid_driver raw_driver = {bench_match, nullptr, nullptr, bench_recv_raw};

hid_parser *attached(const bytes &d, const hid_driver *drv)
{
    hid_parser *hp = bench::parse_quiet(d);
    const hid_driver *table[] = {drv};
    hid_set_drivers(table, 1);
    hid_parser_attach_drivers(hp);
    hid_set_drivers(nullptr, 0);
    return hp;
}

// --- parsing -----------------------------------------------------------------

struct parse_case {
    const char *name;
    const char *file;    // below rdesc/, or null for the inline descriptor
    const bytes *inline_rdesc;
};

const parse_case parse_cases[] = {
    {"boot-keyboard-63", nullptr, &boot_keyboard},
    {"consumer-rid3-25", nullptr, &consumer_rid3},
    {"genius-imperator-kbd-if0-62", "genius-imperator-kbd-if0.hex", nullptr},
    {"tinyusb-consumer-23", "tinyusb-consumer.hex", nullptr},
    {"logitech-dj-mouse-69", "logitech-dj-mouse.hex", nullptr},
    {"apple-magic-keyboard-224", "apple-magic-keyboard.hex", nullptr},
    {"3m-0596-0500-859", "3m-0596-0500.hex", nullptr},
    {"ms-surface-book2-composite-1103", "ms-surface-book2-composite.hex", nullptr},
    {"flatfrog-25b5-0002-2271", "flatfrog-25b5-0002.hex", nullptr},
    {"lenovo-miix2-sensor-hub-2580", "lenovo-miix2-sensor-hub.hex", nullptr},
};

void parse_kelmo(benchmark::State &state, const bytes &d)
{
    if (d.empty()) {
        state.SkipWithError("descriptor not found");
        return;
    }
    const hid_diag diag = {[](void *, const char *) {}, [](void *, int, const char *) {}, nullptr};
    hid_set_diag(&diag);
    for (auto _ : state) {
        hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr);
        benchmark::DoNotOptimize(hp);
        hid_parser_free(hp);
    }
    hid_set_diag(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void parse_peer(benchmark::State &state, const bytes &d)
{
    if (d.empty()) {
        state.SkipWithError("descriptor not found");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(peer::parse(d.data(), static_cast<int>(d.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

const bytes &case_rdesc(const parse_case &c)
{
    static std::map<std::string, bytes> cache;
    if (c.inline_rdesc)
        return *c.inline_rdesc;
    auto it = cache.find(c.file);
    if (it == cache.end())
        it = cache.emplace(c.file, bench::load_rdesc(c.file)).first;
    return it->second;
}

// Every descriptor of the corpus, parsed once per iteration.
std::vector<bytes> corpus()
{
    std::vector<bytes> out;
    for (const std::string &n : bench::rdesc_names())
        out.push_back(bench::load_rdesc(n + ".hex"));
    return out;
}

const std::vector<bytes> &the_corpus()
{
    static const std::vector<bytes> c = corpus();
    return c;
}

void BM_ParseCorpus_kelmo(benchmark::State &state)
{
    const std::vector<bytes> &c = the_corpus();
    if (c.empty()) {
        state.SkipWithError("descriptors not found");
        return;
    }
    const hid_diag diag = {[](void *, const char *) {}, [](void *, int, const char *) {}, nullptr};
    hid_set_diag(&diag);
    for (auto _ : state) {
        for (const bytes &d : c) {
            hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr);
            benchmark::DoNotOptimize(hp);
            hid_parser_free(hp);
        }
    }
    hid_set_diag(nullptr);
    state.counters["descriptors"] = static_cast<double>(c.size());
}

void BM_ParseCorpus_peer(benchmark::State &state)
{
    const std::vector<bytes> &c = the_corpus();
    if (c.empty()) {
        state.SkipWithError("descriptors not found");
        return;
    }
    for (auto _ : state)
        for (const bytes &d : c)
            benchmark::DoNotOptimize(peer::parse(d.data(), static_cast<int>(d.size())));
    state.counters["descriptors"] = static_cast<double>(c.size());
}

// --- route + decode ----------------------------------------------------------

// Reports of a case, back to back at a fixed stride with zero bytes after
// each (the peer reads whole bytes past a slot's end).
struct report_set {
    bytes buf;
    std::vector<int> len;
    size_t stride = 0;

    explicit report_set(const std::vector<bytes> &reports)
    {
        for (const bytes &r : reports)
            stride = std::max(stride, r.size());
        stride += 8;
        buf.assign(stride * reports.size(), 0);
        for (size_t i = 0; i < reports.size(); i++) {
            std::memcpy(&buf[i * stride], reports[i].data(), reports[i].size());
            len.push_back(static_cast<int>(reports[i].size()));
        }
    }
    size_t size() const { return len.size(); }
    const uint8_t *at(size_t i) const { return &buf[i * stride]; }
};

struct decode_case {
    const char *name;
    const char *recording;  // below recordings/: descriptor and reports
    const char *file;       // below rdesc/, reports made up for its layout
    const bytes *inline_rdesc;
    const std::vector<bytes> *inline_reports;  // for inline_rdesc; else made up
};

const decode_case decode_cases[] = {
    // Recorded typing on a boot-protocol keyboard (no report ID).
    {"boot-keyboard/genius-imperator", "hid-recorder/keyboard__kye_0458_4018_0.hid", nullptr, nullptr, nullptr},
    // Recorded typing on a Bluetooth keyboard, report ID 1 of a composite.
    {"keyboard-rid1/apple-wireless", "hid-recorder/keyboard__apple_05ac_0256.hid", nullptr, nullptr, nullptr},
    // A 112-key bitmap (one-bit variable slots) from the same Imperator.
    {"keyboard-bitmap/genius-imperator-if2", "hid-recorder/keyboard__kye_0458_4018_2.hid", nullptr, nullptr,
     nullptr},
    {"mouse-16bit-wheel-pan", nullptr, nullptr, &mouse_rid1, &mouse_rid1_motion},
    {"mouse-12bit/logitech-dj", nullptr, "logitech-dj-mouse.hex", nullptr, nullptr},
    // The mouse collection of a 482-byte tablet descriptor, recorded.
    {"mouse-rid8/kye-mousepen-i608x", "usbhid-dump-converted/KYE_MousePen_i608X_v2__mouse_wheel.hid", nullptr,
     nullptr, nullptr},
    {"consumer-rid3", nullptr, nullptr, &consumer_rid3, &consumer_rid3_keys},
    {"consumer/tinyusb", nullptr, "tinyusb-consumer.hex", nullptr, &bench::consumer_keys},
    // Recorded touches on a 60-contact touchscreen (859 bytes).
    {"digitizer-859/3m-0596-0500", "hid-recorder/multitouch-win7__3m_0596_0500.hid", nullptr, nullptr, nullptr},
    {"digitizer-1103/ms-surface-book2", nullptr, "ms-surface-book2-composite.hex", nullptr, nullptr},
    {"largest-2580/lenovo-miix2-sensor-hub", nullptr, "lenovo-miix2-sensor-hub.hex", nullptr, nullptr},
};

// The case's descriptor and reports, or null (the benchmark skipped)
// without them.
const bench::recording *case_data(benchmark::State &state, const decode_case &c)
{
    static std::map<std::string, bench::recording> cache;
    auto it = cache.find(c.name);
    if (it == cache.end())
        it = cache.emplace(c.name, bench::load_case(c.recording, c.file, c.inline_rdesc, c.inline_reports)).first;
    if (it->second.rdesc.empty() || it->second.reports.empty()) {
        state.SkipWithError("descriptor or reports not found");
        return nullptr;
    }
    return &it->second;
}

void decode_kelmo(benchmark::State &state, const decode_case &c)
{
    const bench::recording *d = case_data(state, c);
    if (!d)
        return;
    const report_set rs(d->reports);
    hid_parser *hp = attached(d->rdesc, &decoding_driver);
    size_t i = 0;
    for (auto _ : state) {
        hid_parser_recv_data(hp, rs.at(i), rs.len[i]);
        if (++i == rs.size())
            i = 0;
    }
    hid_parser_free(hp);
    state.SetItemsProcessed(state.iterations());
}

void decode_peer(benchmark::State &state, const decode_case &c)
{
    const bench::recording *d = case_data(state, c);
    if (!d)
        return;
    const report_set rs(d->reports);
    peer::decoder *pd = peer::decoder_new(d->rdesc.data(), static_cast<int>(d->rdesc.size()));
    std::vector<int32_t> out(static_cast<size_t>(peer::decoder_slots_max(pd)) + 1);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer::decode(pd, rs.at(i), rs.len[i], out.data()));
        benchmark::ClobberMemory();
        if (++i == rs.size())
            i = 0;
    }
    peer::decoder_free(pd);
    state.SetItemsProcessed(state.iterations());
}

// A 64-byte vendor report handed on raw, as the virtual device takes it.
void BM_RouteRaw_vendor64(benchmark::State &state)
{
    static const bytes d = bench::load_rdesc("arduino-nicohood-rawhid.hex");
    if (d.empty()) {
        state.SkipWithError("descriptor not found");
        return;
    }
    hid_parser *hp = attached(d, &raw_driver);
    bytes report(64, 0x5A);
    for (auto _ : state) {
        report.back() ^= 1;
        hid_parser_recv_data(hp, report.data(), static_cast<int>(report.size()));
    }
    benchmark::DoNotOptimize(sink);
    hid_parser_free(hp);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteRaw_vendor64)->Name("BM_RouteRaw/vendor-64");

void BM_ComposeLedReport(benchmark::State &state)
{
    hid_parser *hp = attached(boot_keyboard, &decoding_driver);
    hid_parser_set_write_callback(hp, [](void *, int, const uint8_t *data, int len) {
        sink += data[len - 1];
        return 0;
    });
    hid_appcol *ha = hp->hp_appcols;
    hid_report *hr = hid_appcol_get_next_report(ha, nullptr);
    hid_field *leds = hid_report_get_next_field(hr, nullptr, HID_OUTPUT);
    int n = 0;
    for (auto _ : state) {
        hid_field_set_value(leds, 1, ++n & 1);
        hid_appcol_xfer_data(ha, hr);
    }
    benchmark::DoNotOptimize(sink);
    hid_parser_free(hp);
}
BENCHMARK(BM_ComposeLedReport);

void register_file_parses()
{
    const char *all = std::getenv("KELMO_BENCH_CORPUS");
    if (!all || std::strcmp(all, "1") != 0)
        return;
    const std::vector<std::string> names = bench::rdesc_names();
    for (const std::string &n : names) {
        static std::map<std::string, bytes> files;
        files[n] = bench::load_rdesc(n + ".hex");
        const bytes *d = &files[n];
        benchmark::RegisterBenchmark(("BM_ParseFile/" + n + "/kelmo").c_str(),
                                     [d](benchmark::State &s) { parse_kelmo(s, *d); });
        if (peer::available())
            benchmark::RegisterBenchmark(("BM_ParseFile/" + n + "/peer").c_str(),
                                         [d](benchmark::State &s) { parse_peer(s, *d); });
    }
}

const bool registered = [] {
    for (const parse_case &c : parse_cases) {
        const std::string base = std::string("BM_Parse/") + c.name;
        benchmark::RegisterBenchmark((base + "/kelmo").c_str(),
                                     [&c](benchmark::State &s) { parse_kelmo(s, case_rdesc(c)); });
        if (peer::available())
            benchmark::RegisterBenchmark((base + "/peer").c_str(),
                                         [&c](benchmark::State &s) { parse_peer(s, case_rdesc(c)); });
    }
    benchmark::RegisterBenchmark("BM_ParseCorpus/kelmo", BM_ParseCorpus_kelmo);
    if (peer::available())
        benchmark::RegisterBenchmark("BM_ParseCorpus/peer", BM_ParseCorpus_peer);
    for (const decode_case &c : decode_cases) {
        const std::string base = std::string("BM_Decode/") + c.name;
        benchmark::RegisterBenchmark((base + "/kelmo").c_str(),
                                     [&c](benchmark::State &s) { decode_kelmo(s, c); });
        if (peer::available())
            benchmark::RegisterBenchmark((base + "/peer").c_str(),
                                         [&c](benchmark::State &s) { decode_peer(s, c); });
    }
    register_file_parses();
    return true;
}();

}  // namespace
