// Mouse driver. Each input report is one submit of the values of the
// usages the driver serves, slot by slot in the report's order, so that a
// release or a stopped pointer reaches the platform as a report of zeros.
// What the values mean to the console or to the system's input layer is
// the console mouse layer's (platform/cons_mouse.h).
#include "drivers/mouse.h"

#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/node_advice.h"
#include "hid/hidcore.h"
#include "hid/trace.h"

namespace {

constexpr uint32_t USAGE_MOUSE = 0x10002;

// A usage the driver passes on: buttons 1 to 30, the axes and wheels, and
// the pen's usages of a pen that reports through a Mouse collection.
bool served(uint32_t usage)
{
    if ((usage >> 16) == CONS_MOUSE_BUTTON_PAGE) {
        const uint32_t id = usage & 0xFFFF;
        return id >= 1 && id <= 30;
    }
    switch (usage) {
    case CONS_MOUSE_X:
    case CONS_MOUSE_Y:
    case CONS_MOUSE_Z:
    case CONS_MOUSE_WHEEL:
    case CONS_MOUSE_WHEEL_ALT:
    case CONS_MOUSE_AC_PAN:
    case CONS_MOUSE_TIP_PRESSURE:
    case CONS_MOUSE_IN_RANGE:
    case CONS_MOUSE_X_TILT:
    case CONS_MOUSE_Y_TILT:
    case CONS_MOUSE_TIP_SWITCH:
    case CONS_MOUSE_BARREL_SWITCH:
    case CONS_MOUSE_ERASER:
        return true;
    default:
        return false;
    }
}

// A variable data input field, the only kind the driver reads.
bool is_data_variable(const hid_field *hf)
{
    const uint32_t flags = hid_field_get_flags(hf);
    return !(flags & HID_FLAG_CONSTANT) && (flags & HID_FLAG_VARIABLE);
}

// Calls fn(hf, slot, usage) for every served slot of the report's
// variable data input fields, in order. A variable field's slots keep
// their usages; only their values change from report to report.
template <typename Fn>
void for_each_slot(const hid_report *hr, Fn fn)
{
    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
        if (!is_data_variable(hf))
            continue;
        const int count = hid_field_get_usage_count(hf);
        for (int i = 0; i < count; i++) {
            uint32_t usage;
            int32_t value;
            hid_field_get_usage_value(hf, i, &usage, &value);
            if (served(usage))
                fn(hf, i, usage);
        }
    }
}

// What a collection is: each served usage once, with the range and kind of
// the first field that holds it (a range given the wrong way round still
// bounds it), and where its served slots are. X and Y are positions when
// every field that holds them is absolute; a collection that mixes both
// kinds is a relative pointer, as every collection was before absolute
// pointers were told apart.
struct collection {
    static constexpr int MAX_USAGES = 64;  // more than the served usages
    cons_mouse_usage usages[MAX_USAGES];
    int count = 0;
    int nreports = 0;
    int nslots = 0;
    bool absolute = false;
};

// Counts the collection's reports and slots and lists its usages; with a
// dev, also fills its plans and events.
void describe(const hid_appcol *ha, collection *c, mouse_dev *dev)
{
    bool relative_xy = false, seen_xy = false;
    c->count = c->nreports = c->nslots = 0;
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr;
         hr = hid_appcol_get_next_report(ha, hr)) {
        const int first = c->nslots;
        for_each_slot(hr, [&](const hid_field *hf, int slot, uint32_t usage) {
            if (dev)
                dev->events[c->nslots] = {usage, hf->hf_slot_value + slot};
            c->nslots++;
            const bool relative = hid_field_get_flags(hf) & HID_FLAG_RELATIVE;
            if (usage == CONS_MOUSE_X || usage == CONS_MOUSE_Y) {
                seen_xy = true;
                relative_xy |= relative;
            }
            for (int i = 0; i < c->count; i++)
                if (c->usages[i].usage == usage)
                    return;
            if (c->count == collection::MAX_USAGES)
                return;
            c->usages[c->count++] = {usage, std::min(hf->hf_logical_min, hf->hf_logical_max),
                                     std::max(hf->hf_logical_min, hf->hf_logical_max),
                                     relative ? uint32_t{CONS_MOUSE_RELATIVE} : 0};
        });
        if (dev)
            dev->plans[c->nreports] = {hr, first, c->nslots - first};
        c->nreports++;
    }
    c->absolute = seen_xy && !relative_xy;
    for (int i = 0; i < c->count; i++) {
        cons_mouse_usage &u = c->usages[i];
        if (u.usage == CONS_MOUSE_X || u.usage == CONS_MOUSE_Y)
            u.flags = c->absolute ? 0 : uint32_t{CONS_MOUSE_RELATIVE};
    }
}

