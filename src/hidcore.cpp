// HID core: report descriptor parser, input routing and decoding, output
// composition and driver dispatch.
//
// The accessors and entry points check their arguments with assert in every
// build: a null record there is a caller's bug, and carrying on would only
// move the crash somewhere harder to read.
#undef NDEBUG
#include "hidcore.h"

#include <err.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace.h"
#include "usage_names.h"

// ---------------------------------------------------------------------------
// Hooks installed by the daemon (or by tests and fuzzers).

static void default_warn(void *, const char *msg)
{
    warnx("%s", msg);
}

static void default_fatal(void *, int errnum, const char *msg)
{
    if (errnum) {
        errno = errnum;
        err(1, "%s", msg);
    }
    errx(1, "%s", msg);
}

static hid_diag core_diag = {default_warn, default_fatal, nullptr};
static hid_appcol_hook appcol_hook;
static hid_action_hook action_hook;
static hid_kernel_driver_hook kernel_driver_hook;
static hid_calloc_fn core_calloc = std::calloc;

void hid_set_diag(const hid_diag *diag)
{
    core_diag.warn = diag && diag->warn ? diag->warn : default_warn;
    core_diag.fatal = diag && diag->fatal ? diag->fatal : default_fatal;
    core_diag.ctx = diag ? diag->ctx : nullptr;
}

void hid_set_appcol_hook(hid_appcol_hook hook)
{
    appcol_hook = hook;
}

void hid_set_action_hook(hid_action_hook hook)
{
    action_hook = hook;
}

void hid_set_kernel_driver_hook(hid_kernel_driver_hook hook)
{
    kernel_driver_hook = hook;
}

void hid_set_calloc(hid_calloc_fn fn)
{
    core_calloc = fn ? fn : std::calloc;
}

static void diag_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void diag_warn(const char *fmt, ...)
{
    char msg[256];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    core_diag.warn(core_diag.ctx, msg);
}

// ---------------------------------------------------------------------------
// Arena: every record of one parser is a zero-filled block chained to the
// parser, so that a parser (or one abandoned half-way) is freed in one sweep.

namespace {

struct arena_block {
    arena_block *next;
};

// Keeps the records behind the header as aligned as calloc's own blocks.
constexpr size_t ARENA_HDR = alignof(std::max_align_t) > sizeof(arena_block)
                                 ? alignof(std::max_align_t)
                                 : sizeof(arena_block);

}  // namespace

struct hid_arena {
    arena_block *blocks;
};

// Zero-filled storage for n bytes, or null when memory ran out (errno set).
static void *arena_alloc(hid_arena *a, size_t n)
{
    errno = 0;
    arena_block *b = static_cast<arena_block *>(core_calloc(1, ARENA_HDR + n));
    if (!b) {
        if (!errno)
            errno = ENOMEM;
        return nullptr;
    }
    b->next = a->blocks;
    a->blocks = b;
    return reinterpret_cast<unsigned char *>(b) + ARENA_HDR;
}

static void arena_free(hid_arena *a)
{
    arena_block *b = a->blocks;
    while (b) {
        arena_block *next = b->next;
        std::free(b);
        b = next;
    }
    a->blocks = nullptr;
}

// The parser record and its arena come from one allocation.
namespace {
struct parser_block {
    hid_parser hp;
    hid_arena arena;
};
}  // namespace

// ---------------------------------------------------------------------------
// Accessors

void hid_parser_set_private(hid_parser *hp, void *priv)
{
    assert(hp != nullptr);
    hp->hp_private = priv;
}

void *hid_parser_get_private(const hid_parser *hp)
{
    assert(hp != nullptr);
    return hp->hp_private;
}

void hid_parser_set_write_callback(hid_parser *hp, hid_write_callback cb)
{
    assert(hp != nullptr);
    hp->hp_write_cb = cb;
}

int hid_appcol_get_usage(const hid_appcol *ha)
{
    assert(ha != nullptr);
    return static_cast<int>(ha->ha_usage);
}

void hid_appcol_set_private(hid_appcol *ha, void *priv)
{
    assert(ha != nullptr);
    ha->ha_private = priv;
}

void *hid_appcol_get_private(const hid_appcol *ha)
{
    assert(ha != nullptr);
    return ha->ha_private;
}

void *hid_appcol_get_parser_private(const hid_appcol *ha)
{
    assert(ha != nullptr);
    assert(ha->ha_hp != nullptr);
    return ha->ha_hp->hp_private;
}

