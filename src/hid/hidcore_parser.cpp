// HID core: the report descriptor parser (the item loop, reports and
// fields, the Push/Pop state stack, the summary print at verbose >= 2).
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hid/hidcore.h"
#include "hid/hidcore_internal.h"
#include "hid/trace.h"
#include "hid/usage_names.h"

using namespace hidcore_internal;

namespace {

// Where a usage of the item state (usage, usage_min, usage_max) was
// declared: at the list index that its item reached (the list's count then,
// also for a range that added nothing or a usage the full list dropped), in
// the list's epoch, which every main item that empties the list ends. at is
// -1 for a usage written in four bytes, which keeps its own page, and for
// a cleared one.
struct usage_mark {
    uint32_t epoch = 0;
    int at = -1;
};

// Global and local item state; Push and Pop keep a stack of these.
struct hid_state {
    uint32_t usage_page;  // page << 16
    int32_t logical_min;
    int32_t logical_max;
    int32_t logical_min_size;
    int32_t physical_min;
    int32_t physical_max;
    int32_t unit_exponent;
    int32_t unit;
    int32_t report_size;
    int32_t report_count;
    uint32_t usage;
    uint32_t usage_min;
    uint32_t usage_max;
    int32_t designator_index;
    int32_t designator_min;
    int32_t designator_max;
    int32_t string_index;
    int32_t string_min;
    int32_t string_max;
    int32_t delimiter;
    usage_mark usage_at;
    usage_mark usage_min_at;
    usage_mark usage_max_at;
    hid_state *prev;
};

// Lives on the stack of hid_parser_init; the usage list is not cleared,
// only its first nusages entries are ever read.
//
// The last Usage Minimum .. Maximum range of the list is kept as its first
// usage and count (the range's entries pend_at .. nusages - 1, not yet
// written) until another usage follows it or a field takes the list, so
// that a range, often hundreds of usages, is written once, into its field.
// It is pending only while pend_at + pend_n == nusages: emptying the list
// (nusages = 0) drops it.
//
// usage_short[i] tells whether list entry i came from a 1- or 2-byte item
// (a range's from its Usage Minimum); pend_short is that of the pending
// range, whose entries get theirs when it is written.
struct parse_ctx {
    hid_parser *hp = nullptr;
    hid_appcol *ha = nullptr;  // current collection, kept after it closed
    bool ha_open = false;      // ha opened and not closed yet
    hid_report *hr = nullptr;  // current report, kept across collections
    // The last Report ID item read while no collection was open, and the
    // report it made in the last collection (null when it found one or had
    // no collection): an application collection nested in a collection of
    // another kind takes them over (open_appcol).
    bool id_outside_set = false;
    int32_t id_outside = 0;
    hid_report *hr_outside = nullptr;
    int depth = 0;
    int ha_start = 0;
    int nusages = 0;
    int pend_at = 0;
    int pend_n = 0;
    uint32_t pend_first = 0;
    bool pend_short = false;
    uint32_t epoch = 0;        // raised each time a main item empties the list
    bool named = false;        // a usage item seen in this epoch
    bool page_moved = false;   // and the Usage Page changed after it
    bool range = false;        // Usage Minimum seen, Usage Maximum not yet
    bool failed = false;       // a fatal hook returned: unwind
    hid_state st0 = {};        // the bottom of the state stack
    hid_state *st = &st0;
    uint32_t usages[HID_USAGES_MAX];
    bool usage_short[HID_USAGES_MAX];
};

// Reports longer than this many payload bits are refused at parse time.
// Input and output reports travel in 4096-byte buffers (the receive buffer
// of the input thread and the composition buffer), ID byte included; a
// feature report is bounded by the longest control transfer.
int report_bits_max(int kind, int id)
{
    if (kind == HID_FEATURE)
        return 8 * 65535;
    return 8 * (HID_XFER_MAX - (id != 0 ? 1 : 0));
}

const char *const kind_item_name[3] = {"Input", "Output", "Feature"};

}  // namespace

