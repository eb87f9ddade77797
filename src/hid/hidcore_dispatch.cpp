// HID core: driver dispatch, each collection offered to the driver table
// and given to the highest bidder.
//
// Entry points check their arguments with assert in every build (see
// hidcore.cpp).
#undef NDEBUG
#include <cassert>

#include "hid/hidcore.h"
#include "hid/hidcore_internal.h"

using namespace hidcore_internal;

// The table itself is hid_drivers (hid_drivers.cpp); tests may dispatch
// over one of their own.

// A table of the tests' own, or none for hid_drivers.
static const hid_driver *const *test_table;
static int test_count;

void hid_set_drivers(const hid_driver *const *drivers, int n)
{
    test_table = drivers;
    test_count = drivers && n > 0 ? n : 0;
}

void hid_parser_attach_drivers(hid_parser *hp)
{
    assert(hp != nullptr);
    const hid_driver *const *driver_table = test_table ? test_table : hid_drivers;
    const int driver_count = test_table ? test_count : hid_ndrivers;
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        const hid_driver *best = nullptr;
        int best_prio = 0;
        for (int i = 0; i < driver_count; i++) {
            const hid_driver *d = driver_table[i];
            if (!d || !d->match)
                continue;
            // Only a positive answer is a bid; anything else means no.
            int r = d->match(ha);
            if (r > best_prio) {
                best = d;
                best_prio = r;
            }
        }
        if (!best)
            continue;
        if (kernel_driver_hook && kernel_driver_hook(hp) < 0)
            return;
        // A driver without an attach operation has nothing to set up.
        if (!best->attach || best->attach(ha) == 0) {
            ha->ha_driver = best;
            hp->hp_attached++;
        }
    }
}

void hid_parser_detach_drivers(hid_parser *hp)
{
    assert(hp != nullptr);
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        const hid_driver *d = ha->ha_driver;
        if (!d)
            continue;
        if (d->detach)
            d->detach(ha);
        ha->ha_driver = nullptr;
    }
    hp->hp_attached = 0;
}
