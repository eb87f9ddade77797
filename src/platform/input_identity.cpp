/*
 * Derives one role's identity from a whole device's, changing only the name and working on a copy,
 * so out may be dev itself.
 */
#include "platform/input_identity.h"

#include <cstdio>
#include <cstring>
#include <string>

void input_identity_for_role(input_identity *out, const input_identity *dev, const char *role)
{
    input_identity id = *dev;
    std::string name;
    if (dev->name[0]) {
        name.assign(dev->name, strnlen(dev->name, sizeof dev->name));
    } else {
        char ids[16];
        snprintf(ids, sizeof ids, "HID %04x:%04x", dev->vendor, dev->product);
        name = ids;
    }
    const std::string r = role;
    // The blank is required: "MyKeyboard" as "Keyboard" becomes "MyKeyboard Keyboard". An empty
    // role adds nothing.
    const bool ends_in_role = r.empty() || name == r ||
                              (name.size() > r.size() && name.compare(name.size() - r.size(), r.size(), r) == 0 &&
                               name[name.size() - r.size() - 1] == ' ');
    if (!ends_in_role)
        name += " " + r;
    // Cut on a character boundary of the UTF-8 text, and without the blank
    // before a role that did not fit.
    size_t n = name.size();
    if (n > sizeof id.name - 1) {
        n = sizeof id.name - 1;
        // name[n] is the first byte dropped. With a two-byte character at 78 and 79, n goes from
        // 79 to 78 and the character is left out whole.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            n--;
        while (n > 0 && name[n - 1] == ' ')
            n--;
    }
    std::memcpy(id.name, name.data(), n);
    id.name[n] = '\0';
    *out = id;
}