// Writes the count usages first, first + 1, ... to out.
static void put_range(uint32_t *out, uint32_t first, uint32_t count)
{
    uint32_t i = 0;
    // Sixteen at a time in four vector stores of four.
    typedef uint32_t four_usages __attribute__((vector_size(16)));
    four_usages v0 = {first, first + 1, first + 2, first + 3};
    four_usages v1 = v0 + 4, v2 = v0 + 8, v3 = v0 + 12;
    for (; i + 16 <= count; i += 16) {
        memcpy(out + i, &v0, sizeof v0);
        memcpy(out + i + 4, &v1, sizeof v1);
        memcpy(out + i + 8, &v2, sizeof v2);
        memcpy(out + i + 12, &v3, sizeof v3);
        v0 += 16;
        v1 += 16;
        v2 += 16;
        v3 += 16;
    }
    for (; i < count; i++)
        out[i] = first + i;
}

static bool range_pending(const parse_ctx *pc)
{
    return pc->pend_n > 0 && pc->pend_at + pc->pend_n == pc->nusages;
}

// Writes a pending range into the list, before anything is added after it.
static void write_range(parse_ctx *pc)
{
    put_range(pc->usages + pc->pend_at, pc->pend_first, static_cast<uint32_t>(pc->pend_n));
    memset(pc->usage_short + pc->pend_at, pc->pend_short, static_cast<size_t>(pc->pend_n));
}

static inline void flush_range(parse_ctx *pc)
{
    if (range_pending(pc))
        write_range(pc);
    pc->pend_n = 0;
}

// Main items that empty the usage list end its epoch with it.
static void empty_usages(parse_ctx *pc)
{
    pc->nusages = 0;
    pc->epoch++;
    pc->named = false;
    pc->page_moved = false;
}

// A Usage Page item sets the page (and a Pop may): usages named before it
// in this epoch may now be on another page than the current one.
static void set_page(parse_ctx *pc, uint32_t page)
{
    if (pc->named && page != pc->st->usage_page)
        pc->page_moved = true;
    pc->st->usage_page = page;
}

static uint32_t with_page(uint32_t u, uint32_t page)
{
    return (u & 0xFFFF) | page;
}

// At a main item, usages declared in one or two bytes since the last main
// item take the Usage Page in effect at the main item, not the one in effect
// at their own item, so that a descriptor may name its usages first and
// their page just before the main item. The walk starts at the last usage and
// stops at the first one that already has the current page: the usages
// before it were named for their own page on purpose. Usages of four bytes
// carry their own page and are passed over.
static void take_current_page(parse_ctx *pc)
{
    if (!pc->page_moved)
        return;  // every usage of this epoch was named on the current page
    hid_state *st = pc->st;
    const uint32_t page = st->usage_page;
    int i = pc->nusages - 1;
    int stop = -1;  // the list entry the walk stopped at
    if (range_pending(pc)) {
        const uint32_t first = pc->pend_first;
        const uint32_t last = first + static_cast<uint32_t>(pc->pend_n) - 1;
        if (!pc->pend_short) {
            i = pc->pend_at - 1;
        } else if ((first >> 16) != (last >> 16)) {
            flush_range(pc);  // a range across pages: entry by entry below
        } else if ((first & 0xFFFF0000u) == page) {
            stop = i;
            i = -1;
        } else {
            pc->pend_first = with_page(first, page);
            i = pc->pend_at - 1;
        }
    }
    for (; i >= 0; i--) {
        if (!pc->usage_short[i])
            continue;
        if ((pc->usages[i] & 0xFFFF0000u) == page) {
            stop = i;
            break;
        }
        pc->usages[i] = with_page(pc->usages[i], page);
    }
    // The state's own usages follow the list: those declared after the
    // entry the walk stopped at.
    auto follow = [pc, page, stop](uint32_t &u, const usage_mark &m) {
        if (m.at > stop && m.epoch == pc->epoch)
            u = with_page(u, page);
    };
    follow(st->usage, st->usage_at);
    follow(st->usage_min, st->usage_min_at);
    follow(st->usage_max, st->usage_max_at);
}

