/*
 * Runs libusbhid over the same descriptors and reports as kelmo, either as one counting walk or
 * through a decoder built once and reused for each report. Building the decoder flattens the input
 * items into single slots grouped by report ID, so decoding is one table lookup and a loop of
 * extractions. Without KELMO_PEER_LIBUSBHID, stubs with the same signatures keep callers linking,
 * and available() tells the two builds apart.
 */
#include "peer_libusbhid.h"

#ifdef KELMO_PEER_LIBUSBHID

#include <sys/cdefs.h>

#include <cstddef>

extern "C" {
#include "usbhid.h"
}

namespace peer {

bool available()
{
    return true;
}

int parse(const uint8_t *rdesc, int len)
{
    report_desc_t rd = hid_use_report_desc(const_cast<unsigned char *>(rdesc), static_cast<unsigned>(len));
    // The mask has one bit per item kind, so collection starts and ends count towards n too; -1
    // selects every report ID.
    hid_data_t s = hid_start_parse(rd, (1 << hid_input) | (1 << hid_output) | (1 << hid_feature) |
                                           (1 << hid_collection) | (1 << hid_endcollection), -1);
    hid_item_t h;
    int n = 0;
    while (hid_get_item(s, &h) > 0)
        n++;
    hid_end_parse(s);
    hid_dispose_report_desc(rd);
    return n;
}

struct decoder {
    bool with_ids;
    std::vector<hid_item_t> group[256];
    size_t slots_max;
};

decoder *decoder_new(const uint8_t *rdesc, int len)
{
    // The parentheses matter: they zero with_ids and slots_max, which have no initialisers of
    // their own.
    decoder *d = new decoder();
    report_desc_t rd = hid_use_report_desc(const_cast<unsigned char *>(rdesc), static_cast<unsigned>(len));
    hid_data_t s = hid_start_parse(rd, 1 << hid_input, -1);
    hid_item_t h;
    while (hid_get_item(s, &h) > 0) {
        // The ID indexes group, which has exactly 256 entries.
        if (h.report_ID < 0 || h.report_ID > 255)
            continue;
        if (h.report_ID != 0)
            d->with_ids = true;
        // Variable items come one per slot; an array item stands for all
        // its slots, so it is split here, as a caller must.
        const int count = h.report_count > 0 ? h.report_count : 1;
        hid_item_t slot = h;
        slot.report_count = 1;
        for (int i = 0; i < count; i++) {
            // Positions are in bits: six 8-bit slots starting at bit 16 land at 16, 24, 32, 40, 48
            // and 56.
            slot.pos = h.pos + static_cast<uint32_t>(i * h.report_size);
            d->group[h.report_ID].push_back(slot);
        }
    }
    hid_end_parse(s);
    hid_dispose_report_desc(rd);
    for (const auto &g : d->group)
        if (g.size() > d->slots_max)
            d->slots_max = g.size();
    return d;
}

// The caller provides out with room for decoder_slots_max values. An ID without input items
// selects an empty group and returns 0; an empty report falls back to group 0.
int decode(const decoder *d, const uint8_t *data, int len, int32_t *out)
{
    const int id = d->with_ids && len > 0 ? data[0] : 0;
    const std::vector<hid_item_t> &g = d->group[id];
    const int n = static_cast<int>(g.size());
    for (int i = 0; i < n; i++)
        out[i] = hid_get_data(data, &g[static_cast<size_t>(i)]);
    return n;
}

int decoder_slots_max(const decoder *d)
{
    return static_cast<int>(d->slots_max);
}

void decoder_free(decoder *d)
{
    delete d;
}

}  // namespace peer

#else

namespace peer {

bool available()
{
    return false;
}
int parse(const uint8_t *, int)
{
    return 0;
}
struct decoder {};
decoder *decoder_new(const uint8_t *, int)
{
    return nullptr;
}
int decode(const decoder *, const uint8_t *, int, int32_t *)
{
    return 0;
}
int decoder_slots_max(const decoder *)
{
    return 0;
}
void decoder_free(decoder *) {}

}  // namespace peer

#endif
