// HID core: the input path, routing a received report to its collection and
// decoding its fields into their slot arrays. Runs per report on the input
// thread, so it allocates nothing.
//
// Entry points check their arguments with assert in every build (see
// hidcore.cpp).
#undef NDEBUG
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hid/hidcore.h"
#include "hid/hidcore_internal.h"
#include "hid/trace.h"

using namespace hidcore_internal;

// The n bytes (0 to 7) at p as a little-endian number, none past p + n
// read.
static inline uint64_t load_short_le(const uint8_t *p, uint32_t n)
{
    auto le16 = [](const uint8_t *q) { return static_cast<uint64_t>(q[0] | q[1] << 8); };
    auto le32 = [](const uint8_t *q) {
        uint32_t v;
        memcpy(&v, q, sizeof v);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap32(v);
        return static_cast<uint64_t>(v);
    };
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return le16(p);
    case 3:
        return le16(p) | static_cast<uint64_t>(p[2]) << 16;
    case 4:
        return le32(p);
    case 5:
        return le32(p) | static_cast<uint64_t>(p[4]) << 32;
    case 6:
        return le32(p) | le16(p + 4) << 32;
    case 7:
        return le32(p) | le32(p + 3) << 24;
    default:
        return 0;
    }
}

// Where decoding takes the bits of a slot from: bits(o, n, mask) is the n
// bits (0 to 32) at payload bit o, 0 past the data; mask has the low n
// bits set.
struct payload_bits {  // the received bytes
    const uint8_t *p;
    uint32_t plen;
    uint32_t operator()(uint32_t o, uint32_t n, uint32_t) const { return bits_at(p, plen, o, n); }
};
struct word_bits {  // a payload of less than eight bytes, as one number
    uint64_t w;
    uint32_t operator()(uint32_t o, uint32_t, uint32_t mask) const
    {
        return o < 64 ? static_cast<uint32_t>(w >> o) & mask : 0;
    }
};

// The slot usages of a Variable field are its usage list, or 0 past its
// end, from the parse on (hidcore_parser.cpp); nothing else writes them, so
// decoding stores only the values of such a field.
template <typename Bits>
static void decode_field(hid_field *hf, Bits bits)
{
    // Locals, so that the slot stores need not be assumed to change the
    // field record under the loop.
    const uint32_t size = static_cast<uint32_t>(hf->hf_size);
    // Slots wider than 32 bits yield their low 32 bits; size-0 slots are 0
    // (no bits, an empty mask).
    const uint32_t width = size > 32 ? 32 : size;
    const uint32_t mask = hf->hf_mask;
    auto slot_bits = [bits, width, mask](uint32_t at) { return bits(at, width, mask); };
    const int32_t lmin = hf->hf_logical_min;
    const uint32_t shift = hf->hf_shift;
    const uint32_t count = static_cast<uint32_t>(hf->hf_count);
    const int nusages = hf->hf_nusages;
    const uint32_t *usages = hf->hf_usages;
    uint32_t *slot_usage = hf->hf_slot_usage;
    int32_t *slot_value = hf->hf_slot_value;
    uint32_t o = static_cast<uint32_t>(hf->hf_pos);

    if (hf->hf_flags & HID_FLAG_VARIABLE) {
        if (size == 1 && shift == 0) {
            // Buttons, modifiers, LEDs: one bit each, up to 32 per load.
            for (uint32_t i = 0; i < count; i += 32, o += 32) {
                const uint32_t n = count - i < 32 ? count - i : 32;
                const uint32_t b = bits(o, n, static_cast<uint32_t>((uint64_t{1} << n) - 1));
                for (uint32_t k = 0; k < n; k++)
                    slot_value[i + k] = static_cast<int32_t>((b >> k) & 1);
            }
            return;
        }
        for (uint32_t i = 0; i < count; i++, o += size) {
            slot_value[i] = static_cast<int32_t>(slot_bits(o) << shift) >> shift;
        }
        return;
    }
    const bool none_in = hf->hf_span_none;
    const uint32_t span = hf->hf_span;
    for (uint32_t i = 0; i < count; i++, o += size) {
        const int32_t v = static_cast<int32_t>(slot_bits(o) << shift) >> shift;
        const uint32_t d = static_cast<uint32_t>(v) - static_cast<uint32_t>(lmin);
        if (d > span || none_in) {
            slot_usage[i] = 0;
            slot_value[i] = 0;
            continue;
        }
        if (d > HID_USAGES_MAX - 1)
            continue;  // no usage can be named by it: the slot keeps what it had
        slot_usage[i] = d < static_cast<uint32_t>(nusages) ? usages[d] : 0;
        slot_value[i] = v != 0 ? 1 : 0;
    }
}