static void parse_fatal(parse_ctx *pc, int errnum, const char *msg)
{
    core_diag.fatal(core_diag.ctx, errnum, msg);
    pc->failed = true;  // only reached when the hook returned
}

static void clear_local(hid_state *st)
{
    st->usage = 0;
    st->usage_min = 0;
    st->usage_max = 0;
    st->designator_index = 0;
    st->designator_min = 0;
    st->designator_max = 0;
    st->string_index = 0;
    st->string_min = 0;
    st->string_max = 0;
    st->delimiter = 0;
    st->usage_at.at = -1;
    st->usage_min_at.at = -1;
    st->usage_max_at.at = -1;
}

static hid_report *hid_add_report(hid_parser *hp, hid_appcol *ha, int id)
{
    hid_report *hr = static_cast<hid_report *>(arena_alloc(hp->hp_arena, sizeof *hr));
    if (!hr)
        return nullptr;
    hr->hr_id = id;
    for (int k = 0; k < 3; k++)
        hr->hr_fields_tail[k] = &hr->hr_fields[k];
    *ha->ha_reports_tail = hr;
    ha->ha_reports_tail = &hr->hr_next;
    return hr;
}

static void hid_add_field(parse_ctx *pc, int kind, uint32_t flags)
{
    hid_state *st = pc->st;
    hid_report *hr = pc->hr;

    // A minimum at or above the maximum can only mean a negative number
    // written in fewer than four bytes; the maximum has no such tell and is
    // taken as read.
    if (st->logical_min >= st->logical_max) {
        if (st->logical_min_size == 1)
            st->logical_min = static_cast<int8_t>(st->logical_min);
        else if (st->logical_min_size == 2)
            st->logical_min = static_cast<int16_t>(st->logical_min);
    }

    // Count and size are taken as unsigned: a negative one is as absurd as
    // a huge one. A size-0 field still gets a slot per count, so it is
    // charged one bit per slot here to bound the slot arrays.
    uint64_t count = static_cast<uint32_t>(st->report_count);
    uint64_t size = static_cast<uint32_t>(st->report_size);
    uint64_t room = static_cast<uint64_t>(report_bits_max(kind, hr->hr_id) - hr->hr_pos[kind]);
    if (count * (size ? size : 1) > room) {
        diag_warn("hid_parser: %s item of %llu x %llu bits does not fit report %d, ignored",
                  kind_item_name[kind], static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(size), hr->hr_id);
        return;
    }

    size_t nu = static_cast<size_t>(pc->nusages);
    size_t bytes = sizeof(hid_field) + count * sizeof(uint32_t) + count * sizeof(int32_t) +
                   nu * sizeof(uint32_t);
    // The usage list at the end is copied in whole; the rest starts zeroed.
    unsigned char *mem = static_cast<unsigned char *>(arena_take(pc->hp->hp_arena, bytes));
    if (!mem) {
        parse_fatal(pc, errno, "hid_parser: calloc");
        return;
    }
    memset(mem, 0, bytes - nu * sizeof(uint32_t));
    hid_field *hf = reinterpret_cast<hid_field *>(mem);
    hf->hf_slot_usage = reinterpret_cast<uint32_t *>(mem + sizeof(hid_field));
    hf->hf_slot_value = reinterpret_cast<int32_t *>(hf->hf_slot_usage + count);
    hf->hf_usages = reinterpret_cast<uint32_t *>(hf->hf_slot_value + count);

    hf->hf_flags = flags;
    hf->hf_pos = hr->hr_pos[kind];
    hf->hf_count = static_cast<int32_t>(count);
    hf->hf_size = static_cast<int32_t>(size);
    hf->hf_logical_min = st->logical_min;
    hf->hf_logical_max = st->logical_max;
    hf->hf_usage_page = st->usage_page;
    hf->hf_nusages = pc->nusages;
    if (range_pending(pc)) {
        const size_t at = static_cast<size_t>(pc->pend_at);
        memcpy(hf->hf_usages, pc->usages, at * sizeof(uint32_t));
        put_range(hf->hf_usages + at, pc->pend_first, static_cast<uint32_t>(pc->pend_n));
    } else if (nu) {
        memcpy(hf->hf_usages, pc->usages, nu * sizeof(uint32_t));
    }
    // A Variable field's slots take its usages in order, and the slots past
    // the end of the list its last usage (a button bitmap of 5 bits over
    // Buttons 1 to 3 reports Button 3 in the last three), as the HID
    // standard assigns them; without usages they have none.
    if ((flags & HID_FLAG_VARIABLE) && nu > 0) {
        size_t n = nu < count ? nu : count;
        memcpy(hf->hf_slot_usage, hf->hf_usages, n * sizeof(uint32_t));
        for (size_t i = n; i < count; i++)
            hf->hf_slot_usage[i] = hf->hf_usages[nu - 1];
    }
    hf->hf_usage_min = st->usage_min;
    hf->hf_usage_max = st->usage_max;

    *hr->hr_fields_tail[kind] = hf;
    hr->hr_fields_tail[kind] = &hf->hf_next;
    hr->hr_pos[kind] += static_cast<int32_t>(count * size);
}