hid_report *hid_appcol_get_next_report(const hid_appcol *ha, const hid_report *hr)
{
    assert(ha != nullptr);
    return hr ? hr->hr_next : ha->ha_reports;
}

int hid_report_get_id(const hid_report *hr)
{
    assert(hr != nullptr);
    return hr->hr_id;
}

hid_field *hid_report_get_next_field(const hid_report *hr, const hid_field *hf, int kind)
{
    assert(hr != nullptr);
    if (hf)
        return hf->hf_next;
    assert(kind >= HID_INPUT && kind <= HID_FEATURE);
    return hr->hr_fields[kind];
}

uint32_t hid_field_get_flags(const hid_field *hf)
{
    assert(hf != nullptr);
    return hf->hf_flags;
}

int hid_field_get_usage_page(const hid_field *hf)
{
    assert(hf != nullptr);
    // Drivers compare with small page numbers; vendor pages 0x8000 and up
    // come back negative and so never equal one of them.
    return static_cast<int16_t>(hf->hf_usage_page >> 16);
}

int hid_field_get_usage_count(const hid_field *hf)
{
    assert(hf != nullptr);
    return hf->hf_count;
}

uint32_t hid_field_get_usage_min(const hid_field *hf)
{
    assert(hf != nullptr);
    return hf->hf_usage_min;
}

uint32_t hid_field_get_usage_max(const hid_field *hf)
{
    assert(hf != nullptr);
    return hf->hf_usage_max;
}

void hid_field_get_usage_value(const hid_field *hf, int i, uint32_t *usage, int32_t *value)
{
    assert(hf != nullptr);
    assert(i >= 0 && i < hf->hf_count);
    if (usage)
        *usage = hf->hf_slot_usage[i];
    if (value)
        *value = hf->hf_slot_value[i];
}

void hid_field_set_value(hid_field *hf, int i, int32_t value)
{
    assert(hf != nullptr);
    assert(i >= 0 && i < hf->hf_count);
    hf->hf_slot_value[i] = value;
}

// ---------------------------------------------------------------------------
// Report descriptor parser

namespace {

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
    hid_state *prev;
};

struct parse_ctx {
    hid_parser *hp;
    hid_appcol *ha;   // current collection, kept after it closed
    bool ha_open;     // ha opened at depth 0 and not closed yet
    hid_report *hr;   // current report, kept across collections
    int depth;
    int ha_start;
    int nusages;
    bool range;       // Usage Minimum seen, Usage Maximum not yet
    bool failed;      // a fatal hook returned: unwind
    hid_state *st;
    uint32_t usages[HID_USAGES_MAX];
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
    unsigned char *mem = static_cast<unsigned char *>(arena_alloc(pc->hp->hp_arena, bytes));
    if (!mem) {
        parse_fatal(pc, errno, "hid_parser: calloc");
        return;
    }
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
    if (nu)
        memcpy(hf->hf_usages, pc->usages, nu * sizeof(uint32_t));
    if (flags & HID_FLAG_VARIABLE) {
        size_t n = nu < count ? nu : count;
        memcpy(hf->hf_slot_usage, pc->usages, n * sizeof(uint32_t));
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
        ha->ha_rdesc = static_cast<uint8_t *>(arena_alloc(pc->hp->hp_arena, static_cast<size_t>(len)));
        if (!ha->ha_rdesc) {
            parse_fatal(pc, errno, "hid_parser: calloc");
            return;
        }
        memcpy(ha->ha_rdesc, pc->hp->hp_rdesc + pc->ha_start, static_cast<size_t>(len));
        ha->ha_rsz = len;
    }
    pc->ha_open = false;
    if (appcol_hook)
        appcol_hook(ha);
    pc->nusages = 0;
    pc->ha_start = ha_end;
    pc->depth = 0;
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
        pc->nusages = 0;
        break;
    }
    case 10:  // Collection
        if (data == 1 && pc->depth == 0) {
            hid_appcol *ha = static_cast<hid_appcol *>(arena_alloc(hp->hp_arena, sizeof *ha));
            if (!ha) {
                parse_fatal(pc, errno, "hid_parser: calloc");
                return;
            }
            ha->ha_usage = st->usage;
            ha->ha_hp = hp;
            ha->ha_reports_tail = &ha->ha_reports;
            ha->ha_actions_tail = &ha->ha_actions;
            *hp->hp_appcols_tail = ha;
            hp->hp_appcols_tail = &ha->ha_next;
            pc->ha = ha;
            pc->ha_open = true;
        }
        pc->depth++;
        clear_local(st);
        pc->nusages = 0;
        break;
    case 12:  // End Collection
        if (pc->depth == 1 && pc->ha_open) {
            hid_end_appcol(pc, next < hp->hp_rsz ? next : hp->hp_rsz);
        } else {
            pc->nusages = 0;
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
    case 0: st->usage_page = data << 16; break;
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
        pc->st = st->prev;
        std::free(st);
        break;
    default:
        diag_warn("hid_parser: unknown Global item(%u)", tag);
        break;
    }
}

