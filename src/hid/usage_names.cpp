// Names of usage pages and usages, for the trace output, HID action matching
// and the consumer key map.  The tables are generated from the usage-name
// list by tools/gen_usage_names.py into usage_names_tables.inc.
#include "hid/usage_names.h"

static const char unknown_usage[] = "Unknown Usage";
static const char unknown_page[] = "Unknown Page";

namespace {

// One known page: its name and a dense table of usage names covering the ids
// first .. first + count - 1; holes in the table point at unknown_usage.
struct usage_page {
    const char *name;
    const char *const *names;
    unsigned first;
    unsigned count;
};

}  // namespace

// The page tables (static) and cc_usage_names with its count.
#include "hid/usage_names_tables.inc"

const char *hid_usage_page_name(unsigned page)
{
    const usage_page *p = find_usage_page(page);
    return p ? p->name : unknown_page;
}

const char *hid_usage_name(unsigned page, unsigned id)
{
    const usage_page *p = find_usage_page(page);
    if (!p)
        return unknown_page;
    // Unsigned wrap-around turns ids below the first one into a miss too;
    // a whole 32-bit usage passed as the id lands far outside every table.
    unsigned idx = id - p->first;
    if (idx >= p->count)
        return unknown_usage;
    return p->names[idx];
}