static void hid_end_appcol(parse_ctx *pc, int ha_end)
{
    hid_appcol *ha = pc->ha;
    int len = ha_end - pc->ha_start;

    if (len > 0) {
        // The parser's copy of the descriptor never changes, so the span
        // is a part of it rather than a copy of its own.
        ha->ha_rdesc = pc->hp->hp_rdesc + pc->ha_start;
        ha->ha_rsz = len;
    }
    pc->ha_open = false;
    pc->id_outside_set = false;
    pc->hr_outside = nullptr;
    if (appcol_hook)
        appcol_hook(ha);
    empty_usages(pc);
    pc->ha_start = ha_end;
    pc->depth = 0;
}

// Unlinks hr from the reports of ha.
static void unlink_report(hid_appcol *ha, hid_report *hr)
{
    hid_report **pp = &ha->ha_reports;
    while (*pp && *pp != hr)
        pp = &(*pp)->hr_next;
    if (!*pp)
        return;
    *pp = hr->hr_next;
    if (ha->ha_reports_tail == &hr->hr_next)
        ha->ha_reports_tail = pp;
}

static bool open_appcol(parse_ctx *pc)
{
    hid_parser *hp = pc->hp;
    hid_appcol *prev = pc->ha;
    hid_appcol *ha = static_cast<hid_appcol *>(arena_alloc(hp->hp_arena, sizeof *ha));
    if (!ha) {
        parse_fatal(pc, errno, "hid_parser: calloc");
        return false;
    }
    ha->ha_usage = pc->st->usage;
    ha->ha_hp = hp;
    ha->ha_reports_tail = &ha->ha_reports;
    ha->ha_actions_tail = &ha->ha_actions;
    *hp->hp_appcols_tail = ha;
    hp->hp_appcols_tail = &ha->ha_next;
    pc->ha = ha;
    pc->ha_open = true;
    // Nested in another collection, the collection's reports may be named
    // by a Report ID item of that collection, read before it: the report
    // is this collection's, not the last one's, where that item put it;
    // the report it made there goes while still empty. One that already
    // holds fields stays current, and the fields here go on after them.
    if (pc->depth > 0 && pc->id_outside_set) {
        hid_report *made = pc->hr_outside;
        const bool empty = made && pc->hr == made && !made->hr_fields[HID_INPUT] &&
                           !made->hr_fields[HID_OUTPUT] && !made->hr_fields[HID_FEATURE];
        if (empty)
            unlink_report(prev, made);
        if (empty || !prev) {
            pc->hr = hid_add_report(hp, ha, pc->id_outside);
            if (!pc->hr) {
                parse_fatal(pc, 0, "hid_parser: hid_add_report failed");
                return false;
            }
        }
    }
    pc->id_outside_set = false;
    pc->hr_outside = nullptr;
    return true;
}

