// HID core: the hooks, the parser's arena and the accessors. The parser,
// the input path, the output path and driver dispatch are units of their
// own (hidcore_parser.cpp, hidcore_input.cpp, hidcore_output.cpp,
// hidcore_dispatch.cpp).
//
// The accessors and entry points check their arguments with assert in every
// build: a null record there is a caller's bug, and carrying on would only
// move the crash somewhere harder to read.
#undef NDEBUG
#include "hid/hidcore.h"

#include <err.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hid/hidcore_internal.h"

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

namespace hidcore_internal {

hid_diag core_diag = {default_warn, default_fatal, nullptr};
hid_appcol_hook appcol_hook;
hid_action_hook action_hook;
hid_kernel_driver_hook kernel_driver_hook;
hid_calloc_fn core_calloc = std::calloc;
bool core_calloc_replaced;

void diag_warn(const char *fmt, ...)
{
    char msg[256];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    core_diag.warn(core_diag.ctx, msg);
}

}  // namespace hidcore_internal

using namespace hidcore_internal;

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
    core_calloc_replaced = fn != nullptr;
}

// ---------------------------------------------------------------------------
// Arena

namespace {

// Records are aligned as calloc's own blocks are.
constexpr size_t ARENA_ALIGN = alignof(std::max_align_t);
constexpr size_t align_up(size_t n)
{
    return (n + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
}
constexpr size_t ARENA_HDR = align_up(sizeof(arena_block));
constexpr size_t PARSER_HDR = align_up(sizeof(parser_block));
// The smallest block taken when the first one is full.
constexpr size_t ARENA_GROW_MIN = 4096;

}  // namespace

// Without a replacement allocator blocks come from malloc and each record
// is zeroed as it is handed out, so room that no record takes costs
// neither time nor touched memory.
static void *block_alloc(size_t size)
{
    errno = 0;
    void *mem = core_calloc_replaced ? core_calloc(1, size) : std::malloc(size);
    if (!mem && !errno)
        errno = ENOMEM;
    return mem;
}

parser_block *hidcore_internal::parser_block_alloc(size_t room)
{
    room = core_calloc_replaced ? 0 : align_up(room);
    unsigned char *mem = static_cast<unsigned char *>(block_alloc(PARSER_HDR + room));
    if (!mem)
        return nullptr;
    parser_block *pb = reinterpret_cast<parser_block *>(mem);
    memset(pb, 0, sizeof *pb);
    pb->hp.hp_arena = &pb->arena;
    pb->arena.next = mem + PARSER_HDR;
    pb->arena.left = room;
    pb->arena.grow = room > ARENA_GROW_MIN ? room : ARENA_GROW_MIN;
    return pb;
}

void *hidcore_internal::arena_take(hid_arena *a, size_t n)
{
    n = align_up(n ? n : 1);
    if (n > a->left) {
        // A block of its own for every record under a replacement
        // allocator; else at least twice the last one.
        size_t size = n;
        if (!core_calloc_replaced) {
            if (size < a->grow)
                size = a->grow;
            a->grow = 2 * size;
        }
        arena_block *b = static_cast<arena_block *>(block_alloc(ARENA_HDR + size));
        if (!b)
            return nullptr;
        b->next = a->blocks;
        a->blocks = b;
        a->next = reinterpret_cast<unsigned char *>(b) + ARENA_HDR;
        a->left = size;
    }
    void *p = a->next;
    a->next += n;
    a->left -= n;
    return p;
}

void *hidcore_internal::arena_alloc(hid_arena *a, size_t n)
{
    void *p = arena_take(a, n);
    return p ? memset(p, 0, n) : nullptr;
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

void hid_parser_free(hid_parser *hp)
{
    if (!hp)
        return;
    parser_block *pb = reinterpret_cast<parser_block *>(hp);
    arena_free(&pb->arena);
    std::free(pb);
}

// ---------------------------------------------------------------------------
// Accessors (the per-report ones are inline in hidcore.h)

void hid_assert_record(const void *rec)
{
    assert(rec != nullptr);
    abort();
}

void hid_assert_slot(const hid_field *hf, int i)
{
    assert(hf != nullptr);
    assert(i >= 0 && i < hf->hf_count);
    abort();
}

void hid_assert_kind(int kind)
{
    assert(kind >= HID_INPUT && kind <= HID_FEATURE);
    abort();
}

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

int hid_field_get_usage_page(const hid_field *hf)
{
    assert(hf != nullptr);
    // Drivers compare with small page numbers; vendor pages 0x8000 and up
    // come back negative and so never equal one of them.
    return static_cast<int16_t>(hf->hf_usage_page >> 16);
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

void hid_field_set_value(hid_field *hf, int i, int32_t value)
{
    assert(hf != nullptr);
    assert(i >= 0 && i < hf->hf_count);
    hf->hf_slot_value[i] = value;
}

int hid_count_applications(const uint8_t *rdesc, int len)
{
    int n = 0;
    for (int k = 0; k < len;) {
        const uint8_t prefix = rdesc[k];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (k + 2 >= len)
                break;
            k += 3 + rdesc[k + 1];
            continue;
        }
        const int size = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (k + 1 + size > len)
            break;
        uint32_t data = 0;
        for (int b = 0; b < size; b++)
            data |= static_cast<uint32_t>(rdesc[k + 1 + b]) << (8 * b);
        if ((prefix & 0xFC) == 0xA0 && data == 1)  // Main item Collection, Application
            n++;
        k += 1 + size;
    }
    return n;
}