[[gnu::cold, gnu::noinline]] static void print_fields(const hid_report *hr)
{
    for (const hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
        if (hf->hf_flags & HID_FLAG_CONSTANT)
            continue;
        printf("extract data: (%s)\n", (hf->hf_flags & HID_FLAG_VARIABLE) ? "variable" : "array");
        for (int i = 0; i < hf->hf_count; i++)
            printf("\tusage=%#x value=%d\n", hf->hf_slot_usage[i], hf->hf_slot_value[i]);
    }
}

[[gnu::cold, gnu::noinline]] static void print_report(const uint8_t *data, int len)
{
    printf("hid_appcol_recv_data: len(%d)", len);
    for (int i = 0; i < len; i++)
        printf(" 0x%02x", data[i]);
    printf("\n");
}

template <typename Bits>
static inline void decode_fields(hid_report *hr, Bits bits)
{
    for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next)
        decode_field(hf, bits);
}

// Reports of eight bytes or more, out of line: their slots outweigh a call,
// and the short reports' path keeps its registers.
[[gnu::noinline]] static void decode_long(hid_report *hr, const uint8_t *payload, uint32_t plen)
{
    decode_fields(hr, payload_bits{payload, plen});
}

// Both entry points: the routing one calls this inline, with len >= 0.
static inline void recv_report(hid_appcol *ha, hid_report *hr, const uint8_t *data, int len)
{
    const hid_driver *drv = ha->ha_driver;
    if (!drv)
        return;
    assert(hr->hr_id == 0 || (len > 0 && hr->hr_id == data[0]));

    const int v = verbose;
    if (v >= 3) [[unlikely]]
        print_report(data, len);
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
    // A payload of less than eight bytes is read once, as one number.
    if (plen < 8)
        decode_fields(hr, word_bits{load_short_le(payload, plen)});
    else
        decode_long(hr, payload, plen);
    if (v >= 4) [[unlikely]]
        print_fields(hr);
    // The bindings may be replaced by another thread (configuration reload).
    if (__atomic_load_n(&ha->ha_actions, __ATOMIC_ACQUIRE) && action_hook)
        action_hook(ha, hr);
    drv->recv(ha, hr);
}

void hid_appcol_recv_data(hid_appcol *ha, hid_report *hr, const uint8_t *data, int len)
{
    assert(ha != nullptr && hr != nullptr);
    recv_report(ha, hr, data, len < 0 ? 0 : len);
}

int hidcore_internal::build_routes(hid_parser *hp)
{
    // Report IDs above 255 can never match a byte.
    int max_id = 0;
    for (const hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
        for (const hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next)
            if (hr->hr_id > max_id && hr->hr_id <= 255)
                max_id = hr->hr_id;
    const int n = max_id + 1;
    hid_route *routes = static_cast<hid_route *>(arena_alloc(hp->hp_arena, (n + 1) * sizeof(hid_route)));
    if (!routes)
        return -1;
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            if (hr->hr_id == 0) {
                // Catches every byte not taken yet; no later report is reached.
                for (int k = 0; k <= n; k++)
                    if (!routes[k].hr)
                        routes[k] = {ha, hr};
                goto done;
            }
            if (hr->hr_id > 0 && hr->hr_id < n && !routes[hr->hr_id].hr)
                routes[hr->hr_id] = {ha, hr};
        }
    }
done:
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
        for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next)
            for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
                const uint32_t size = static_cast<uint32_t>(hf->hf_size);
                const uint32_t width = size > 32 ? 32 : size;
                hf->hf_mask = static_cast<uint32_t>((uint64_t{1} << width) - 1);
                // Moved up to bit 31 and back with the sign: a signed
                // slot's value; unsigned ones are not moved.
                hf->hf_shift = hf->hf_logical_min < 0 && size >= 1 && size < 32 ? 32 - size : 0;
                // v is in lmin..lmax when v - lmin, taken without sign, is
                // at most the span.
                hf->hf_span = static_cast<uint32_t>(hf->hf_logical_max) - static_cast<uint32_t>(hf->hf_logical_min);
                hf->hf_span_none = hf->hf_logical_max < hf->hf_logical_min;
            }
    hp->hp_routes = routes;
    hp->hp_nroutes = n;
    return 0;
}

void hid_parser_recv_data(hid_parser *hp, const uint8_t *data, int len)
{
    assert(hp != nullptr);
    if (len < 0)
        len = 0;
    // A report without an ID catches everything that reaches it; with no
    // byte received only such a report can take the data. A Report ID item
    // may have stored any 32-bit value, so no value can stand for "none".
    const uint32_t n = static_cast<uint32_t>(hp->hp_nroutes);
    const uint32_t k = len > 0 && data[0] < n ? data[0] : n;
    const hid_route &r = hp->hp_routes[k];
    if (r.hr) {
        recv_report(r.ha, r.hr, data, len);
        return;
    }
    if (verbose >= 1)
        printf("received data which doesn't belong to any appcol\n");
}
