// Virtual HID device per input report: routing through the core and
// queueing for the node's readers, with the queue full so that every report
// also drops the oldest one (the steady state of a node nobody reads). The
// simulated CUSE backend stands in for the kernel; the work measured is the
// input thread's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "platform/cuse_backend.h"
#include "drivers/vhid_cuse.h"

namespace {

// Vendor collection, report ID 1, 8 bytes in and out.
const std::vector<uint8_t> vendor_rid1 = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x08, 0x09, 0x02, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0,
};

void BM_VhidQueueFull(benchmark::State &state)
{
    cuse_set_backend(&cuse_sim_ops);
    config_init();
    option_config.vhid_attach = 1;
    option_config.vhid_strip_id = static_cast<int32_t>(state.range(0));
    auto hi = std::make_unique<hid_interface>();
    hi->name = "ugen0.2";
    hid_parser *hp = hid_parser_init(vendor_rid1.data(), static_cast<int>(vendor_rid1.size()), hi.get());
    hid_parser_attach_drivers(hp);
    if (hp->hp_attached != 1) {
        state.SkipWithError("the virtual HID driver did not attach");
        return;
    }
    uint8_t report[9] = {0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 2 * VHID_QUEUE_SIZE / 9; i++)
        hid_parser_recv_data(hp, report, sizeof report);
    for (auto _ : state) {
        report[1]++;
        hid_parser_recv_data(hp, report, sizeof report);
    }
    state.SetItemsProcessed(state.iterations());
    option_config.vhid_attach = 0;
    option_config.vhid_strip_id = 0;
    // The node and its workers stay for the rest of the program, as in the
    // daemon; so do the parser and the interface they point at.
    hi.release();
}
BENCHMARK(BM_VhidQueueFull)->Arg(0)->Arg(1)->ArgName("strip_id");

}  // namespace