static void add_usage(parse_ctx *pc, uint32_t u)
{
    if (pc->nusages < HID_USAGES_MAX)
        pc->usages[pc->nusages++] = u;
}

static void parse_local(parse_ctx *pc, unsigned tag, uint32_t data)
{
    hid_state *st = pc->st;
    int32_t v = static_cast<int32_t>(data);

    switch (tag) {
    case 0:  // Usage; a 4-byte usage carrying its own page still gets the current one ORed in
        st->usage = data | st->usage_page;
        add_usage(pc, st->usage);
        break;
    case 1:
        st->usage_min = data | st->usage_page;
        pc->range = true;
        break;
    case 2:
        st->usage_max = data | st->usage_page;
        if (pc->range && static_cast<int32_t>(st->usage_min) <= static_cast<int32_t>(st->usage_max)) {
            // 64-bit counter: a range ending at 0x7FFFFFFF must not wrap.
            for (int64_t u = static_cast<int32_t>(st->usage_min);
                 u <= static_cast<int32_t>(st->usage_max) && pc->nusages < HID_USAGES_MAX; u++)
                pc->usages[pc->nusages++] = static_cast<uint32_t>(u);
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

static void free_states(hid_state *st)
{
    while (st) {
        hid_state *prev = st->prev;
        std::free(st);
        st = prev;
    }
}

hid_parser *hid_parser_init(const uint8_t *rdesc, int len, void *priv)
{
    errno = 0;
    parser_block *pb = static_cast<parser_block *>(core_calloc(1, sizeof *pb));
    if (!pb) {
        core_diag.fatal(core_diag.ctx, errno ? errno : ENOMEM, "calloc");
        return nullptr;
    }
    hid_parser *hp = &pb->hp;
    hp->hp_arena = &pb->arena;
    if (len < 0)
        len = 0;
    if (len > HID_RDESC_MAX)
        len = HID_RDESC_MAX;
    if (len > 0)
        memcpy(hp->hp_rdesc, rdesc, static_cast<size_t>(len));
    hp->hp_rsz = len;
    hp->hp_private = priv;
    hp->hp_appcols_tail = &hp->hp_appcols;

    parse_ctx *pc = static_cast<parse_ctx *>(std::calloc(1, sizeof *pc));
    errno = 0;
    hid_state *st0 = pc ? static_cast<hid_state *>(core_calloc(1, sizeof *st0)) : nullptr;
    if (!st0) {
        core_diag.fatal(core_diag.ctx, errno ? errno : ENOMEM, "calloc");
        std::free(pc);
        std::free(pb);
        return nullptr;
    }
    pc->hp = hp;
    pc->st = st0;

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
        int size = static_cast<int>(b & 3);
        if (size == 3)
            size = 4;
        unsigned type = (b >> 2) & 3;
        unsigned tag = b >> 4;
        uint32_t data = 0;
        for (int k = 0; k < size; k++)
            data |= byte_at(pos + 1 + k) << (8 * k);
        int next = pos + 1 + size;

        switch (type) {
        case 0: parse_main(pc, tag, data, next); break;
        case 1: parse_global(pc, tag, data, size); break;
        case 2: parse_local(pc, tag, data); break;
        default: diag_warn("hid_parser: unknown bType(%u)", type); break;
        }
        pos = next;
    }

    bool failed = pc->failed;
    free_states(pc->st);
    std::free(pc);
    if (failed) {
        hid_parser_free(hp);
        return nullptr;
    }
    if (verbose >= 2)
        print_summary(hp);
    return hp;
}

void hid_parser_free(hid_parser *hp)
{
    if (!hp)
        return;
    parser_block *pb = reinterpret_cast<parser_block *>(hp);
    arena_free(&pb->arena);
    std::free(pb);
}

// ---------------------------------------------------------------------------
// Input path

// The size bits at payload bit o, least significant first; bytes at or past
// plen read as 0, so a report shorter than its layout never reads beyond
// what was received. Slots wider than 32 bits yield their low 32 bits.
static inline uint32_t get_bits(const uint8_t *p, uint32_t plen, uint32_t o, uint32_t size)
{
    if (size == 0)
        return 0;
    if (size > 32)
        size = 32;
    const uint32_t first = o >> 3;
    const uint32_t shift = o & 7;
    uint64_t acc = 0;
    if (first + 8 <= plen) {
        // One unaligned load covers any slot of up to 32 bits at any shift.
        memcpy(&acc, p + first, sizeof acc);
        if constexpr (std::endian::native == std::endian::big)
            acc = __builtin_bswap64(acc);
    } else {
        const uint32_t nbytes = (shift + size + 7) >> 3;  // at most 5
        for (uint32_t k = 0; k < nbytes && first + k < plen; k++)
            acc |= static_cast<uint64_t>(p[first + k]) << (8 * k);
    }
    acc >>= shift;
    if (size < 32)
        acc &= (uint64_t{1} << size) - 1;
    return static_cast<uint32_t>(acc);
}

static void decode_field(hid_field *hf, const uint8_t *p, uint32_t plen)
{
    // Locals, so that the slot stores need not be assumed to change the
    // field record under the loop.
    const uint32_t size = static_cast<uint32_t>(hf->hf_size);
    const int32_t lmin = hf->hf_logical_min;
    const int32_t lmax = hf->hf_logical_max;
    const bool sign = lmin < 0 && size >= 1 && size < 32;
    const uint32_t shift = sign ? 32 - size : 0;
    const int count = hf->hf_count;
    const int nusages = hf->hf_nusages;
    const uint32_t *usages = hf->hf_usages;
    uint32_t *slot_usage = hf->hf_slot_usage;
    int32_t *slot_value = hf->hf_slot_value;
    uint32_t o = static_cast<uint32_t>(hf->hf_pos);

    if (hf->hf_flags & HID_FLAG_VARIABLE) {
        if (size == 1 && !sign) {
            // Buttons, modifiers, LEDs: one bit each.
            for (int i = 0; i < count; i++, o++) {
                uint32_t byte = o >> 3;
                slot_usage[i] = i < nusages ? usages[i] : 0;
                slot_value[i] = byte < plen ? (p[byte] >> (o & 7)) & 1 : 0;
            }
            return;
        }
        for (int i = 0; i < count; i++, o += size) {
            uint32_t raw = get_bits(p, plen, o, size);
            int32_t v = sign ? static_cast<int32_t>(raw << shift) >> shift : static_cast<int32_t>(raw);
            slot_usage[i] = i < nusages ? usages[i] : 0;
            slot_value[i] = v;
        }
        return;
    }
    for (int i = 0; i < count; i++, o += size) {
        uint32_t raw = get_bits(p, plen, o, size);
        int32_t v = sign ? static_cast<int32_t>(raw << shift) >> shift : static_cast<int32_t>(raw);
        if (v < lmin || v > lmax) {
            slot_usage[i] = 0;
            slot_value[i] = 0;
            continue;
        }
        int64_t d = static_cast<int64_t>(v) - lmin;
        if (d > HID_USAGES_MAX - 1)
            continue;  // no usage can be named by it: the slot keeps what it had
        slot_usage[i] = d < nusages ? usages[d] : 0;
        slot_value[i] = v != 0 ? 1 : 0;
    }
}

static void print_field(const hid_field *hf)
{
    printf("extract data: (%s)\n", (hf->hf_flags & HID_FLAG_VARIABLE) ? "variable" : "array");
    for (int i = 0; i < hf->hf_count; i++)
        printf("\tusage=%#x value=%d\n", hf->hf_slot_usage[i], hf->hf_slot_value[i]);
}

void hid_appcol_recv_data(hid_appcol *ha, hid_report *hr, const uint8_t *data, int len)
{
    assert(ha != nullptr && hr != nullptr);
    const hid_driver *drv = ha->ha_driver;
    if (!drv)
        return;
    if (len < 0)
        len = 0;
    assert(hr->hr_id == 0 || (len > 0 && hr->hr_id == data[0]));

    if (verbose >= 3) {
        printf("hid_appcol_recv_data: len(%d)", len);
        for (int i = 0; i < len; i++)
            printf(" 0x%02x", data[i]);
        printf("\n");
    }
    if (drv->recv_raw)
        drv->recv_raw(ha, data, len);
    if (!drv->recv)
        return;

    const uint8_t *payload = data;
    uint32_t plen = static_cast<uint32_t>(len);
    if (hr->hr_id != 0) {
        payload++;
        plen--;
    }
    for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
        decode_field(hf, payload, plen);
        if (verbose >= 4 && !(hf->hf_flags & HID_FLAG_CONSTANT))
            print_field(hf);
    }
    if (ha->ha_actions && action_hook)
        action_hook(ha, hr);
    drv->recv(ha, hr);
}

void hid_parser_recv_data(hid_parser *hp, const uint8_t *data, int len)
{
    assert(hp != nullptr);
    if (len < 0)
        len = 0;
    // A report without an ID catches everything that reaches it; with no
    // byte received only such a report can take the data. A Report ID item
    // may have stored any 32-bit value, so no value can stand for "none".
    const bool have_id = len > 0;
    const int id = have_id ? data[0] : 0;
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            if (hr->hr_id == 0 || (have_id && hr->hr_id == id)) {
                hid_appcol_recv_data(ha, hr, data, len);
                return;
            }
        }
    }
    if (verbose >= 1)
        printf("received data which doesn't belong to any appcol\n");
}

