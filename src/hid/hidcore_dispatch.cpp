// HID core: driver dispatch, each collection offered to the driver table
// and given to the highest bidder.
//
// Entry points check their arguments with assert in every build (see
// hidcore.cpp).
#undef NDEBUG
#include <cassert>
#include <cstdint>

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

// The driver of the highest bid below limit (equal bids: the earlier in
// the table), or null; its bid in *prio.
static const hid_driver *best_below(const hid_driver *const *table, int count, const int *bids, int limit,
                                    const hid_driver *after, int *prio)
{
    const hid_driver *best = nullptr;
    int best_prio = 0;
    bool past = after == nullptr;
    for (int i = 0; i < count; i++) {
        // A bid equal to limit counts only after the driver that failed.
        const bool eligible = bids[i] < limit || (bids[i] == limit && past);
        if (table[i] == after)
            past = true;
        if (eligible && bids[i] > best_prio) {
            best = table[i];
            best_prio = bids[i];
        }
    }
    *prio = best_prio;
    return best;
}

void hid_parser_attach_drivers(hid_parser *hp)
{
    assert(hp != nullptr);
    const hid_driver *const *driver_table = test_table ? test_table : hid_drivers;
    const int driver_count = test_table ? test_count : hid_ndrivers;
    int bids[16];
    assert(driver_count <= 16);
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        for (int i = 0; i < driver_count; i++) {
            const hid_driver *d = driver_table[i];
            // Only a positive answer is a bid; anything else means no.
            const int r = d && d->match ? d->match(ha) : 0;
            bids[i] = r > 0 ? r : 0;
        }
        int prio;
        const hid_driver *best = best_below(driver_table, driver_count, bids, INT32_MAX, nullptr, &prio);
        if (!best)
            continue;
        if (kernel_driver_hook && kernel_driver_hook(hp) < 0)
            return;
        // A driver without an attach operation has nothing to set up. One
        // whose attach fails leaves the collection to the next bidder (the
        // virtual HID device, when it is on, bids for every collection).
        while (best) {
            if (!best->attach || best->attach(ha) == 0) {
                ha->ha_driver = best;
                hp->hp_attached++;
                break;
            }
            best = best_below(driver_table, driver_count, bids, prio, best, &prio);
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
