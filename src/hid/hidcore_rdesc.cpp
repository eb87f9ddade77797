// HID core: a collection's own report descriptor, the part of the
// interface's descriptor that holds it with the global state it starts in.
#include <cstring>
#include <vector>

#include "hid/hidcore.h"

namespace {

enum {
    ITEM_GLOBAL = 1,
    GLOBAL_STATE_TAGS = 10,  // Usage Page .. Report Count; Push and Pop are 10 and 11
    TAG_PUSH = 10,
    TAG_POP = 11,
    ITEM_PUSH = 0xA4,  // Push, no data
    ITEM_POP = 0xB4,   // Pop, no data
    ITEM_LONG = 0xFE,
};

// The bytes of the last item of each global tag, as written.
struct global_state {
    std::vector<uint8_t> item[GLOBAL_STATE_TAGS];
};

void put_state(const global_state &st, std::vector<uint8_t> &out)
{
    for (const std::vector<uint8_t> &it : st.item)
        out.insert(out.end(), it.begin(), it.end());
}

// Usage Page, Usage, Collection (Application), End Collection.
void put_empty_collection(uint32_t usage, std::vector<uint8_t> &out)
{
    const uint16_t page = static_cast<uint16_t>(usage >> 16), id = static_cast<uint16_t>(usage);
    if (page <= 0xFF)
        out.insert(out.end(), {0x05, static_cast<uint8_t>(page)});
    else
        out.insert(out.end(), {0x06, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)});
    if (id <= 0xFF)
        out.insert(out.end(), {0x09, static_cast<uint8_t>(id)});
    else
        out.insert(out.end(), {0x0a, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    out.insert(out.end(), {0xa1, 0x01, 0xc0});
}

// Brings the state the emitted bytes leave (out) to the one the
// interface's descriptor is in (target): Pops down to the first level, the
// first level's items that differ, then each further level after a Push.
void put_sync(std::vector<global_state> &out, const std::vector<global_state> &target, std::vector<uint8_t> &desc)
{
    while (out.size() > 1) {
        desc.push_back(ITEM_POP);
        out.pop_back();
    }
    for (int tag = 0; tag < GLOBAL_STATE_TAGS; tag++)
        if (target[0].item[tag] != out[0].item[tag])
            desc.insert(desc.end(), target[0].item[tag].begin(), target[0].item[tag].end());
    for (size_t level = 1; level < target.size(); level++) {
        desc.push_back(ITEM_PUSH);
        put_state(target[level], desc);
    }
}

}  // namespace

int hid_parser_get_rdesc_of(const hid_parser *hp, const hid_appcol *const *members, int n, uint8_t *out, int size)
{
    if (!hp || (n > 0 && !members))
        hid_assert_record(hp);
    auto is_member = [&](const hid_appcol *ha) {
        for (int k = 0; k < n; k++)
            if (members[k] == ha)
                return true;
        return false;
    };

    // The interface's descriptor read item by item as the parser read it;
    // each member's span is copied where it starts, after the global state
    // in effect there.
    std::vector<global_state> stack(1), emitted(1);
    std::vector<uint8_t> desc;
    const hid_appcol *next = hp->hp_appcols;
    while (next && !is_member(next))
        next = next->ha_next;
    const hid_appcol *copying = nullptr;
    int copy_end = 0;
    for (int i = 0; i < hp->hp_rsz;) {
        if (copying && i >= copy_end) {
            emitted = stack;
            copying = nullptr;
        }
        if (!copying && next && next->ha_rdesc && i == static_cast<int>(next->ha_rdesc - hp->hp_rdesc)) {
            put_sync(emitted, stack, desc);
            desc.insert(desc.end(), next->ha_rdesc, next->ha_rdesc + next->ha_rsz);
            copying = next;
            copy_end = i + next->ha_rsz;
            do
                next = next->ha_next;
            while (next && !is_member(next));
        }
        const uint8_t b = hp->hp_rdesc[i];
        int len;
        if (b == ITEM_LONG) {
            len = 3 + (i + 1 < hp->hp_rsz ? hp->hp_rdesc[i + 1] : 0);
        } else {
            static const int data_len[4] = {0, 1, 2, 4};
            len = 1 + data_len[b & 3];
        }
        if (i + len > hp->hp_rsz)
            break;
        if (b != ITEM_LONG && ((b >> 2) & 3) == ITEM_GLOBAL) {
            const unsigned tag = b >> 4;
            if (tag < GLOBAL_STATE_TAGS)
                stack.back().item[tag].assign(hp->hp_rdesc + i, hp->hp_rdesc + i + len);
            else if (tag == TAG_PUSH)
                stack.push_back(stack.back());
            else if (tag == TAG_POP && stack.size() > 1)
                stack.pop_back();
        }
        i += len;
    }
    for (const hid_appcol *other = hp->hp_appcols; other; other = other->ha_next)
        if (!is_member(other))
            put_empty_collection(other->ha_usage, desc);
    if (desc.size() > static_cast<size_t>(size))
        return -1;
    if (!desc.empty())
        std::memcpy(out, desc.data(), desc.size());
    return static_cast<int>(desc.size());
}

int hid_appcol_get_own_rdesc(const hid_appcol *ha, uint8_t *out, int size)
{
    if (!ha || !ha->ha_hp)
        hid_assert_record(ha ? static_cast<const void *>(ha->ha_hp) : nullptr);
    return hid_parser_get_rdesc_of(ha->ha_hp, &ha, 1, out, size);
}
