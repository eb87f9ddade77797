#include "platform/input_identity.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies s into out (size bytes with the NUL), cut on a character boundary
// of the UTF-8 text.
void put_cut(char *out, size_t size, const std::string &s)
{
    size_t n = s.size();
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            n--;
    }
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

// The suffix the kernel gives the input device of an application
// collection with this usage when the device has several; null for none.
const char *suffix_of(uint32_t usage)
{
    switch (usage) {
    case 0x10002: return "Mouse";
    case 0x10006: return "Keyboard";
    case 0x10007: return "Keypad";
    case 0x1000C: return "Wireless Radio Control";
    case 0x1000E: return "System Multi Axis";
    case 0x10080: return "System Control";
    case 0xC0001: return "Consumer Control";
    // The digitizer's pen and stylus are named the other way round, as the
    // kernel names them.
    case 0xD0002: return "Stylus";
    case 0xD0004: return "Touchscreen";
    case 0xD0005: return "Touchpad";
    case 0xD0020: return "Pen";
    default: return nullptr;
    }
}

}  // namespace

void input_identity_hid_name(char *out, unsigned size, const char *manufacturer, const char *product,
                             uint16_t vendor, uint16_t product_id)
{
    std::string name = manufacturer;
    if (product[0]) {
        if (!name.empty())
            name += ' ';
        name += product;
    }
    if (name.empty()) {
        char ids[16];
        snprintf(ids, sizeof ids, "HID %04x:%04x", vendor, product_id);
        name = ids;
    }
    put_cut(out, size, name);
}

void input_identity_for_application(input_identity *out, const input_identity *dev, uint32_t usage)
{
    input_identity id = *dev;
    std::string name(dev->name, strnlen(dev->name, sizeof dev->name));
    if (name.empty()) {
        input_identity_hid_name(id.name, sizeof id.name, "", "", dev->vendor, dev->product);
        name = id.name;
    }
    const char *suffix = dev->applications > 1 ? suffix_of(usage) : nullptr;
    if (suffix) {
        const size_t n = std::strlen(suffix);
        if (name.size() < n || name.compare(name.size() - n, n, suffix) != 0)
            name = name + " " + suffix;
    }
    put_cut(id.name, INPUT_IDENTITY_INPUT_NAME_MAX, name);
    *out = id;
}
