#include "bench_drivers.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "drivers/cc.h"
#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/kbd.h"
#include "platform/cons_mouse_backend.h"
#include "platform/vkbd_backend.h"

namespace bench {

int64_t vkbd_records;
int64_t mouse_requests;

namespace {

int null_open()
{
    return 3;
}
int null_kbd_open(const vkbd_collection *, const input_identity *)
{
    return null_open();
}
ssize_t null_write(int, const int32_t *, int n)
{
    vkbd_records++;
    // Claims a complete write in bytes, four per int32_t: n = 2 returns 8.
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
// Takes set-1 records, as the node does: the engine's events go through
// the translation to codes that the node and the simulated keyboards use.
const vkbd_ops null_vkbd = {"null", null_kbd_open, null_write, null_read, null_name, null_close, nullptr};

// A console that makes every report's record, as the node does, and drops it.
extern const cons_mouse_ops null_mouse;
// base must stay the first member, because submit and close cast the cons_mouse pointer back to
// null_pointer.
struct null_pointer {
    cons_mouse base;
    cons_mouse_console console;
};
cons_mouse *null_mouse_open(const cons_mouse_desc *desc)
{
    null_pointer *p = new null_pointer{{&null_mouse, null_open()}, {}};
    cons_mouse_console_init(&p->console, desc);
    return &p->base;
}
int null_mouse_submit(cons_mouse *m, const cons_mouse_event *ev, int count)
{
    cons_mouse_record r;
    cons_mouse_console_record(&reinterpret_cast<null_pointer *>(m)->console, ev, count, &r);
    // Keeps the compiler from discarding the record, whose construction is part of the measured
    // cost.
    benchmark::DoNotOptimize(r);
    mouse_requests++;
    return 0;
}
int null_mouse_close(cons_mouse *m)
{
    delete reinterpret_cast<null_pointer *>(m);
    return 0;
}
const cons_mouse_ops null_mouse = {"null", null_mouse_open, null_mouse_submit, null_mouse_close};

void park(kbd_dev *)
{
    // The mutex and condition variable are leaked on purpose: destroying them at exit while a
    // thread still waits would be undefined behaviour.
    static std::mutex &m = *new std::mutex;
    static std::condition_variable &cv = *new std::condition_variable;
    std::unique_lock<std::mutex> lk(m);
    for (;;)
        cv.wait(lk);
}

}  // namespace

hid_parser *attach_real(const bytes &d)
{
    // Static because parsers outlive this call and keep the pointer; all of them share this one
    // interface.
    static hid_interface hi = [] {
        hid_interface h = {};
        h.name = "ugen0.2";
        h.vendor = 0x1209;
        h.product = 0x0001;
        return h;
    }();
    vkbd_set_backend(&null_vkbd);
    cons_mouse_set_backend(&null_mouse);
    kbd_set_tick_sleep(park);
    option_config.kbd_attach = 1;
    option_config.mouse_attach = 1;
    option_config.cc_attach = 1;
    // A configured key map: learning would write the key map file.
    default_config.cc_keymap_set = 1;
    // Values cycle through 0x54 to 0x73: id 1 gives 0x55, id 31 gives 0x73, id 32 wraps to 0x54.
    for (int id = 1; id < CC_KEYMAP_SIZE; id++)
        default_config.cc_keymap[id] = static_cast<uint8_t>(0x54 + id % 32);
    hid_parser *hp = parse_quiet(d, &hi);
    hid_parser_attach_drivers(hp);
    return hp;
}

void report_pair(benchmark::State &state, hid_parser *hp, const int64_t &taken, const char *name, const bytes &a,
                 const bytes &b)
{
    // taken refers to the live counter, so this copy fixes the starting point.
    const int64_t before = taken;
    bool odd = false;
    for (auto _ : state) {
        const bytes &r = odd ? b : a;
        hid_parser_recv_data(hp, r.data(), static_cast<int>(r.size()));
        odd = !odd;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters[name] = static_cast<double>(taken - before) / static_cast<double>(state.iterations());
}

}  // namespace bench
