// The real drivers for benchmarks: a parser whose collections the driver
// table (keyboard, mouse, virtual HID, consumer control) attached, against
// platform backends that take every record and do nothing with it, so that
// no I/O is timed. The keyboard engine's repeat task is parked for good: a
// benchmark drives its clock with kbd_tick.
#ifndef KELMO_BENCH_DRIVERS_H
#define KELMO_BENCH_DRIVERS_H

#include <cstdint>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "hid/hidcore.h"

namespace bench {

// Keyboard records and console mouse requests taken so far.
extern int64_t vkbd_records;
extern int64_t mouse_requests;

// Never freed: the drivers' threads keep pointing at the parser.
hid_parser *attach_real(const bytes &d);

// Alternates reports a and b through the parser for the benchmark's
// iterations and counts what the backend took per report (the counter
// named name, from taken).
void report_pair(benchmark::State &state, hid_parser *hp, const int64_t &taken, const char *name, const bytes &a,
                 const bytes &b);

}  // namespace bench

#endif