static void parse_main(parse_ctx *pc, unsigned tag, uint32_t data, int next)
{
    hid_parser *hp = pc->hp;
    hid_state *st = pc->st;

    switch (tag) {
    case 8:   // Input
    case 9:   // Output
    case 11:  // Feature
    {
        int kind = tag == 8 ? HID_INPUT : tag == 9 ? HID_OUTPUT : HID_FEATURE;
        take_current_page(pc);
        // A main item before the first application collection has nowhere
        // to go; it is dropped like the rest of such a prelude.
        if (pc->ha) {
            if (!pc->hr) {
                pc->hr = hid_add_report(hp, pc->ha, 0);
                if (!pc->hr) {
                    parse_fatal(pc, 0, "hid_add_report failed");
                    return;
                }
            }
            hid_add_field(pc, kind, data);
            if (pc->failed)
                return;
        }
        clear_local(st);
        empty_usages(pc);
        break;
    }
    case 10:  // Collection
        take_current_page(pc);
        // An Application collection opens one when none is open, at depth
        // 0 or nested in collections of other kinds; it closes at the End
        // Collection that brings the depth back to 0, so that its span,
        // which starts at depth 0, holds those collections whole.
        if (data == 1 && !pc->ha_open && pc->depth >= 0) {
            if (!open_appcol(pc))
                return;
        }
        pc->depth++;
        clear_local(st);
        empty_usages(pc);
        break;
    case 12:  // End Collection
        if (pc->depth == 1 && pc->ha_open) {
            hid_end_appcol(pc, next < hp->hp_rsz ? next : hp->hp_rsz);
        } else {
            empty_usages(pc);
            pc->depth--;
        }
        break;
    default:
        diag_warn("hid_parser: unknown Main item(%u)", tag);
        break;
    }
}

static void parse_global(parse_ctx *pc, unsigned tag, uint32_t data, int size)
{
    hid_state *st = pc->st;
    int32_t v = static_cast<int32_t>(data);

    switch (tag) {
    case 0: set_page(pc, data << 16); break;
    case 1:
        st->logical_min = v;
        st->logical_min_size = size;
        break;
    case 2: st->logical_max = v; break;
    case 3: st->physical_min = v; break;
    case 4: st->physical_max = v; break;
    case 5: st->unit_exponent = v; break;
    case 6: st->unit = v; break;
    case 7: st->report_size = v; break;
    case 9: st->report_count = v; break;
    case 8: {  // Report ID
        if (!pc->ha_open) {
            pc->id_outside_set = true;
            pc->id_outside = v;
            pc->hr_outside = nullptr;
        }
        if (!pc->ha)
            break;  // before any application collection: dropped
        hid_report *hr = pc->ha->ha_reports;
        while (hr && hr->hr_id != v)
            hr = hr->hr_next;
        if (!hr) {
            hr = hid_add_report(pc->hp, pc->ha, v);
            if (!hr) {
                parse_fatal(pc, 0, "hid_parser: hid_add_report failed");
                return;
            }
            if (!pc->ha_open)
                pc->hr_outside = hr;
        }
        pc->hr = hr;
        break;
    }
    case 10: {  // Push
        errno = 0;
        hid_state *ns = static_cast<hid_state *>(core_calloc(1, sizeof *ns));
        if (!ns) {
            parse_fatal(pc, 0, "hid_parser: hid_push_state failed");
            return;
        }
        *ns = *st;
        ns->prev = st;
        pc->st = ns;
        break;
    }
    case 11:  // Pop
        if (!st->prev) {
            parse_fatal(pc, 0, "hid_parser: hid_pop state failed");
            return;
        }
        if (pc->named && st->prev->usage_page != st->usage_page)
            pc->page_moved = true;  // as for a Usage Page item
        pc->st = st->prev;
        std::free(st);
        break;
    default:
        diag_warn("hid_parser: unknown Global item(%u)", tag);
        break;
    }
}

