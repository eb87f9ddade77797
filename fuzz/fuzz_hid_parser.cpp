// Any byte sequence as a report descriptor: the parser must build a tree
// whose fields tile their reports and whose collection spans are the
// descriptor's own bytes, or give up through its diagnostics; every output
// report it lays out must then compose within the transfer limit.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hid/hidcore.h"
#include "hid/trace.h"

static void quiet_warn(void *, const char *) {}
static void quiet_fatal(void *, int, const char *) {}

static int write_len_max;

static int check_write(void *, int, const uint8_t *data, int len)
{
    if (len < 0 || len > HID_XFER_MAX)
        __builtin_trap();
    if (len > 0 && (data[0] | data[len - 1]) == 0x100)  // touch both ends
        __builtin_trap();
    if (len > write_len_max)
        write_len_max = len;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The summary printed at verbose 2 is not checked; only what it touches.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    static const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    return 0;
}

static void check(const hid_parser *hp, const uint8_t *data, int size)
{
    int offset = 0;
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        if (ha->ha_hp != hp)
            __builtin_trap();
        if (ha->ha_rsz > 0) {
            if (offset + ha->ha_rsz > size || memcmp(ha->ha_rdesc, data + offset, ha->ha_rsz) != 0)
                __builtin_trap();
            offset += ha->ha_rsz;
        }
        for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
            for (int kind = HID_INPUT; kind <= HID_FEATURE; kind++) {
                int64_t pos = 0;
                for (hid_field *hf = hr->hr_fields[kind]; hf; hf = hf->hf_next) {
                    if (hf->hf_pos != pos || hf->hf_count < 0 || hf->hf_nusages < 0 ||
                        hf->hf_nusages > HID_USAGES_MAX)
                        __builtin_trap();
                    for (int i = 0; i < hf->hf_count; i++) {
                        // A Variable slot past the usage list has the last usage.
                        uint32_t want = 0;
                        if ((hf->hf_flags & HID_FLAG_VARIABLE) && hf->hf_nusages > 0)
                            want = hf->hf_usages[i < hf->hf_nusages ? i : hf->hf_nusages - 1];
                        if (hf->hf_slot_usage[i] != want || hf->hf_slot_value[i] != 0)
                            __builtin_trap();
                        hid_field_set_value(hf, i, -1);
                    }
                    pos += static_cast<int64_t>(hf->hf_count) * hf->hf_size;
                }
                if (hr->hr_pos[kind] != pos)
                    __builtin_trap();
            }
            hid_appcol_xfer_data(ha, hr);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > HID_RDESC_MAX)
        return -1;  // callers never pass more
    // One input in sixteen also prints the summary.
    verbose = size > 0 && (data[0] & 0x0F) == 0x05 ? 2 : 0;
    hid_parser *hp = hid_parser_init(data, static_cast<int>(size), nullptr);
    verbose = 0;
    if (!hp)
        return 0;  // a fatal descriptor (Pop without Push)
    hid_parser_set_write_callback(hp, check_write);
    check(hp, data, static_cast<int>(size));
    hid_parser_free(hp);
    return 0;
}
