// The import of hid-recorder recordings (the text users bring from another
// machine to replay): any text must either be refused with a message that
// names the file, or give one consistent HID interface.
//
// Input: the text of a recording; the first byte chooses timed replay.
#include <cstdint>
#include <string>

#include "platform/sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 20)
        return -1;
    const bool timed = data[0] & 1;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    scn_interface itf;
    uint16_t vendor, product;
    std::string err;
    if (!scenario_parse_recording(text, "fuzz.hid", 0x81, timed, &itf, &vendor, &product, &err)) {
        if (err.rfind("fuzz.hid", 0) != 0)
            __builtin_trap();
        return 0;
    }
    // One interface of class 3 with its report descriptor announced by a
    // standard HID descriptor, and one IN endpoint as long as the largest
    // report (64 without reports).
    if (itf.bInterfaceClass != 3 || itf.rdesc.size() > 65535 || itf.extra.size() != 9 || itf.extra[1] != 0x21 ||
        (itf.extra[7] | itf.extra[8] << 8) != static_cast<int>(itf.rdesc.size()))
        __builtin_trap();
    size_t largest = 0;
    for (const scn_event &ev : itf.script) {
        if (ev.kind != SCN_EV_REPORT || ev.data.size() > 65535 || (!timed && ev.delay_ms != 0))
            __builtin_trap();
        largest = ev.data.size() > largest ? ev.data.size() : largest;
    }
    if (itf.endpoints.size() != 1 || itf.endpoints[0].bEndpointAddress != 0x81 ||
        itf.endpoints[0].wMaxPacketSize != (largest ? largest : 64))
        __builtin_trap();
    return 0;
}
