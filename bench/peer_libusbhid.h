// The comparison peer: FreeBSD's libusbhid, compiled from the shared peers
// directory when the build finds it there (KELMO_PEER_LIBUSBHID), never kept
// in the tree. Both operations do what a user of libusbhid does for the same
// work as kelmo's parser and input path.
#ifndef KELMO_BENCH_PEER_LIBUSBHID_H
#define KELMO_BENCH_PEER_LIBUSBHID_H

#include <cstdint>
#include <vector>

namespace peer {

// Whether the peer was built into this program.
bool available();

// A parse: the descriptor taken in and every item walked once. Returns the
// number of items.
int parse(const uint8_t *rdesc, int len);

// The input items of a descriptor, walked once and grouped by report ID,
// one item per slot; decode picks the group by the report's ID byte and
// extracts every slot with hid_get_data. The report buffer must stay
// readable a few bytes past len: hid_get_data reads whole bytes around a
// slot without a length.
struct decoder;
decoder *decoder_new(const uint8_t *rdesc, int len);
int decode(const decoder *d, const uint8_t *data, int len, int32_t *out);  // slots extracted
int decoder_slots_max(const decoder *d);
void decoder_free(decoder *d);

}  // namespace peer

#endif
