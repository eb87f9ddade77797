// What the units of the HID core (hidcore*.cpp) share: the hooks installed
// through hidcore.h, the parser's arena and the bit layout of report
// payloads. Nothing outside the core includes it.
#ifndef KELMO_HIDCORE_INTERNAL_H
#define KELMO_HIDCORE_INTERNAL_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hid/hidcore.h"

namespace hidcore_internal {
struct arena_block {
    arena_block *next;
};
}  // namespace hidcore_internal

// Every record of one parser is carved from zero-filled blocks chained
// here, so that a parser (or one abandoned half-way) is freed in one sweep.
// The first block comes with the parser record and is sized from the
// descriptor, so that most parsers take one allocation in all.
struct hid_arena {
    hidcore_internal::arena_block *blocks;
    unsigned char *next;  // free room of the newest block
    size_t left;          // bytes of it
    size_t grow;          // the size of the next block, doubled at each
};

// The report that a first data byte selects, and its collection: the first
// report in collection and report order whose ID is 0 or that byte. Entry k
// of hp_routes is for byte k below hp_nroutes (one more than the highest
// report ID); entry hp_nroutes is for every other byte and for an empty
// transfer, and holds the first report with ID 0, if any.
struct hid_route {
    hid_appcol *ha;
    hid_report *hr;
};

namespace hidcore_internal {

// Builds the parser's route table once its tree is complete: 0, or -1 when
// memory ran out (errno set).
int build_routes(hid_parser *hp);

// Hooks installed by the daemon (or by tests and fuzzers); hidcore.cpp.
extern hid_diag core_diag;
extern hid_appcol_hook appcol_hook;
extern hid_action_hook action_hook;
extern hid_kernel_driver_hook kernel_driver_hook;
extern hid_calloc_fn core_calloc;

// A warning through the diagnostic hook, formatted into at most 255 bytes.
void diag_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether a replacement allocator is installed (hid_set_calloc). The arena
// then takes a block of its own for every record, so that a test can fail
// each allocation in turn.
extern bool core_calloc_replaced;

// Zero-filled storage for n bytes from the arena, aligned for any record,
// or null when memory ran out (errno set). Released by hid_parser_free.
void *arena_alloc(hid_arena *a, size_t n);
// The same without the zeroing, for storage that is written whole at once.
void *arena_take(hid_arena *a, size_t n);

// The parser record, its arena and the arena's first block of room bytes
// come from one allocation; null when memory ran out (errno set).
struct parser_block {
    hid_parser hp;
    hid_arena arena;
};
parser_block *parser_block_alloc(size_t room);

// Payload bits are numbered from bit 0 of byte 0 up, a slot's least
// significant bit first; bytes at or past plen are never touched.

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// The size bits (0 to 32) at payload bit o; bytes at or past plen read as
// 0, so a report shorter than its layout never reads beyond what was
// received.
inline uint32_t bits_at(const uint8_t *p, uint32_t plen, uint32_t o, uint32_t size)
{
    const uint32_t first = o >> 3;
    const uint32_t shift = o & 7;
    uint64_t acc = 0;
    if (first + 8 <= plen) {
        // One unaligned load covers any slot of up to 32 bits at any shift.
        acc = load_le64(p + first);
    } else if (first >= plen) {
        // Past the data: zero.
    } else if (plen >= 8) {
        // Near the end: the last eight bytes, moved down so that byte
        // first comes first and the bytes past the end read as 0.
        acc = load_le64(p + plen - 8) >> (8 * (first + 8 - plen));
    } else {
        for (uint32_t k = 0; first + k < plen && k < 8; k++)
            acc |= static_cast<uint64_t>(p[first + k]) << (8 * k);
    }
    acc >>= shift;
    acc &= (uint64_t{1} << size) - 1;
    return static_cast<uint32_t>(acc);
}

// Stores the low size bits of value at payload bit o, leaving the other
// bits of the bytes it touches as they were.
inline void put_bits(uint8_t *p, uint32_t plen, uint32_t o, uint32_t size, uint32_t value)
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

}  // namespace hidcore_internal

#endif
