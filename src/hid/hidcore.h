// HID core: the parsed report descriptor of one interface and everything
// that works on it (parsing, routing and decoding of input reports,
// composition of output reports, driver dispatch).
//
// Pure logic on byte buffers: no I/O of its own, no lock, no logger. The
// parser reports warnings and fatal conditions through hid_diag (below).
#ifndef KELMO_HIDCORE_H
#define KELMO_HIDCORE_H

#include <cstddef>
#include <cstdint>

struct hidaction_match;
struct hid_driver;

enum { HID_INPUT = 0, HID_OUTPUT = 1, HID_FEATURE = 2 };

// Limits of the core.
enum {
    HID_RDESC_MAX = 16384,  // bytes of a report descriptor kept
    HID_USAGES_MAX = 4096,  // usages collected for one main item
    HID_XFER_MAX = 4096,    // bytes of one composed output report
};

// Field flag bits (the main item's data bits).
enum {
    HID_FLAG_CONSTANT = 0x001,
    HID_FLAG_VARIABLE = 0x002,
    HID_FLAG_RELATIVE = 0x004,
};

// How output reports leave the core: (parser private, report id, bytes,
// length) -> 0 on success, -1 on failure. The core ignores the result.
typedef int (*hid_write_callback)(void *priv, int id, const uint8_t *data, int len);

struct hid_field {
    uint32_t hf_flags;
    int32_t hf_pos;
    int32_t hf_count;
    int32_t hf_size;
    uint32_t hf_usage_page;  // page << 16
    uint32_t hf_usage_min;
    uint32_t hf_usage_max;
    int32_t hf_logical_min;
    int32_t hf_logical_max;
    int32_t hf_nusages;     // 0 .. HID_USAGES_MAX
    uint32_t *hf_usages;    // hf_nusages entries, as declared
    uint32_t *hf_slot_usage;  // hf_count entries
    int32_t *hf_slot_value;   // hf_count entries
    hid_field *hf_next;
    // Set with the report routes, for decoding: the mask of a slot's low
    // 32 bits, the shift that extends a signed slot's sign, and the values
    // an array slot names usages with, hf_logical_min + 0 .. hf_span
    // (none when hf_span_none).
    uint32_t hf_mask;
    uint32_t hf_shift;
    uint32_t hf_span;
    bool hf_span_none;
};

struct hid_report {
    int32_t hr_id;
    int32_t hr_pos[3];
    hid_field *hr_fields[3];
    hid_field **hr_fields_tail[3];
    hid_report *hr_next;
};

struct hid_parser;

struct hid_appcol {
    uint32_t ha_usage;
    void *ha_private;
    const hid_driver *ha_driver;
    hid_parser *ha_hp;
    uint8_t *ha_rdesc;  // ha_rsz bytes: the collection's span of the descriptor (in hp_rdesc)
    int32_t ha_rsz;
    hid_report *ha_reports;
    hid_report **ha_reports_tail;
    hidaction_match *ha_actions;
    hidaction_match **ha_actions_tail;
    hid_appcol *ha_next;
};

struct hid_arena;
struct hid_route;

struct hid_parser {
    uint8_t *hp_rdesc;  // hp_rsz bytes (at most HID_RDESC_MAX): the descriptor as given
    int32_t hp_rsz;
    int32_t hp_attached;
    void *hp_private;
    hid_write_callback hp_write_cb;
    hid_appcol *hp_appcols;
    hid_appcol **hp_appcols_tail;
    hid_arena *hp_arena;  // every record of this parser lives here
    hid_route *hp_routes;  // where a report goes by its ID byte (hidcore_input.cpp)
    int32_t hp_nroutes;
};

// Diagnostics of the parser. warn gets the message of a warning ("hid_parser:
// unknown ..."); fatal gets the message of a fatal condition and the errno
// value to append as the system error text (0 for none). The daemon points
// them at warnx and err/errx (exit status 1). A fatal hook that returns
// makes hid_parser_init give up and return null.
struct hid_diag {
    void (*warn)(void *ctx, const char *msg);
    void (*fatal)(void *ctx, int errnum, const char *msg);
    void *ctx;
};
void hid_set_diag(const hid_diag *diag);  // null (or a null member) restores the default (stderr, exit 1)

