// Mouse driver per report: routing, decoding and the driver's own work for
// a relative mouse and an absolute pointer, against a console that takes
// every request and does nothing with it, so that only kelmo's share is
// measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "platform/cons_mouse_backend.h"

namespace {

int64_t requests;

int null_open(const cons_mouse_desc *)
{
    return 3;
}
int null_submit(int, const mouse_info *, const mouse_extra *)
{
    requests++;
    return 0;
}
int null_close(int)
{
    return 0;
}
const cons_mouse_ops null_ops = {"null", null_open, null_submit, null_close};

// A parser for the descriptor with its collections attached by the real
// drivers; never freed.
hid_parser *attached(const std::vector<uint8_t> &d)
{
    static hid_interface hi = [] {
        hid_interface h = {};
        h.name = "ugen0.2";
        h.ident = {INPUT_BUS_USB, 0x1209, 0x0001, 0x0100, "Bench Mouse", "usb-1-1/input0"};
        return h;
    }();
    cons_mouse_set_backend(&null_ops);
    option_config.mouse_attach = 1;
    hid_parser *hp = hid_parser_init(d.data(), static_cast<int>(d.size()), &hi);
    hid_parser_attach_drivers(hp);
    return hp;
}

// Five buttons, X, Y, wheel as signed bytes, AC Pan.
const std::vector<uint8_t> tilt_mouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01,
    0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30,
    0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0x05, 0x0C,
    0x0A, 0x38, 0x02, 0x95, 0x01, 0x81, 0x06, 0xC0,
};

// Three buttons, X and Y absolute 0 .. 32767, a relative wheel (QEMU's tablet).
const std::vector<uint8_t> tablet = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81,
    0x02, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0,
};

void report_pair(benchmark::State &state, hid_parser *hp, const std::vector<uint8_t> &a,
                 const std::vector<uint8_t> &b)
{
    requests = 0;
    bool odd = false;
    for (auto _ : state) {
        const std::vector<uint8_t> &r = odd ? b : a;
        hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
        odd = !odd;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["requests/report"] =
        benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
}

void BM_MouseReportRelative(benchmark::State &state)
{
    static hid_parser *hp = attached(tilt_mouse);
    report_pair(state, hp, {0x01, 0x05, 0xFD, 0x01, 0xFF}, {0x00, 0xFB, 0x03, 0x00, 0x00});
}
BENCHMARK(BM_MouseReportRelative);

void BM_MouseReportAbsolute(benchmark::State &state)
{
    static hid_parser *hp = attached(tablet);
    report_pair(state, hp, {0x01, 0x00, 0x40, 0x00, 0x20, 0x00}, {0x00, 0x10, 0x40, 0xF0, 0x1F, 0x01});
}
BENCHMARK(BM_MouseReportAbsolute);

}  // namespace
