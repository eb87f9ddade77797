// Arbitrary input reports against an arbitrary descriptor: routing,
// decoding and composing must stay within the bytes received and the
// records built, and every decoded slot must equal a bit-by-bit reading.
//
// Input: descriptor length (2 bytes, little endian), the descriptor, then
// reports, each as a length byte and its bytes; the length 255 takes all
// that is left.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hid/hidcore.h"

static void quiet_warn(void *, const char *) {}
static void quiet_fatal(void *, int, const char *) {}

static const uint8_t *cur_data;
static int cur_len;
static int delivered;

static uint32_t reference_bits(const uint8_t *p, int plen, int64_t first, int width)
{
    uint32_t raw = 0;
    for (int b = 0; b < width; b++) {
        int64_t bit = first + b;
        if (bit / 8 < plen && ((p[bit / 8] >> (bit % 8)) & 1))
            raw |= 1u << b;
    }
    return raw;
}

static void check_field(const hid_report *hr, const hid_field *hf)
{
    const int skip = hr->hr_id != 0 ? 1 : 0;
    const uint8_t *p = cur_data + skip;
    const int plen = cur_len - skip;
    const int width = hf->hf_size < 32 ? hf->hf_size : 32;
    for (int i = 0; i < hf->hf_count; i++) {
        uint32_t raw = reference_bits(p, plen, hf->hf_pos + static_cast<int64_t>(i) * hf->hf_size, width);
        int64_t v = static_cast<int32_t>(raw);
        if (hf->hf_logical_min < 0 && width > 0 && width < 32 && ((raw >> (width - 1)) & 1))
            v = static_cast<int64_t>(raw) - (int64_t{1} << width);
        uint32_t usage = 0;
        int32_t value = 0;
        if (hf->hf_flags & HID_FLAG_VARIABLE) {
            // Past the usage list: the last usage.
            if (hf->hf_nusages > 0)
                usage = hf->hf_usages[i < hf->hf_nusages ? i : hf->hf_nusages - 1];
            value = static_cast<int32_t>(v);
        } else if (v >= hf->hf_logical_min && v <= hf->hf_logical_max) {
            int64_t d = v - hf->hf_logical_min;
            if (d > 4095)
                continue;  // the slot keeps what it had
            usage = d < hf->hf_nusages ? hf->hf_usages[d] : 0;
            value = v != 0;
        }
        if (hf->hf_slot_usage[i] != usage || hf->hf_slot_value[i] != value)
            __builtin_trap();
    }
}

static int fuzz_match(hid_appcol *)
{
    return 1;
}

static void fuzz_recv(hid_appcol *ha, hid_report *hr)
{
    delivered++;
    if (hr->hr_id != 0 && (cur_len < 1 || cur_data[0] != hr->hr_id))
        __builtin_trap();
    for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next)
        check_field(hr, hf);
    // Answer with an output report built from what came in.
    for (hid_field *hf = hr->hr_fields[HID_OUTPUT]; hf; hf = hf->hf_next)
        for (int i = 0; i < hf->hf_count; i++)
            hid_field_set_value(hf, i, cur_len > 0 ? static_cast<int32_t>(cur_data[i % cur_len] * 0x01010101u) : i);
    hid_appcol_xfer_data(ha, hr);
}

static void fuzz_recv_raw(hid_appcol *, const uint8_t *data, int len)
{
    if (data != cur_data || len != cur_len)
        __builtin_trap();
}

static int fuzz_write(void *, int id, const uint8_t *data, int len)
{
    if (len < 0 || len > HID_XFER_MAX || (id != 0 && (len < 1 || data[0] != static_cast<uint8_t>(id))))
        __builtin_trap();
    return 0;
}

static const hid_driver fuzz_driver = {fuzz_match, nullptr, fuzz_recv, fuzz_recv_raw};

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    static const hid_diag diag = {quiet_warn, quiet_fatal, nullptr};
    hid_set_diag(&diag);
    static const hid_driver *const table[] = {&fuzz_driver};
    hid_set_drivers(table, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return -1;
    size_t dlen = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    if (dlen > size || dlen > HID_RDESC_MAX)
        return -1;
    hid_parser *hp = hid_parser_init(data, static_cast<int>(dlen), nullptr);
    if (!hp)
        return 0;
    hid_parser_set_write_callback(hp, fuzz_write);
    hid_parser_attach_drivers(hp);
    data += dlen;
    size -= dlen;

    // Each report in a buffer of its own length, so that any read past it
    // is caught.
    while (size > 0) {
        size_t n = data[0];
        data++;
        size--;
        if (n == 255 || n > size)
            n = size;
        if (n > 4096)
            n = 4096;
        uint8_t *rep = new uint8_t[n ? n : 1];
        memcpy(rep, data, n);
        cur_data = rep;
        cur_len = static_cast<int>(n);
        hid_parser_recv_data(hp, rep, static_cast<int>(n));
        delete[] rep;
        data += n;
        size -= n;
    }
    hid_parser_free(hp);
    return 0;
}