// Where the parser's memory comes from: calloc unless a test installs its
// own, to make allocations fail. Null restores calloc. Records are released
// with free, so a replacement must hand out memory that free accepts. With
// calloc a parser takes its records from a few large blocks (usually one);
// a replacement is asked once for every record, so each can fail in turn.
typedef void *(*hid_calloc_fn)(size_t n, size_t size);
void hid_set_calloc(hid_calloc_fn fn);

// Called at each top-level End Collection once the collection is complete.
// The daemon binds HID actions here; null means nothing is called.
typedef void (*hid_appcol_hook)(hid_appcol *ha);
void hid_set_appcol_hook(hid_appcol_hook hook);

// Parser (item loop, summary print at verbose >= 2). At most HID_RDESC_MAX
// bytes are read. Main and Report ID items before the first top-level
// application collection belong to nothing and are dropped. A field that
// would take its report past the transfer limit (4096 bytes with the ID
// byte for Input and Output, 65535 for Feature) is refused with a warning
// and takes no room.
hid_parser *hid_parser_init(const uint8_t *rdesc, int len, void *priv);
// The number of Collection (Application) items of a report descriptor, at
// any depth, up to the first item cut short: the count by which the
// kernel's HID layer decides whether an interface's input devices are
// named after their collections.
int hid_count_applications(const uint8_t *rdesc, int len);
// Frees the parser; its drivers must have been detached before
// (hid_parser_detach_drivers), as the driver table a test installed may be
// gone by then. For tests and fuzzers; the daemon never frees.
void hid_parser_free(hid_parser *hp);

// Accessors.
void hid_parser_set_private(hid_parser *hp, void *priv);
void *hid_parser_get_private(const hid_parser *hp);
void hid_parser_set_write_callback(hid_parser *hp, hid_write_callback cb);
int hid_appcol_get_usage(const hid_appcol *ha);
void hid_appcol_set_private(hid_appcol *ha, void *priv);
hid_report *hid_appcol_get_next_report(const hid_appcol *ha, const hid_report *hr);
int hid_report_get_id(const hid_report *hr);
int hid_field_get_usage_page(const hid_field *hf);
uint32_t hid_field_get_usage_min(const hid_field *hf);
uint32_t hid_field_get_usage_max(const hid_field *hf);
void hid_field_set_value(hid_field *hf, int i, int32_t value);

// The collection's span of the descriptor as a descriptor of its own, for
// a system that parses it apart from the rest: the global items in effect
// where the span starts (with the Push stack that holds them, each level's
// items followed by a Push), then the span, then every other application
// collection of the descriptor as an empty one (its usage and nothing in
// it), so that a system that judges a device by the kinds of its
// application collections (Linux's HID input serves a Digitizer's pen only
// on a device that also has, say, a Mouse collection) judges it as it
// judges the whole interface. Written to out: its length, or -1 when it
// takes more than size bytes (nothing is written then).
int hid_appcol_get_own_rdesc(const hid_appcol *ha, uint8_t *out, int size);
// The same for several collections of the parser (members, n of them) in
// one descriptor: each member's span, in the order of the interface's
// descriptor, after the global items that bring the state to the one it
// starts in (Pops first when a Push is left over); the other collections
// follow as empty ones.
int hid_parser_get_rdesc_of(const hid_parser *hp, const hid_appcol *const *members, int n, uint8_t *out, int size);

// The accessors that drivers call per report, field and slot are inline.
// Their checks fail through these, out of line, with the standard
// assertion message in every build; they never return.
[[noreturn]] void hid_assert_record(const void *rec);
[[noreturn]] void hid_assert_slot(const hid_field *hf, int i);
[[noreturn]] void hid_assert_kind(int kind);

inline void *hid_appcol_get_private(const hid_appcol *ha)
{
    if (!ha) [[unlikely]]
        hid_assert_record(ha);
    return ha->ha_private;
}

