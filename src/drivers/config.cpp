#include "drivers/config.h"

#include <cstring>

#include "drivers/hid_interface.h"

device_config_list_t device_config_list;
device_config option_config;
device_config default_config;

void config_init(void)
{
    device_config_list.head = nullptr;
    device_config_list.tail = &device_config_list.head;
}

void config_append_device(device_config *dc)
{
    if (!device_config_list.tail)
        config_init();
    dc->next = nullptr;
    *device_config_list.tail = dc;
    device_config_list.tail = &dc->next;
}

device_config *config_find_device(int32_t vendor, int32_t product, int32_t iface)
{
    for (device_config *dc = device_config_list.head; dc; dc = dc->next) {
        if (dc->vendor == vendor && dc->product == product &&
            (dc->interface == -1 || dc->interface == iface))
            return dc;
    }
    return nullptr;
}

// The first device section that matches the interface decides when it says
// anything; later matching sections are never consulted. Then the command
// line, then the default section.
template <typename T>
static T config_lookup(const hid_interface *hi, T device_config::*field)
{
    if (const device_config *dc = config_find_device(hi->vendor, hi->product, hi->ndx)) {
        if (dc->*field)
            return dc->*field;
    }
    if (option_config.*field)
        return option_config.*field;
    return default_config.*field;
}

int32_t config_mouse_attach(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::mouse_attach);
}

int32_t config_kbd_attach(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::kbd_attach);
}

int32_t config_vhid_attach(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::vhid_attach);
}

int32_t config_cc_attach(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::cc_attach);
}

int32_t config_vhid_strip_id(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::vhid_strip_id);
}

const char *config_vhid_devname(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::vhid_devname);
}

int32_t config_detach_kernel_driver(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::detach_kernel_driver);
}

int32_t config_forced_attach(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::forced_attach);
}