static void add_usage(parse_ctx *pc, uint32_t u, bool short_item)
{
    flush_range(pc);
    if (pc->nusages < HID_USAGES_MAX) {
        pc->usage_short[pc->nusages] = short_item;
        pc->usages[pc->nusages++] = u;
    }
}

static void parse_local(parse_ctx *pc, unsigned tag, uint32_t data, int size)
{
    hid_state *st = pc->st;
    int32_t v = static_cast<int32_t>(data);
    // Here, at the list's count, is where a usage of this item goes.
    auto here = [pc, size]() {
        pc->named = true;
        return usage_mark{pc->epoch, size <= 2 ? pc->nusages : -1};
    };

    switch (tag) {
    case 0:  // Usage; a 4-byte usage carrying its own page still gets the current one ORed in
        st->usage = data | st->usage_page;
        st->usage_at = here();
        add_usage(pc, st->usage, size <= 2);
        break;
    case 1:
        st->usage_min = data | st->usage_page;
        st->usage_min_at = here();
        pc->range = true;
        break;
    case 2:
        st->usage_max = data | st->usage_page;
        st->usage_max_at = here();
        if (pc->range && static_cast<int32_t>(st->usage_min) <= static_cast<int32_t>(st->usage_max)) {
            // In 64 bits: a range ending at 0x7FFFFFFF must not wrap.
            int64_t n = static_cast<int64_t>(static_cast<int32_t>(st->usage_max)) -
                        static_cast<int32_t>(st->usage_min) + 1;
            if (n > HID_USAGES_MAX - pc->nusages)
                n = HID_USAGES_MAX - pc->nusages;
            flush_range(pc);
            pc->pend_at = pc->nusages;
            pc->pend_n = static_cast<int>(n);
            pc->pend_first = st->usage_min;
            // The entries are the minimum's and take its page with it.
            pc->pend_short = st->usage_min_at.at >= 0 && st->usage_min_at.epoch == pc->epoch;
            // A range that runs into another page has entries off the
            // current one without any Usage Page item.
            if (n > 0 && (st->usage_min ^ (st->usage_min + static_cast<uint32_t>(n) - 1)) >> 16)
                pc->page_moved = true;
            pc->nusages += static_cast<int>(n);
        }
        pc->range = false;
        break;
    case 3: st->designator_index = v; break;
    case 4: st->designator_min = v; break;
    case 5: st->designator_max = v; break;
    case 7: st->string_index = v; break;
    case 8: st->string_min = v; break;
    case 9: st->string_max = v; break;
    case 10: st->delimiter = v; break;
    default:
        diag_warn("hid_parser: unknown Local item(%u)", tag);
        break;
    }
}

static void print_summary(const hid_parser *hp)
{
    static const char *const kind_label[3] = {"    INPUT: \n", "    OUTPUT: \n", "    FEATURE: \n"};

    for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        printf("HID APPLICATION COLLECTION (%s) size(%d)\n",
               hid_usage_name(ha->ha_usage >> 16, ha->ha_usage & 0xFFFF), ha->ha_rsz);
        for (const hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            printf("  HID REPORT: ID %d\n", hr->hr_id);
            for (int kind = HID_INPUT; kind <= HID_FEATURE; kind++) {
                if (!hr->hr_fields[kind])
                    continue;
                fputs(kind_label[kind], stdout);
                for (const hid_field *hf = hr->hr_fields[kind]; hf; hf = hf->hf_next) {
                    printf("      POS:%d SIZE:%d COUNT:%d ", hf->hf_pos, hf->hf_size, hf->hf_count);
                    if (hf->hf_flags & HID_FLAG_CONSTANT) {
                        printf("[CONST]\n");
                    } else if (hf->hf_flags & HID_FLAG_VARIABLE) {
                        printf("[VARIABLE]\n");
                        for (int i = 0; i < hf->hf_count; i++) {
                            uint32_t u = i < hf->hf_nusages ? hf->hf_usages[i] : 0;
                            printf("        USAGE %s\n", hid_usage_name(u >> 16, u & 0xFFFF));
                        }
                    } else {
                        printf("[ARRAY]\n");
                        printf("        USAGE [%u -> %u] ", hf->hf_usage_min & 0xFFFF,
                               hf->hf_usage_max & 0xFFFF);
                        printf("(%s)\n", hid_usage_page_name(hf->hf_usage_min >> 16));
                    }
                }
            }
        }
    }
}

