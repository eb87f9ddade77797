// The input thread's hand-off, per report: the real thread body
// (start_hid_interface) and the USB layer in front of a backend whose
// endpoint answers every transfer at once with a report, so that what is
// timed is the queue of transfers, the layer's bookkeeping, routing and
// decoding in front of a driver that does nothing, and no I/O. Each round
// is REPORTS reports, then the device goes away; the figure to read is
// the per_report counter.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "bench_data.h"
#include "daemon/daemon.h"
#include "hid/trace.h"
#include "platform/usb_backend.h"

namespace {

constexpr int REPORTS = 1000;

// The endpoint: started transfers in order, the reports still to come.
struct endpoint {
    std::deque<usb_transfer *> queue;
    std::vector<bench::bytes> reports;
    size_t next = 0;
    int left = 0;
    bool gone = false;
} ep;

int be_alloc(usb_backend *be)
{
    usb_device *dev = usb_backend_add_device(be);
    dev->bus = 1;
    dev->address = 2;
    return 0;
}
void be_free(usb_backend *) {}
void dev_free(usb_device *) {}
int dev_open(usb_device *, uint16_t)
{
    return 0;
}
void dev_close(usb_device *) {}
uint8_t dev_get_config_index(usb_device *)
{
    return 0;
}
usb_config *dev_alloc_config(usb_device *, uint8_t)
{
    return nullptr;
}
int dev_request_sync(usb_device *, const usb_control_setup *, void *, uint16_t *, uint32_t)
{
    return USB_ERROR_PIPE;
}
int no_kernel_driver(usb_device *, uint8_t)
{
    return USB_ERROR_NOT_FOUND;
}
int tr_open(usb_transfer *)
{
    return 0;
}
void tr_close(usb_transfer *) {}
int tr_submit(usb_transfer *tr)
{
    if (ep.gone)
        return USB_ERROR_NO_DEVICE;
    ep.queue.push_back(tr);
    return 0;
}
int dev_process(usb_device *)
{
    return ep.gone ? 1 : 0;
}
// Every wait finds the first transfer answered: the next report, or the
// end of the device when the round is over.
void dev_wait_process(usb_device *, int)
{
    if (ep.queue.empty())
        return;
    if (ep.left == 0) {
        ep.gone = true;
        while (!ep.queue.empty()) {
            usb_tr_complete(ep.queue.front(), USB_TR_ERROR, 0);
            ep.queue.pop_front();
        }
        return;
    }
    usb_transfer *tr = ep.queue.front();
    ep.queue.pop_front();
    const bench::bytes &r = ep.reports[ep.next++ % ep.reports.size()];
    std::memcpy(tr->buf, r.data(), r.size());
    ep.left--;
    usb_tr_complete(tr, USB_TR_COMPLETED, static_cast<uint32_t>(r.size()));
}
int tr_clear_stall(usb_transfer *)
{
    return 0;
}
void tr_cancel(usb_transfer *tr)
{
    for (auto at = ep.queue.begin(); at != ep.queue.end(); ++at)
        if (*at == tr) {
            ep.queue.erase(at);
            usb_tr_complete(tr, USB_TR_CANCELLED, 0);
            return;
        }
}

const usb_backend_ops answering_ops = {
    "answering", be_alloc,      be_free,          dev_free,         dev_open,         dev_close,
    dev_get_config_index,       dev_alloc_config, dev_request_sync, no_kernel_driver, no_kernel_driver,
    tr_open,                    tr_close,         tr_submit,        dev_process,      dev_wait_process,
    tr_clear_stall,             nullptr,          tr_cancel,
};

void null_recv(hid_appcol *, hid_report *) {}
int match_all(hid_appcol *)
{
    return 1;
}
const hid_driver decoding_driver = {match_all, nullptr, null_recv, nullptr};

void BM_InputHandoff(benchmark::State &state, const bench::bytes &rdesc, const std::vector<bench::bytes> &reports)
{
    verbose = 0;
    hid_parser *hp = bench::parse_quiet(rdesc);
    const hid_driver *table[] = {&decoding_driver};
    hid_set_drivers(table, 1);
    hid_parser_attach_drivers(hp);
    hid_set_drivers(nullptr, 0);
    usb_set_backend_ops(&answering_ops);
    static hid_interface hi;
    hi.name = "ugen1.2";
    hi.hp = hp;
    hi.ep = 0x81;
    hi.pkt_sz = 64;
    ep.reports = reports;
    // The thread's last word (" device detached?", whatever the verbosity)
    // is not for the benchmark's table.
    std::fflush(stdout);
    const int out = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    for (auto _ : state) {
        state.PauseTiming();
        usb_backend *be = usb_be_alloc_default();
        hi.pdev = usb_be_device_foreach(be, nullptr);
        usb_dev_open(hi.pdev, INPUT_TRANSFER_BANK * INPUT_TRANSFERS);
        ep.queue.clear();
        ep.left = REPORTS;
        ep.gone = false;
        state.ResumeTiming();
        start_hid_interface(&hi);
        state.PauseTiming();
        usb_be_free(be);
        state.ResumeTiming();
    }
    std::fflush(stdout);
    dup2(out, 1);
    close(out);
    close(null);
    state.counters["per_report"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * REPORTS,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    usb_set_backend_ops(nullptr);
    hid_parser_free(hp);
}

BENCHMARK_CAPTURE(BM_InputHandoff, boot-keyboard, bench::boot_keyboard,
                  std::vector<bench::bytes>{{0x02, 0, 0x04, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}});
BENCHMARK_CAPTURE(BM_InputHandoff, mouse-rid1, bench::mouse_rid1, bench::mouse_rid1_motion);

}  // namespace
