// HID core: the input path, routing a received report to its collection and
// decoding its fields into their slot arrays. Runs per report on the input
// thread, so it allocates nothing.
//
// Entry points check their arguments with assert in every build (see
// hidcore.cpp).
#undef NDEBUG
#include <cassert>
#include <cstdint>
#include <cstdio>

#include "hid/hidcore.h"
#include "hid/hidcore_internal.h"
#include "hid/trace.h"

using namespace hidcore_internal;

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
    // The bindings may be replaced by another thread (configuration reload).
    if (__atomic_load_n(&ha->ha_actions, __ATOMIC_ACQUIRE) && action_hook)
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
