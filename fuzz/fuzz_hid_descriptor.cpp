// The search for the HID descriptor among an interface's extra bytes (the
// class and vendor descriptors after the interface descriptor, as a device
// sends them in its configuration descriptor): it must end, stay inside
// the bytes, and find what a plain reading of the descriptor chain finds.
//
// Input: the extra bytes of one interface, packed into a decoded
// configuration as the USB layer packs it.
#include <cstdint>
#include <vector>

#include "daemon/daemon.h"
#include "platform/usb_backend.h"

// The chain read step by step: bLength, bDescriptorType; the HID
// descriptor (type 0x21) lists bNumDescriptors entries of type and 16-bit
// length from offset 6. Offsets are 16-bit, bytes past the end read 0.
static int reference_size(const uint8_t *x, uint32_t len)
{
    auto byte = [x, len](uint32_t off) -> uint32_t { return (off & 0xFFFF) < len ? x[off & 0xFFFF] : 0; };
    if (len < 3)
        return -1;
    uint32_t off = 0;
    int64_t remain = len;
    while (byte(off + 1) != 0x21) {
        uint32_t blen = byte(off);
        if (blen == 0)
            return -1;
        remain -= blen;
        off = (off + blen) & 0xFFFF;
        if (remain <= 2)
            return -1;
    }
    for (uint32_t k = 0; k < byte(off + 5); k++) {
        uint32_t entry = (off + 6 + 3 * k) & 0xFFFF;
        if (byte(entry) == 0x22)
            return static_cast<int>(byte(entry + 1) | byte((entry + 2) & 0xFFFF) << 8);
    }
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65535)
        return -1;
    usb_iface_layout iface{};
    iface.bInterfaceClass = 3;
    iface.extra = data;
    iface.extra_len = static_cast<uint32_t>(size);
    // The packed block ends with the extra bytes, so a read past them is
    // a read past the allocation.
    usb_config *cfg = usb_config_pack(1, std::vector<usb_iface_layout>{iface});
    if (!cfg)
        return 0;
    int got = hid_report_descriptor_size(&cfg->interfaces[0]);
    if (got != reference_size(data, static_cast<uint32_t>(size)) || got > 65535)
        __builtin_trap();
    usb_config_free(cfg);
    return 0;
}
