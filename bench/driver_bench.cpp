// Per report through the whole path on the input thread: routing, decoding
// and the real driver (keyboard, mouse, consumer control), against backends
// that take every record and do nothing with it (bench_drivers.h). The
// reports are recordings of real devices where there are some, else made
// up with presses, releases and held keys, motion and wheel. The virtual
// HID device's raw path is in vhid_bench.cpp.
//
// Counters: the records written to the virtual keyboard and the console
// mouse requests, per report.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_drivers.h"
#include "hid/hidcore.h"

using bench::bytes;

namespace {

struct report_case {
    const char *name;
    const char *recording;  // below recordings/: descriptor and reports
    const char *file;       // below rdesc/, with reports
    const bytes *rdesc;     // written out, with reports
    const std::vector<bytes> *reports;
};

// Typing on a keyboard: a modifier held over letters, keys released one by
// one while others stay down, two keys pressed in one report.
const std::vector<bytes> boot_typing = {
    {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // Left Shift
    {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},  // + a
    {0x02, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00},  // + b, a held
    {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00},  // Shift and a up, b held
    {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00},  // b held
    {0x00, 0x00, 0x05, 0x16, 0x07, 0x00, 0x00, 0x00},  // s and d down at once
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // all up
};

const report_case cases[] = {
    {"boot-keyboard/typing", nullptr, nullptr, &bench::boot_keyboard, &boot_typing},
    // Recorded typing on a boot-protocol keyboard.
    {"boot-keyboard/genius-imperator", "hid-recorder/keyboard__kye_0458_4018_0.hid", nullptr, nullptr, nullptr},
    // Recorded typing, report ID 1 of a Bluetooth keyboard's composite.
    {"keyboard-rid1/apple-wireless", "hid-recorder/keyboard__apple_05ac_0256.hid", nullptr, nullptr, nullptr},
    {"mouse-16bit-wheel-pan", nullptr, nullptr, &bench::mouse_rid1, &bench::mouse_rid1_motion},
    // The mouse collection of a tablet, recorded.
    {"mouse-rid8/kye-mousepen-i608x", "usbhid-dump-converted/KYE_MousePen_i608X_v2__mouse_wheel.hid", nullptr,
     nullptr, nullptr},
    {"consumer-rid3", nullptr, nullptr, &bench::consumer_rid3, &bench::consumer_rid3_keys},
    {"consumer/tinyusb", nullptr, "tinyusb-consumer.hex", nullptr, &bench::consumer_keys},
};

// One parser per case for the whole program (the drivers keep theirs).
struct attached_case {
    hid_parser *hp = nullptr;
    std::vector<bytes> reports;
};

const attached_case &attached(const report_case &c)
{
    static std::map<std::string, attached_case> cache;
    auto it = cache.find(c.name);
    if (it != cache.end())
        return it->second;
    attached_case a;
    bench::recording d = bench::load_case(c.recording, c.file, c.rdesc, c.reports);
    a.reports = d.reports;
    const bytes &rdesc = d.rdesc;
    if (!rdesc.empty() && !a.reports.empty())
        a.hp = bench::attach_real(rdesc);
    return cache.emplace(c.name, a).first->second;
}

void report_bench(benchmark::State &state, const report_case &c)
{
    const attached_case &a = attached(c);
    if (!a.hp) {
        state.SkipWithError("descriptor or reports not found");
        return;
    }
    if (a.hp->hp_attached == 0) {
        state.SkipWithError("no driver attached");
        return;
    }
    const int64_t records = bench::vkbd_records;
    const int64_t requests = bench::mouse_requests;
    size_t i = 0;
    for (auto _ : state) {
        const bytes &r = a.reports[i];
        hid_parser_recv_data(a.hp, r.data(), static_cast<int>(r.size()));
        if (++i == a.reports.size())
            i = 0;
    }
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["records/report"] = static_cast<double>(bench::vkbd_records - records) / n;
    state.counters["requests/report"] = static_cast<double>(bench::mouse_requests - requests) / n;
}

const bool registered = [] {
    for (const report_case &c : cases)
        benchmark::RegisterBenchmark((std::string("BM_Report/") + c.name).c_str(),
                                     [&c](benchmark::State &s) { report_bench(s, c); });
    return true;
}();

}  // namespace
