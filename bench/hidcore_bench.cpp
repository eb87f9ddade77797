// HID core costs: parsing descriptors, and per report the routing and
// decoding work in front of a driver, and the composition of an output
// report. One report on an 8 kHz device has 125 us; the core should take
// well under a thousandth of that.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hid/hidcore.h"

namespace {

std::string shared_dir()
{
    const char *env = std::getenv("KELMO_SHARED");
    return env && *env ? env : KELMO_SHARED_DIR;
}

std::vector<uint8_t> load_hex(const std::string &name)
{
    std::ifstream in(shared_dir() + "/reference/devices/rdesc/" + name);
    std::vector<uint8_t> out;
    std::string tok;
    while (in >> tok)
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

// Boot keyboard: modifiers, reserved byte, LEDs, 6 array keys.
const std::vector<uint8_t> boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// Mouse under report ID 1: 16 buttons, 16-bit X and Y, 8-bit wheel and pan.
const std::vector<uint8_t> mouse_rid1 = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x10, 0x15, 0x00, 0x25, 0x01, 0x95, 0x10, 0x75, 0x01, 0x81, 0x02, 0x05, 0x01, 0x16, 0x01,
    0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31, 0x81, 0x06, 0x15, 0x81,
    0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x09, 0x38, 0x81, 0x06, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95,
    0x01, 0x81, 0x06, 0xC0, 0xC0,
};

// Consumer control under report ID 3: two 16-bit array slots.
const std::vector<uint8_t> consumer_rid3 = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x15, 0x00, 0x26, 0x9C, 0x02, 0x19, 0x00, 0x2A,
    0x9C, 0x02, 0x75, 0x10, 0x95, 0x02, 0x81, 0x00, 0xC0,
};

int sink;

void bench_recv(hid_appcol *, hid_report *hr)
{
    // Reads every slot, as a driver walking its report would.
    for (hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
        int n = hid_field_get_usage_count(hf);
        for (int i = 0; i < n; i++) {
            uint32_t u;
            int32_t v;
            hid_field_get_usage_value(hf, i, &u, &v);
            sink += static_cast<int>(u) + v;
        }
    }
}

void bench_recv_raw(hid_appcol *, const uint8_t *data, int len)
{
    sink += data[len - 1];
}

int bench_match(hid_appcol *)
{
    return 1;
}

const hid_driver decoding_driver = {bench_match, nullptr, bench_recv, nullptr};
const hid_driver raw_driver = {bench_match, nullptr, nullptr, bench_recv_raw};

void quiet_warn(void *, const char *) {}
void quiet_fatal(void *, int, const char *) {}

hid_parser *attached(const std::vector<uint8_t> &d, const hid_driver *drv)
{
    const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr);
    const hid_driver *table[] = {drv};
    hid_set_drivers(table, 1);
    hid_parser_attach_drivers(hp);
    hid_set_drivers(nullptr, 0);
    hid_set_diag(nullptr);
    return hp;
}

void parse_bench(benchmark::State &state, const std::vector<uint8_t> &d)
{
    if (d.empty()) {
        state.SkipWithError("descriptor not found");
        return;
    }
    const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    for (auto _ : state) {
        hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), nullptr);
        benchmark::DoNotOptimize(hp);
        hid_parser_free(hp);
    }
    hid_set_diag(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_ParseBootKeyboard(benchmark::State &state)
{
    parse_bench(state, boot_keyboard);
}
BENCHMARK(BM_ParseBootKeyboard);

void BM_ParseComposite(benchmark::State &state)
{
    static const std::vector<uint8_t> d = load_hex("apple-magic-keyboard.hex");
    parse_bench(state, d);
}
BENCHMARK(BM_ParseComposite);

void BM_ParseMultitouch60(benchmark::State &state)
{
    static const std::vector<uint8_t> d = load_hex("3m-0596-0500.hex");
    parse_bench(state, d);
}
BENCHMARK(BM_ParseMultitouch60);

void report_bench(benchmark::State &state, const std::vector<uint8_t> &d, const hid_driver *drv,
                  std::vector<uint8_t> report)
{
    if (d.empty()) {
        state.SkipWithError("descriptor not found");
        return;
    }
    hid_parser *hp = attached(d, drv);
    for (auto _ : state) {
        report.back() ^= 1;  // a new report every time
        hid_parser_recv_data(hp, report.data(), static_cast<int>(report.size()));
    }
    benchmark::DoNotOptimize(sink);
    hid_parser_free(hp);
    state.SetItemsProcessed(state.iterations());
}

void BM_ReportKeyboard(benchmark::State &state)
{
    report_bench(state, boot_keyboard, &decoding_driver, {0x02, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_ReportKeyboard);

void BM_ReportMouse(benchmark::State &state)
{
    report_bench(state, mouse_rid1, &decoding_driver, {0x01, 0x01, 0x00, 0x05, 0x00, 0xFB, 0xFF, 0x01, 0x00});
}
BENCHMARK(BM_ReportMouse);

void BM_ReportConsumer(benchmark::State &state)
{
    report_bench(state, consumer_rid3, &decoding_driver, {0x03, 0xE9, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_ReportConsumer);

// A 64-byte vendor report taken raw, as the virtual device takes it.
void BM_ReportVendorRaw(benchmark::State &state)
{
    static const std::vector<uint8_t> d = load_hex("arduino-nicohood-rawhid.hex");
    report_bench(state, d, &raw_driver, std::vector<uint8_t>(64, 0x5A));
}
BENCHMARK(BM_ReportVendorRaw);

// The same vendor report decoded slot by slot.
void BM_ReportVendorDecoded(benchmark::State &state)
{
    static const std::vector<uint8_t> d = load_hex("arduino-nicohood-rawhid.hex");
    report_bench(state, d, &decoding_driver, std::vector<uint8_t>(64, 0x5A));
}
BENCHMARK(BM_ReportVendorDecoded);

// The last of many report IDs, so routing walks every report first.
void BM_ReportMultitouchLastId(benchmark::State &state)
{
    static const std::vector<uint8_t> d = load_hex("3m-0596-0500.hex");
    if (d.empty()) {
        state.SkipWithError("descriptor not found");
        return;
    }
    hid_parser *hp = attached(d, &decoding_driver);
    hid_report *last = nullptr;
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
        for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next)
            if (hr->hr_fields[HID_INPUT])
                last = hr;
    std::vector<uint8_t> report(last ? static_cast<size_t>(1 + (last->hr_pos[HID_INPUT] + 7) / 8) : 2, 0x11);
    report[0] = static_cast<uint8_t>(last ? last->hr_id : 0);
    hid_parser_free(hp);
    report_bench(state, d, &decoding_driver, report);
}
BENCHMARK(BM_ReportMultitouchLastId);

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

}  // namespace
