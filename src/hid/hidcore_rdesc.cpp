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

}  // namespace

int hid_appcol_get_own_rdesc(const hid_appcol *ha, uint8_t *out, int size)
{
    if (!ha || !ha->ha_hp)
        hid_assert_record(ha ? static_cast<const void *>(ha->ha_hp) : nullptr);
    const hid_parser *hp = ha->ha_hp;
    const int start = ha->ha_rdesc ? static_cast<int>(ha->ha_rdesc - hp->hp_rdesc) : 0;

    // The items before the span, read as the parser read them.
    std::vector<global_state> stack(1);
    for (int i = 0; i < start;) {
        const uint8_t b = hp->hp_rdesc[i];
        int len;
        if (b == ITEM_LONG) {
            len = 3 + (i + 1 < start ? hp->hp_rdesc[i + 1] : 0);
        } else {
            static const int data_len[4] = {0, 1, 2, 4};
            len = 1 + data_len[b & 3];
        }
        if (i + len > start)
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

    std::vector<uint8_t> desc;
    for (size_t level = 0; level < stack.size(); level++) {
        put_state(stack[level], desc);
        if (level + 1 < stack.size())
            desc.push_back(ITEM_PUSH);
    }
    desc.insert(desc.end(), ha->ha_rdesc, ha->ha_rdesc + ha->ha_rsz);
    for (const hid_appcol *other = hp->hp_appcols; other; other = other->ha_next)
        if (other != ha)
            put_empty_collection(other->ha_usage, desc);
    if (desc.size() > static_cast<size_t>(size))
        return -1;
    if (!desc.empty())
        std::memcpy(out, desc.data(), desc.size());
    return static_cast<int>(desc.size());
}