inline void *hid_appcol_get_parser_private(const hid_appcol *ha)
{
    if (!ha || !ha->ha_hp) [[unlikely]]
        hid_assert_record(ha ? static_cast<const void *>(ha->ha_hp) : nullptr);
    return ha->ha_hp->hp_private;
}

inline hid_field *hid_report_get_next_field(const hid_report *hr, const hid_field *hf, int kind)
{
    if (!hr) [[unlikely]]
        hid_assert_record(hr);
    if (hf)
        return hf->hf_next;
    if (kind < HID_INPUT || kind > HID_FEATURE) [[unlikely]]
        hid_assert_kind(kind);
    return hr->hr_fields[kind];
}

inline uint32_t hid_field_get_flags(const hid_field *hf)
{
    if (!hf) [[unlikely]]
        hid_assert_record(hf);
    return hf->hf_flags;
}

inline int hid_field_get_usage_count(const hid_field *hf)
{
    if (!hf) [[unlikely]]
        hid_assert_record(hf);
    return hf->hf_count;
}

inline void hid_field_get_usage_value(const hid_field *hf, int i, uint32_t *usage, int32_t *value)
{
    if (!hf || i < 0 || i >= hf->hf_count) [[unlikely]]
        hid_assert_slot(hf, i);
    if (usage)
        *usage = hf->hf_slot_usage[i];
    if (value)
        *value = hf->hf_slot_value[i];
}

// Input path. Decoding reads only the len bytes received: the bits of a
// slot past them read as 0.
void hid_parser_recv_data(hid_parser *hp, const uint8_t *data, int len);
void hid_appcol_recv_data(hid_appcol *ha, hid_report *hr, const uint8_t *data, int len);

// Output path. A report whose fields do not fit HID_XFER_MAX bytes is not
// sent (the parser builds none).
void hid_appcol_xfer_data(hid_appcol *ha, hid_report *hr);
int hid_appcol_xfer_raw_data(hid_appcol *ha, int id, const uint8_t *data, int len);

// Drivers.
// Every operation may be absent.
struct hid_driver {
    // Main thread, during dispatch, for every collection: the driver's bid,
    // a positive priority, or 0 (or less) for no.
    int (*match)(hid_appcol *ha);
    // Main thread, for the collection the driver won, after the kernel-driver
    // check: 0 when the driver took it (absent means there is nothing to set
    // up), anything else leaves the collection without a driver.
    int (*attach)(hid_appcol *ha);
    // Input thread, per routed report, after its slots were decoded and the
    // HID actions ran.
    void (*recv)(hid_appcol *ha, hid_report *hr);
    // Input thread, per routed report, before decoding: the bytes as
    // received, report ID included. A driver with recv_raw and no recv
    // gets no decoding and no HID actions.
    void (*recv_raw)(hid_appcol *ha, const uint8_t *data, int len);
    // Main thread, once no input thread delivers to the collection any
    // more: releases what attach made. Every thread the driver started for
    // the collection has ended and been joined when it returns.
    void (*detach)(hid_appcol *ha);
};

// The driver table in its fixed order: keyboard, mouse, virtual HID,
// consumer control (hid_drivers.cpp). Dispatch refers to it, so a program
// that attaches drivers links all four.
extern const hid_driver *const hid_drivers[];
extern const int hid_ndrivers;

// Asked before every attach: 0 to go on, negative to stop attaching the
// parser's collections. The daemon installs hid_handle_kernel_driver; with
// none installed every attach goes ahead. Tests may install a table of
// their own with hid_set_drivers.
typedef int (*hid_kernel_driver_hook)(hid_parser *hp);
void hid_set_kernel_driver_hook(hid_kernel_driver_hook hook);
void hid_set_drivers(const hid_driver *const *drivers, int n);  // null restores hid_drivers
void hid_parser_attach_drivers(hid_parser *hp);
// Runs the detach of every collection's driver and leaves the collections
// without one (hp_attached 0). No input thread may deliver to hp meanwhile.
void hid_parser_detach_drivers(hid_parser *hp);

// HID actions run on decoded reports (installed by the daemon).
typedef void (*hid_action_hook)(hid_appcol *ha, hid_report *hr);
void hid_set_action_hook(hid_action_hook hook);

#endif
