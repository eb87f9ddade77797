// The real drivers for benchmarks: a parser whose collections the driver
// table (keyboard, mouse, virtual HID, consumer control) attached, against
// platform backends that take every record and do nothing with it, so that
// no I/O is timed. The keyboard engine's repeat task is parked for good: a
// benchmark drives its clock with kbd_tick.
#ifndef KELMO_BENCH_DRIVERS_H
#define KELMO_BENCH_DRIVERS_H

#include <cstdint>

#include "bench_data.h"
#include "hid/hidcore.h"

namespace bench {

// Keyboard records and console mouse requests taken so far.
extern int64_t vkbd_records;
extern int64_t mouse_requests;

// Never freed: the drivers' threads keep pointing at the parser.
hid_parser *attach_real(const bytes &d);

}  // namespace bench

#endif
