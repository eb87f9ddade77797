// Keyboard and consumer-control drivers in their corner cases, through
// routing, decoding and the driver (bench_drivers.h): a report that changes
// nothing, the worst case of a 256-slot key array with every key new, one
// tick of the repeat task, Volume steps. Typing and consumer keys are in
// driver_bench.cpp.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.h"
#include "bench_drivers.h"
#include "drivers/kbd.h"
#include "hid/hidcore.h"

namespace {

using bench::attach_real;
using bench::boot_keyboard;

// A key array of 256 one-byte slots over usages 0 .. 0xE7.
const std::vector<uint8_t> wide_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x15, 0x00, 0x26, 0xE7, 0x00, 0x19, 0x00,
    0x29, 0xE7, 0x75, 0x08, 0x96, 0x00, 0x01, 0x81, 0x00, 0xC0,
};

// Consumer control: Volume as signed steps, two 16-bit key slots.
const std::vector<uint8_t> consumer_volume = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x09, 0xE0, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01,
    0x81, 0x06, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19, 0x00, 0x2A, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x02,
    0x81, 0x00, 0xC0,
};

double per_iteration(const benchmark::State &state, int64_t since)
{
    return static_cast<double>(bench::vkbd_records - since) / static_cast<double>(state.iterations());
}

// Alternates two reports, so that every report changes the key state.
void report_pair(benchmark::State &state, hid_parser *hp, const std::vector<uint8_t> &a,
                 const std::vector<uint8_t> &b)
{
    bench::report_pair(state, hp, bench::vkbd_records, "records/report", a, b);
}

void BM_KbdReportTyping(benchmark::State &state)
{
    static hid_parser *hp = attach_real(boot_keyboard);
    // Shift + a, b held; then Shift and b alone: a press, a release, the rest held.
    report_pair(state, hp, {0x02, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00},
                {0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_KbdReportTyping);

// NKRO keyboard, report 1: modifiers and a bitmap of usages 0 .. 0x97.
const std::vector<uint8_t> bitmap_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x19, 0x00, 0x29, 0x97, 0x95, 0x98, 0x81, 0x02,
    0xC0,
};

void BM_KbdReportBitmapTyping(benchmark::State &state)
{
    static hid_parser *hp = attach_real(bitmap_keyboard);
    // As BM_KbdReportTyping: Shift + a, b held; then Shift and b alone.
    std::vector<uint8_t> a(21), b(21);
    a[0] = b[0] = 0x01;
    a[1] = b[1] = 0x02;
    a[2] = 0x30;
    b[2] = 0x20;
    report_pair(state, hp, a, b);
}
BENCHMARK(BM_KbdReportBitmapTyping);

// A keyboard with a consumer key in its own collection (in the place of
// the boot keyboard's reserved byte): modifiers, an 8-bit consumer array,
// 6 keys.
const std::vector<uint8_t> media_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x05, 0x0C, 0x19, 0x00, 0x29, 0xFF, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x95, 0x01, 0x81, 0x00, 0x05, 0x07, 0x19, 0x00, 0x29, 0xE7, 0x25, 0xE7, 0x95, 0x06, 0x81,
    0x00, 0xC0,
};

void BM_KbdReportWithMediaKey(benchmark::State &state)
{
    static hid_parser *hp = attach_real(media_keyboard);
    // a and Mute, then a alone: the keyboard holds, the consumer keyboard
    // presses and releases.
    report_pair(state, hp, {0x00, 0xE2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
                {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_KbdReportWithMediaKey);

void BM_KbdReportUnchanged(benchmark::State &state)
{
    static hid_parser *hp = attach_real(boot_keyboard);
    const std::vector<uint8_t> r = {0x00, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    report_pair(state, hp, r, r);
}
BENCHMARK(BM_KbdReportUnchanged);

void BM_KbdReport256NewKeys(benchmark::State &state)
{
    static hid_parser *hp = attach_real(wide_keyboard);
    // Two reports without a key in common: each one releases all keys of
    // the other and presses all of its own, every key in two slots.
    std::vector<uint8_t> a(256), b(256);
    for (int i = 0; i < 256; i++) {
        a[i] = static_cast<uint8_t>(0x04 + i % 100);
        b[i] = static_cast<uint8_t>(0x68 + i % 100);
    }
    report_pair(state, hp, a, b);
}
BENCHMARK(BM_KbdReport256NewKeys);

void BM_KbdRepeatTick(benchmark::State &state)
{
    static hid_parser *hp = attach_real(boot_keyboard);
    const std::vector<uint8_t> r = {0x00, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
    kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(hp->hp_appcols));
    const int64_t records = bench::vkbd_records;
    for (auto _ : state)
        kbd_tick(kd);
    state.SetItemsProcessed(state.iterations());
    state.counters["records/tick"] = per_iteration(state, records);
}
BENCHMARK(BM_KbdRepeatTick);

void BM_CcReportKeys(benchmark::State &state)
{
    static hid_parser *hp = attach_real(consumer_volume);
    report_pair(state, hp, {0x00, 0xCD, 0x00, 0xE2, 0x00}, {0x00, 0xE2, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_CcReportKeys);

void BM_CcReportVolumeStep(benchmark::State &state)
{
    static hid_parser *hp = attach_real(consumer_volume);
    report_pair(state, hp, {0x01, 0x00, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_CcReportVolumeStep);

}  // namespace