// The record with its plans and events in one block.
mouse_dev *alloc_dev(const collection &c)
{
    const size_t plans = sizeof(mouse_plan) * static_cast<size_t>(c.nreports);
    const size_t events = sizeof(cons_mouse_event) * static_cast<size_t>(c.nslots);
    char *mem = static_cast<char *>(std::calloc(1, sizeof(mouse_dev) + plans + events));
    if (!mem)
        return nullptr;
    mouse_dev *dev = reinterpret_cast<mouse_dev *>(mem);
    dev->plans = reinterpret_cast<mouse_plan *>(mem + sizeof(mouse_dev));
    dev->nplans = c.nreports;
    dev->events = reinterpret_cast<cons_mouse_event *>(mem + sizeof(mouse_dev) + plans);
    return dev;
}

const hid_interface *interface_of(const hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    return hi;
}

}  // namespace

int mouse_match(hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    if (config_mouse_attach(hi) < 1)
        return 0;
    return static_cast<uint32_t>(hid_appcol_get_usage(ha)) == USAGE_MOUSE ? 10 : 0;
}

int mouse_attach(hid_appcol *ha)
{
    const hid_interface *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    collection c;
    describe(ha, &c, nullptr);
    mouse_dev *dev = alloc_dev(c);
    if (!dev) {
        syslog(LOG_ERR, "calloc failed in mouse_attach: %m");
        return -1;
    }
    describe(ha, &c, dev);
    hid_appcol_set_private(ha, dev);
    input_identity id;
    input_identity_for_application(&id, &hi->ident, static_cast<uint32_t>(hid_appcol_get_usage(ha)));
    const cons_mouse_desc desc = {&id, c.usages, c.count};
    cons_mouse_console_init(&dev->trace, &desc);
    dev->cm = cons_mouse_open(&desc);
    if (!dev->cm) {
        driver_log_open_failure(hi, cons_mouse_backend_name(), "/dev/consolectl", nullptr, errno);
        return -1;
    }
    if (verbose >= 1 && c.absolute)
        trace(hi->name, hi->ndx, "mouse absolute pointer: x(%d..%d) y(%d..%d)\n", dev->trace.x_min,
              dev->trace.x_max, dev->trace.y_min, dev->trace.y_max);
    return 0;
}

void mouse_recv(hid_appcol *ha, hid_report *hr)
{
    mouse_dev *dev = static_cast<mouse_dev *>(hid_appcol_get_private(ha));
    assert(dev != nullptr);

    // The report's served slots, as found at attach.
    const mouse_plan *plan = dev->plans;
    const mouse_plan *end = dev->plans + dev->nplans;
    while (plan != end && plan->report != hr)
        plan++;
    const cons_mouse_event *ev = dev->events;
    int n = 0;
    if (plan != end) {
        ev += plan->first_event;
        n = plan->nevents;
    }

    if (verbose >= 2) [[unlikely]] {
        const hid_interface *hi = interface_of(ha);
        // What the console takes of the report; an absolute pointer's
        // motion counts from the position the trace showed last.
        cons_mouse_record r;
        cons_mouse_console_record(&dev->trace, ev, n, &r);
        trace(hi->name, hi->ndx, "mouse received data: dx(%d) dy(%d) dw(%d) dt(%d) btn(%#x)\n", r.mi.u.data.x,
              r.mi.u.data.y, r.wheel, r.tilt, r.buttons);
        if (r.has_x || r.has_y)
            trace(hi->name, hi->ndx, "mouse position: x(%d) y(%d)\n", dev->trace.last_x, dev->trace.last_y);
    }

    if (cons_mouse_submit(dev->cm, ev, n) < 0) [[unlikely]] {
        const hid_interface *hi = interface_of(ha);
        syslog(LOG_ERR, "%s[%d] could not submit mouse data: ioctl failed: %m", hi->name, hi->ndx);
    }
}