// ---------------------------------------------------------------------------
// Output path

static inline void put_bits(uint8_t *p, uint32_t plen, uint32_t o, uint32_t size, uint32_t value)
{
    if (size > 32)
        size = 32;  // the bits above 32 stay zero
    for (uint32_t k = 0; k < size;) {
        uint32_t bit = o + k;
        uint32_t byte = bit >> 3;
        uint32_t shift = bit & 7;
        uint32_t n = 8 - shift;
        if (n > size - k)
            n = size - k;
        if (byte < plen) {
            uint32_t mask = ((1u << n) - 1) << shift;
            p[byte] = static_cast<uint8_t>((p[byte] & ~mask) | (((value >> k) << shift) & mask));
        }
        k += n;
    }
}

void hid_appcol_xfer_data(hid_appcol *ha, hid_report *hr)
{
    assert(ha != nullptr && hr != nullptr);
    assert(ha->ha_hp != nullptr);
    uint8_t buf[HID_XFER_MAX];
    uint8_t *payload = buf;
    int64_t total = 0;

    for (const hid_field *hf = hr->hr_fields[HID_OUTPUT]; hf; hf = hf->hf_next)
        total += static_cast<int64_t>(hf->hf_count) * hf->hf_size;
    if (hr->hr_id != 0)
        total += 8;
    // The parser refuses such layouts; a report that still does not fit the
    // buffer is not sent rather than sent cut short.
    if ((total + 7) / 8 > HID_XFER_MAX)
        return;

    const int len = static_cast<int>((total + 7) / 8);
    memset(buf, 0, static_cast<size_t>(len));  // only the bytes that go out
    if (hr->hr_id != 0) {
        buf[0] = static_cast<uint8_t>(hr->hr_id);
        payload++;
    }
    const uint32_t plen = static_cast<uint32_t>(buf + len - payload);
    for (const hid_field *hf = hr->hr_fields[HID_OUTPUT]; hf; hf = hf->hf_next) {
        const uint32_t size = static_cast<uint32_t>(hf->hf_size);
        uint32_t o = static_cast<uint32_t>(hf->hf_pos);
        if (hf->hf_flags & HID_FLAG_CONSTANT)
            continue;  // constant bits go out as the zeros already there
        for (int i = 0; i < hf->hf_count; i++, o += size)
            put_bits(payload, plen, o, size, static_cast<uint32_t>(hf->hf_slot_value[i]));
    }
    hid_parser *hp = ha->ha_hp;
    if (hp->hp_write_cb)
        hp->hp_write_cb(hp->hp_private, hr->hr_id, buf, len);
}

int hid_appcol_xfer_raw_data(hid_appcol *ha, int id, const uint8_t *data, int len)
{
    assert(ha != nullptr);
    assert(ha->ha_hp != nullptr);
    hid_parser *hp = ha->ha_hp;
    if (!hp->hp_write_cb)
        return 0;
    return hp->hp_write_cb(hp->hp_private, id, data, len);
}

// ---------------------------------------------------------------------------
// Drivers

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