// The states pushed and not popped; the bottom one is the context's own.
static void free_states(hid_state *st)
{
    while (st && st->prev) {
        hid_state *prev = st->prev;
        std::free(st);
        st = prev;
    }
}

// The first arena block's room: the descriptor's copy and what the records
// of a descriptor of this length take in most of the reference corpus
// (usage lists make up most of it), so that a parse usually needs one
// allocation. Room no record takes is never touched.
static size_t first_block_room(int len)
{
    return static_cast<size_t>(len) * 64 + 8192;
}

hid_parser *hid_parser_init(const uint8_t *rdesc, int len, void *priv)
{
    if (len < 0)
        len = 0;
    if (len > HID_RDESC_MAX)
        len = HID_RDESC_MAX;
    parser_block *pb = parser_block_alloc(first_block_room(len));
    if (!pb) {
        core_diag.fatal(core_diag.ctx, errno, "calloc");
        return nullptr;
    }
    hid_parser *hp = &pb->hp;
    // Not null even for an empty descriptor.
    hp->hp_rdesc = static_cast<uint8_t *>(arena_take(hp->hp_arena, static_cast<size_t>(len)));
    if (!hp->hp_rdesc) {
        core_diag.fatal(core_diag.ctx, errno, "calloc");
        hid_parser_free(hp);
        return nullptr;
    }
    if (len > 0)
        memcpy(hp->hp_rdesc, rdesc, static_cast<size_t>(len));
    hp->hp_rsz = len;
    hp->hp_private = priv;
    hp->hp_appcols_tail = &hp->hp_appcols;

    parse_ctx ctx;
    parse_ctx *pc = &ctx;
    pc->hp = hp;

    const uint8_t *p = hp->hp_rdesc;
    const int end = hp->hp_rsz;
    // Data bytes that reach past the end of the descriptor read as 0.
    auto byte_at = [p, end](int i) -> uint32_t { return i < end ? p[i] : 0; };

    int pos = 0;
    while (pos < end && !pc->failed) {
        uint32_t b = p[pos];
        if (b == 0xFE) {  // long item: skipped whole
            pos += static_cast<int>(byte_at(pos + 1)) + 3;
            continue;
        }
        static constexpr uint32_t data_mask[4] = {0, 0xFF, 0xFFFF, 0xFFFFFFFF};
        const int size = static_cast<int>(b & 3) + ((b & 3) == 3);  // 3 means 4 bytes
        unsigned type = (b >> 2) & 3;
        unsigned tag = b >> 4;
        uint32_t data = 0;
        if (pos + 5 <= end) {
            // Four bytes are there whatever the size: one load, masked.
            uint32_t w;
            memcpy(&w, p + pos + 1, sizeof w);
            if constexpr (std::endian::native == std::endian::big)
                w = __builtin_bswap32(w);
            data = w & data_mask[b & 3];
        } else {
            for (int k = 0; k < size; k++)
                data |= byte_at(pos + 1 + k) << (8 * k);
        }
        int next = pos + 1 + size;

        switch (type) {
        case 0: parse_main(pc, tag, data, next); break;
        case 1: parse_global(pc, tag, data, size); break;
        case 2: parse_local(pc, tag, data, size); break;
        default: diag_warn("hid_parser: unknown bType(%u)", type); break;
        }
        pos = next;
    }

    free_states(pc->st);
    if (!pc->failed && build_routes(hp) < 0)
        parse_fatal(pc, errno, "hid_parser: calloc");
    bool failed = pc->failed;
    if (failed) {
        hid_parser_free(hp);
        return nullptr;
    }
    if (verbose >= 2)
        print_summary(hp);
    return hp;
}
