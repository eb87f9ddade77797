// HID core: the output path, composing an output report from its fields'
// slot values, and raw transfers, both handed to the parser's write
// callback. Composition uses a buffer on the stack and allocates nothing.
//
// Entry points check their arguments with assert in every build (see
// hidcore.cpp).
#undef NDEBUG
#include <cassert>
#include <cstdint>
#include <cstring>

#include "hid/hidcore.h"
#include "hid/hidcore_internal.h"

using namespace hidcore_internal;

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
