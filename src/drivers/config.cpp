#include "drivers/config.h"

#include <atomic>
#include <cstring>

#include "drivers/hid_interface.h"

device_config_list_t device_config_list;
device_config option_config;
device_config default_config;

void config_init(void)
{
    device_config_list.head = nullptr;
    // The tail holds the address of the pointer the next append fills, here head itself, so the
    // first section needs no case of its own.
    device_config_list.tail = &device_config_list.head;
}

void config_append_device(device_config *dc)
{
    // Static storage starts zeroed, so a null tail means config_init has not run yet; without this
    // check the store through tail would dereference null.
    if (!device_config_list.tail)
        config_init();
    dc->next = nullptr;
    *device_config_list.tail = dc;
    device_config_list.tail = &dc->next;
}

static device_config *find_in(device_config *head, int32_t vendor, int32_t product, int32_t iface)
{
    // List order decides, not how exact a section is: an entry with interface -1 placed before one
    // for interface 2 wins for interface 2 as well.
    for (device_config *dc = head; dc; dc = dc->next) {
        if (dc->vendor == vendor && dc->product == product &&
            (dc->interface == -1 || dc->interface == iface))
            return dc;
    }
    return nullptr;
}

device_config *config_find_device(int32_t vendor, int32_t product, int32_t iface)
{
    return find_in(device_config_list.head, vendor, product, iface);
}

// The first device section that matches the interface decides when it says
// anything; later matching sections are never consulted. Then the command
// line, then the default section.
template <typename T>
static T lookup_in(device_config *head, const device_config &defaults, const hid_interface *hi,
                   T device_config::*field)
{
    if (const device_config *dc = find_in(head, hi->vendor, hi->product, hi->ndx)) {
        // Non-zero means given, so a "no" (-1) here beats a "yes" (1) on the command line, while 0
        // or a null string falls through.
        if (dc->*field)
            return dc->*field;
    }
    if (option_config.*field)
        return option_config.*field;
    return defaults.*field;
}

template <typename T>
static T config_lookup(const hid_interface *hi, T device_config::*field)
{
    return lookup_in(device_config_list.head, default_config, hi, field);
}

static std::atomic<const config_set *> live_set{nullptr};

// Epoch-based reclamation. Each thread that reads has a slot holding the
// epoch at which its open section began (0 = none open). Replacing bumps
// the epoch to G; what was replaced may still be held only by sections
// that began before G, so it is free once no slot holds a value below G.
// The begin stores its epoch and reads the epoch again (and so the
// replacement that bumped it, if any, happens before the section's own
// reads); the replacing thread bumps, then reads the slots: one of the two
// sees the other.
namespace {

struct reader_slot {
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> used{true};
    reader_slot *next = nullptr;
};

std::atomic<uint64_t> global_epoch{1};
std::atomic<reader_slot *> slots{nullptr};

reader_slot *take_slot(void)
{
    for (reader_slot *s = slots.load(std::memory_order_acquire); s; s = s->next) {
        bool idle = false;
        if (s->used.compare_exchange_strong(idle, true))
            return s;
    }
    auto *s = new reader_slot;
    s->next = slots.load(std::memory_order_relaxed);
    while (!slots.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return s;
}

// A thread's slot, given back for another thread when it ends.
struct slot_owner {
    reader_slot *slot = nullptr;
    int depth = 0;
    ~slot_owner()
    {
        if (slot) {
            slot->epoch.store(0, std::memory_order_release);
            slot->used.store(false, std::memory_order_release);
        }
    }
};
thread_local slot_owner own_slot;

}  // namespace

void config_read_begin(void)
{
    slot_owner &o = own_slot;
    if (o.depth++ > 0)
        return;
    if (!o.slot)
        o.slot = take_slot();
    uint64_t e = global_epoch.load();
    for (;;) {
        o.slot->epoch.store(e);
        const uint64_t now = global_epoch.load();
        if (now == e)
            break;
        e = now;
    }
}

void config_read_end(void)
{
    slot_owner &o = own_slot;
    if (--o.depth == 0)
        o.slot->epoch.store(0, std::memory_order_release);
}

uint64_t config_grace_start(void)
{
    return global_epoch.fetch_add(1) + 1;
}

bool config_grace_over(uint64_t grace)
{
    for (reader_slot *s = slots.load(std::memory_order_acquire); s; s = s->next) {
        const uint64_t e = s->epoch.load();
        if (e != 0 && e < grace)
            return false;
    }
    return true;
}

void config_publish(const config_set *set)
{
    // The release store pairs with the acquire loads below: a reader that sees the new pointer
    // also sees the records filled in before it was published.
    live_set.store(set, std::memory_order_release);
}

const device_config *config_live_find_device(int32_t vendor, int32_t product, int32_t iface)
{
    const config_set *set = live_set.load(std::memory_order_acquire);
    return set ? find_in(set->devices.head, vendor, product, iface)
               : config_find_device(vendor, product, iface);
}

const device_config *config_live_default(void)
{
    const config_set *set = live_set.load(std::memory_order_acquire);
    return set ? &set->defaults : &default_config;
}

void config_changes_needing_restart(const config_set *set, const hid_interface *hi,
                                    void (*report)(const hid_interface *hi, const char *setting))
{
    static const struct {
        const char *name;
        int32_t device_config::*field;
    } switches[] = {
        {"mouse_attach", &device_config::mouse_attach},
        {"kbd_attach", &device_config::kbd_attach},
        {"vhid_attach", &device_config::vhid_attach},
        {"cc_attach", &device_config::cc_attach},
        {"detach_kernel_driver", &device_config::detach_kernel_driver},
        {"vhid_strip_id", &device_config::vhid_strip_id},
        {"vhid_cuse", &device_config::vhid_cuse},
        {"forced_attach", &device_config::forced_attach},
    };
    // A switch counts as on above 0; "no" and not given are both off.
    for (const auto &s : switches) {
        bool now = config_lookup(hi, s.field) > 0;
        bool then = lookup_in(set->devices.head, set->defaults, hi, s.field) > 0;
        if (now != then)
            report(hi, s.name);
    }
    const char *now = config_lookup(hi, &device_config::vhid_devname);
    const char *then = lookup_in(set->devices.head, set->defaults, hi, &device_config::vhid_devname);
    if ((now == nullptr) != (then == nullptr) || (now && strcmp(now, then) != 0))
        report(hi, "vhid_devname");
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

int32_t config_vhid_cuse(const hid_interface *hi)
{
    return config_lookup(hi, &device_config::vhid_cuse);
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
