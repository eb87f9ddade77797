// Keyboard and consumer-control drivers per report: routing, decoding and
// the driver's own work (translation and the records it writes), against a
// virtual keyboard that takes every record and does nothing with it, so that
// only kelmo's share is measured. Also one tick of the repeat task, and the
// worst case of a 256-slot key array with every key new.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "drivers/cc.h"
#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "platform/vkbd_backend.h"

namespace {

int64_t records;

int null_open(const input_identity *)
{
    return 3;
}
ssize_t null_write(int, const int32_t *, int n)
{
    records++;
    return n * 4;
}
ssize_t null_read(int, void *, size_t)
{
    errno = EIO;  // no LED status: the LED task ends at once
    return -1;
}
int null_name(int, char *buf, size_t size)
{
    snprintf(buf, size, "null");
    return 0;
}
int null_close(int)
{
    return 0;
}
const vkbd_ops null_ops = {"null", null_open, null_write, null_read, null_name, null_close};

// The repeat task waits here for good: the benchmark drives the clock.
void park(kbd_dev *)
{
    static std::mutex &m = *new std::mutex;
    static std::condition_variable &cv = *new std::condition_variable;
    std::unique_lock<std::mutex> lk(m);
    for (;;)
        cv.wait(lk);
}

void quiet_warn(void *, const char *) {}
void quiet_fatal(void *, int, const char *) {}

// A parser for the descriptor with its collections attached by the real
// drivers. Never freed: the drivers' threads keep pointing at it.
hid_parser *attached(const std::vector<uint8_t> &d)
{
    static hid_interface hi = [] {
        hid_interface h = {};
        h.name = "ugen0.2";
        h.vendor = 0x1209;
        h.product = 0x0001;
        return h;
    }();
    vkbd_set_backend(&null_ops);
    kbd_set_tick_sleep(park);
    option_config.kbd_attach = 1;
    option_config.cc_attach = 1;
    // A configured key map: learning would write the key map file.
    default_config.cc_keymap_set = 1;
    for (int id = 1; id < CC_KEYMAP_SIZE; id++)
        default_config.cc_keymap[id] = static_cast<uint8_t>(0x54 + id % 32);
    const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), &hi);
    hid_set_diag(nullptr);
    hid_parser_attach_drivers(hp);
    return hp;
}

// Boot keyboard: modifiers, reserved byte, LEDs, 6 array keys.
const std::vector<uint8_t> boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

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

// A keyboard with a consumer key in its own collection (in the place of
// the boot keyboard's reserved byte): modifiers, an 8-bit consumer array,
// 6 keys.
const std::vector<uint8_t> media_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x05, 0x0C, 0x19, 0x00, 0x29, 0xFF, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x95, 0x01, 0x81, 0x00, 0x05, 0x07, 0x19, 0x00, 0x29, 0xE7, 0x25, 0xE7, 0x95, 0x06, 0x81,
    0x00, 0xC0,
};

// Alternates two reports, so that every report changes the key state.
void report_pair(benchmark::State &state, hid_parser *hp, const std::vector<uint8_t> &a,
                 const std::vector<uint8_t> &b)
{
    records = 0;
    bool odd = false;
    for (auto _ : state) {
        const std::vector<uint8_t> &r = odd ? b : a;
        hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
        odd = !odd;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records/report"] =
        benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
}

void BM_KbdReportTyping(benchmark::State &state)
{
    static hid_parser *hp = attached(boot_keyboard);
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
    static hid_parser *hp = attached(bitmap_keyboard);
    // As BM_KbdReportTyping: Shift + a, b held; then Shift and b alone.
    std::vector<uint8_t> a(21), b(21);
    a[0] = b[0] = 0x01;
    a[1] = b[1] = 0x02;
    a[2] = 0x30;
    b[2] = 0x20;
    report_pair(state, hp, a, b);
}
BENCHMARK(BM_KbdReportBitmapTyping);

void BM_KbdReportUnchanged(benchmark::State &state)
{
    static hid_parser *hp = attached(boot_keyboard);
    const std::vector<uint8_t> r = {0x00, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    report_pair(state, hp, r, r);
}
BENCHMARK(BM_KbdReportUnchanged);

void BM_KbdReport256NewKeys(benchmark::State &state)
{
    static hid_parser *hp = attached(wide_keyboard);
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
    static hid_parser *hp = attached(boot_keyboard);
    const std::vector<uint8_t> r = {0x00, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
    kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(hp->hp_appcols));
    records = 0;
    for (auto _ : state)
        kbd_tick(kd);
    state.SetItemsProcessed(state.iterations());
    state.counters["records/tick"] =
        benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_KbdRepeatTick);

void BM_KbdReportWithMediaKey(benchmark::State &state)
{
    static hid_parser *hp = attached(media_keyboard);
    // a and Mute, then a alone: the keyboard holds, the consumer keyboard
    // presses and releases.
    report_pair(state, hp, {0x00, 0xE2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
                {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_KbdReportWithMediaKey);

void BM_CcReportKeys(benchmark::State &state)
{
    static hid_parser *hp = attached(consumer_volume);
    report_pair(state, hp, {0x00, 0xCD, 0x00, 0xE2, 0x00}, {0x00, 0xE2, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_CcReportKeys);

void BM_CcReportVolumeStep(benchmark::State &state)
{
    static hid_parser *hp = attached(consumer_volume);
    report_pair(state, hp, {0x01, 0x00, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_CcReportVolumeStep);

}  // namespace
