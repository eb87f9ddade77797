// Consumer-control driver.
//
// Learning. Without a configured key map every consumer usage gets, on its
// first translation, the next of the spare codes, and the whole learned map
// of the interface is written again to the run directory's cc_keymap in the
// configuration language, so that it can be copied into the configuration.
// Learning only ever happens on an input thread (the repeat task translates
// keys that were translated before, whose map entry or exhausted count can
// no longer change), but two consumer collections of one interface learn
// under two different engine locks, and the key map file is one per device
// while every interface has a map of its own. One process-wide lock over
// every learned map, count and the file keeps the maps and the file whole;
// it is taken only on the learned-map path, always inside an engine lock.
//
// Key slots. The engine of a consumer keyboard holds Consumer usage ids,
// and the system keys of the Generic Desktop page as CC_SYSTEM_SLOT +
// their id; those type fixed codes, whatever the key map says, and learn
// nothing. The system keys are the usages the system's own HID input gives
// a key: Power, Sleep and Wake Up, the menu keys (Context Menu to Menu
// Down), Cold and Warm Restart, Microphone Mute and Display Toggle
// Internal/External (0x81 to 0x8F, 0xA9, 0xB5). Power, Sleep, Wake Up and
// the four menu arrows type the codes PC keyboards send for those keys
// (E0 5E, E0 5F, E0 63; E0 4D, E0 4B, E0 48, E0 50); the others have no
// PC key and type extended codes that no PC key and no other code of the
// daemon uses (E0 54 to E0 5A, E0 62, E0 64, E0 4C). System Control
// itself (0x80, the collection's usage, which an array may report) and the
// other Generic Desktop usages (the D-pad 0x90 to 0x93 among them) have no
// key. A Consumer id from CC_SYSTEM_SLOT on can have no key anyway and is
// not collected.
//
// Codes and usages. The engine sends the virtual keyboard the usages of
// its slots (consumer ids on the Consumer page, system slots on the Generic
// Desktop page); a keyboard that types set-1 codes asks the translation for
// their codes as it sends, so that learning happens there alone. A keyboard
// that sends usages (uinput) needs no key map: each usage is its own key.
// A configured map still decides there which usages have a key: those it
// gives a code keep their own key, the others have none.
//
// Relative usages. A key of a relative field (Input Data,Var,Rel; a volume
// wheel's Volume Increment in a report of its own) reports a step, not a
// state: every report with a value other than 0 is one press and release of
// the key, never a key held down.
//
// Volume. A keyboard with axes (uinput) takes Volume as the system's HID
// input does, as an axis: the value of a variable field (clamped to the
// field's logical range, as the kernel clamps it, and dropped out of range
// where the field has a null state), or 1 while an array holds it and 0
// once it no longer does, sent with the report's key changes. A keyboard
// that types set-1 codes has no axes: there a Volume value is turned into
// presses and releases of Volume Increment or Decrement (the Volume steps,
// cc_process_volume_usage). The steps live here, with the engine's key
// state they need (a held key is released and pressed again around them),
// and run only for such keyboards.
#include "drivers/cc.h"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "hid/trace.h"
#include "hid/usage_names.h"
#include "platform/runfiles.h"

// No code whose make or break code is a prefix byte (0xE0, 0xE1): 0x60,
// whose break is 0xE0, would be pressed and never released.
const uint8_t cc_free_keys[CC_FREE_KEYS] = {
    0x54, 0x5A, 0x5F, 0x62, 0x63, 0x6F, 0x71, 0x72, 0x74, 0x75, 0x7A, 0x7C, 0x7F,  // 0 .. 12
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E,              // 13 .. 23
    0x76, 0x73, 0x70, 0x7D, 0x79, 0x7B, 0x5C, 0xF2, 0xF1, 0x78, 0x77, 0x76,        // 24 .. 35
};

namespace {

constexpr uint32_t USAGE_CONSUMER_CONTROL = 0xC0001;
constexpr uint32_t USAGE_SYSTEM_CONTROL = 0x10080;  // Generic Desktop / System Control
constexpr uint32_t USAGE_KEYBOARD = 0x10006;
constexpr uint32_t PAGE_GENERIC_DESKTOP = 0x01;
constexpr int PAGE_CONSUMER = 0x0C;
constexpr uint16_t ID_VOLUME = 0xE0;
constexpr uint16_t ID_VOLUME_INCREMENT = 0xE9;
constexpr uint16_t ID_VOLUME_DECREMENT = 0xEA;
constexpr uint32_t FLAG_NULL_STATE = 0x040;  // of a main item's data bits

pthread_mutex_t learn_lock = PTHREAD_MUTEX_INITIALIZER;

// A consumer keyboard: the context of its engine's translation.
enum { CC_SYSTEM_FIELDS_MAX = 8 };
struct cc_dev {
    hid_interface *hi;
    // The input fields off the Consumer page that can report a system key,
    // found once at attach so that no report scans their usage lists;
    // nsystem is -1 when more than fit, and then each report looks.
    const hid_field *system_fields[CC_SYSTEM_FIELDS_MAX];
    int nsystem;
    bool volume_axis;  // the keyboard takes Volume's value: no Volume steps
    // The input thread's: the array field that holds Volume now, else null.
    const hid_field *volume_array;
};

// The consumer and system keys of a keyboard collection, served as a
// consumer collection of their own: a record that stands for that part of
// the collection, with its parser and usage Consumer Control, so that
// cc_attach and cc_recv serve it as they serve any consumer collection.
// Built on the main thread during dispatch and taken away by the keyboard
// collection's detach; read-only while input threads run.
struct cc_part {
    const hid_appcol *keyboard;
    hid_appcol consumer;
    bool attached;  // served: cc_attach took consumer
    cc_part *next;
};
cc_part *parts;

hid_interface *interface_of(const hid_appcol *ha)
{
    hid_interface *hi = static_cast<hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    return hi;
}

// The code of a system key slot, or KBD_NO_KEY for any other slot.
int32_t system_code(uint32_t slot)
{
    auto ext = [](uint32_t make) { return static_cast<int32_t>(KBD_EXTENDED | make); };
    switch (slot) {
    case CC_SYSTEM_SLOT + 0x81: return ext(0x5E);  // System Power Down
    case CC_SYSTEM_SLOT + 0x82: return ext(0x5F);  // System Sleep
    case CC_SYSTEM_SLOT + 0x83: return ext(0x63);  // System Wake Up
    case CC_SYSTEM_SLOT + 0x84: return ext(0x54);  // System Context Menu
    case CC_SYSTEM_SLOT + 0x85: return ext(0x55);  // System Main Menu
    case CC_SYSTEM_SLOT + 0x86: return ext(0x56);  // System App Menu
    case CC_SYSTEM_SLOT + 0x87: return ext(0x57);  // System Menu Help
    case CC_SYSTEM_SLOT + 0x88: return ext(0x58);  // System Menu Exit
    case CC_SYSTEM_SLOT + 0x89: return ext(0x59);  // System Menu Select
    case CC_SYSTEM_SLOT + 0x8A: return ext(0x4D);  // System Menu Right: the Right arrow
    case CC_SYSTEM_SLOT + 0x8B: return ext(0x4B);  // System Menu Left: the Left arrow
    case CC_SYSTEM_SLOT + 0x8C: return ext(0x48);  // System Menu Up: the Up arrow
    case CC_SYSTEM_SLOT + 0x8D: return ext(0x50);  // System Menu Down: the Down arrow
    case CC_SYSTEM_SLOT + 0x8E: return ext(0x5A);  // System Cold Restart
    case CC_SYSTEM_SLOT + 0x8F: return ext(0x62);  // System Warm Restart
    case CC_SYSTEM_SLOT + 0xA9: return ext(0x64);  // System Microphone Mute
    case CC_SYSTEM_SLOT + 0xB5: return ext(0x4C);  // System Display Toggle Int/Ext
    default: return KBD_NO_KEY;
    }
}

// A Generic Desktop usage with a system key.
bool system_usage(uint32_t usage)
{
    return usage >> 16 == PAGE_GENERIC_DESKTOP && (usage & 0xFFFF) <= 0xFF &&
           system_code(CC_SYSTEM_SLOT + (usage & 0xFF)) != KBD_NO_KEY;
}

// A field that can report a system key, on whatever page it stands.
bool system_field(const hid_field *hf)
{
    for (int i = 0; i < hf->hf_nusages; i++)
        if (system_usage(hf->hf_usages[i]))
            return true;
    return false;
}

// The key slots of a report: its non-constant input fields with at least
// one slot on the Consumer page or with a system key.
bool key_field(const hid_field *hf)
{
    if ((hid_field_get_flags(hf) & HID_FLAG_CONSTANT) || hid_field_get_usage_count(hf) < 1)
        return false;
    return hid_field_get_usage_page(hf) == PAGE_CONSUMER || system_field(hf);
}

int key_slots(const hid_report *hr)
{
    int n = 0;
    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT))
        if (key_field(hf))
            n += hid_field_get_usage_count(hf);
    return n;
}

// A Consumer-page field, constant or not, or one with a system key: what
// makes a Consumer Control collection the driver's.
bool consumer_or_system_field(const hid_field *hf)
{
    return hid_field_get_usage_page(hf) == PAGE_CONSUMER || system_field(hf);
}

// Whether one of the collection's input fields is one that pred wants.
bool has_field(const hid_appcol *ha, bool (*pred)(const hid_field *))
{
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr))
        for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
             hf = hid_report_get_next_field(hr, hf, HID_INPUT))
            if (pred(hf))
                return true;
    return false;
}

// The translation of a consumer keyboard's engine.
int32_t cc_key_tr(void *context, uint32_t slot)
{
    const cc_dev *cd = static_cast<const cc_dev *>(context);
    assert(cd != nullptr);
    if (slot >= CC_SYSTEM_SLOT)
        return system_code(slot);
    const int32_t w = cc_tr(cd->hi, slot);
    if (w == KBD_NO_KEY)
        return w;
    // A code with bit 7 set (0xF1 and 0xF2 among the spare codes) is its own
    // break: sent again on the release it would be a second press, as PC
    // keyboards send such keys once, on the press.
    return (w & 0x80) ? static_cast<int32_t>(KBD_NO_BREAK | static_cast<uint32_t>(w)) : w;
}

// The code the configured key map of hi gives usage (below
// CC_KEYMAP_SIZE), 0 for none; -1 without a configured map. The map is the
// device's section's, else the default section's, looked up afresh each
// time (a reload may have brought another), within a read section.
int configured_code(const hid_interface *hi, uint32_t usage)
{
    config_read_section section;
    const device_config *dc = config_live_find_device(hi->vendor, hi->product, hi->ndx);
    const device_config *defaults = config_live_default();
    if (dc && dc->cc_keymap_set)
        return dc->cc_keymap[usage];
    if (defaults->cc_keymap_set)
        return defaults->cc_keymap[usage];
    return -1;
}

// For a keyboard that sends usages: a consumer usage keeps its key where a
// configured map gives it a code, and has none where the map gives it none
// (see the top of this file).
uint32_t remap_usage(void *context, uint32_t usage)
{
    const cc_dev *cd = static_cast<const cc_dev *>(context);
    const uint16_t id = static_cast<uint16_t>(usage);
    if (usage >> 16 != PAGE_CONSUMER || id >= CC_KEYMAP_SIZE)
        return usage;
    return configured_code(cd->hi, id) == 0 ? 0 : usage;
}

// Consumer ids, and the system keys as CC_SYSTEM_SLOT + their Generic
// Desktop id.
const kbd_usages cc_slots = {PAGE_CONSUMER, CC_SYSTEM_SLOT, PAGE_GENERIC_DESKTOP, remap_usage};

// The usages a consumer keyboard is made for: the consumer and system keys
// of its key fields.
bool consumer_key_usage(const hid_field *hf, uint32_t usage)
{
    if (!key_field(hf))
        return false;
    if (system_usage(usage))
        return true;
    return hid_field_get_usage_page(hf) == PAGE_CONSUMER && (usage & 0xFFFF) < CC_SYSTEM_SLOT;
}

// Text gathered in a buffer of the stack and written in large pieces, so
// that learning a key allocates nothing.
struct file_writer {
    int fd;
    char buf[4096];
    size_t len = 0;
    bool failed = false;

    void flush()
    {
        size_t off = 0;
        while (off < len) {
            ssize_t w = write(fd, buf + off, len - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failed = true;
                break;
            }
            off += static_cast<size_t>(w);
        }
        len = 0;
    }
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char piece[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(piece, sizeof piece, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        size_t m = static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1;
        if (len + m > sizeof buf)
            flush();
        std::memcpy(buf + len, piece, m);
        len += m;
    }
};

// The learned map of hi as one device section, replacing the file. With
// learn_lock held. The file is written under another name and renamed over
// the old one, inside the run directory as the daemon made it: a link put
// in its place, or in place of the file, is never written through.
void write_keymap(const hid_interface *hi)
{
    static const char file[] = "cc_keymap";
    char dir[256];
    char path[256];
    const int n = snprintf(dir, sizeof dir, "kelmo.%s", hi->name);
    const int m = snprintf(path, sizeof path, "%s/%s/%s", hi->run_prefix, dir, file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir || m < 0 || static_cast<size_t>(m) >= sizeof path) {
        // A cut path would name another file.
        errno = ENAMETOOLONG;
        syslog(LOG_ERR, "%s[%d] fopen %s failed: %m", hi->name, hi->ndx, path);
        return;
    }
    const int dfd = run_dir_open(hi->run_prefix, dir, false, 0);
    file_writer f;
    f.fd = dfd < 0 ? -1 : run_file_begin(dfd, file, 0644);
    if (f.fd < 0) {
        syslog(LOG_ERR, "%s[%d] fopen %s failed: %m", hi->name, hi->ndx, path);
        if (dfd >= 0)
            close(dfd);
        return;
    }
    f.put("0x%04x:0x%04x={\n", static_cast<unsigned>(hi->vendor), static_cast<unsigned>(hi->product));
    f.put("\tcc_keymap={\n");
    // Only usages with a name can be read back by the configuration parser.
    for (int id = 0; id < cc_usage_names_count && id < CC_LEARNED_MAX; id++) {
        if (!hi->cc_learned_map[id])
            continue;
        f.put("\t\t%s=", cc_usage_names[id]);
        f.put("\"0x%02X\"\n", hi->cc_learned_map[id]);
    }
    f.put("\t}\n}\n");
    f.flush();
    // A file cut short would lose keys learned before; the old one stays.
    if (f.failed) {
        syslog(LOG_ERR, "%s[%d] write %s failed: %m", hi->name, hi->ndx, path);
        run_file_abandon(dfd, file, f.fd);
    } else if (run_file_commit(dfd, file, f.fd) < 0) {
        syslog(LOG_ERR, "%s[%d] rename %s failed: %m", hi->name, hi->ndx, path);
    }
    close(dfd);
}

}  // namespace

int cc_match(hid_appcol *ha)
{
    const hid_interface *hi = interface_of(ha);
    if (config_cc_attach(hi) < 1)
        return 0;
    switch (static_cast<uint32_t>(hid_appcol_get_usage(ha))) {
    case USAGE_CONSUMER_CONTROL: return has_field(ha, consumer_or_system_field) ? 10 : 0;
    case USAGE_SYSTEM_CONTROL: return has_field(ha, system_field) ? 10 : 0;
    default: return 0;
    }
}

// The system-key fields of the reports of from (the collection itself, or
// the keyboard collection whose consumer part cd serves).
static void find_system_fields(cc_dev *cd, const hid_appcol *from)
{
    cd->nsystem = 0;
    for (const hid_report *hr = hid_appcol_get_next_report(from, nullptr); hr;
         hr = hid_appcol_get_next_report(from, hr))
        for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf && cd->nsystem >= 0;
             hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
            if (hid_field_get_usage_page(hf) == PAGE_CONSUMER || !key_field(hf))
                continue;
            if (cd->nsystem == CC_SYSTEM_FIELDS_MAX)
                cd->nsystem = -1;
            else
                cd->system_fields[cd->nsystem++] = hf;
        }
}

// cc_attach for the consumer collection ha whose reports are those of
// from (ha itself, or the keyboard collection whose consumer part ha
// stands for).
static int attach_from(hid_appcol *ha, const hid_appcol *from)
{
    hid_interface *hi = interface_of(ha);
    cc_dev *cd = static_cast<cc_dev *>(std::calloc(1, sizeof *cd));
    const int n = kbd_field_usages(from, consumer_key_usage, nullptr, 0);
    vkbd_usage *vu = static_cast<vkbd_usage *>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof *vu));
    if (!cd || !vu) {
        syslog(LOG_ERR, "calloc failed in cc_attach: %m");
        std::free(cd);
        std::free(vu);
        return -1;
    }
    kbd_field_usages(from, consumer_key_usage, vu, n);
    cd->hi = hi;
    cd->volume_axis = vkbd_has_axes();
    find_system_fields(cd, from);
    const int r = kbd_attach_usages(ha, &cc_slots, vu, n, cc_key_tr, cd);
    std::free(vu);
    if (r != 0) {
        // The engine a failed attach leaves behind keeps no pointer to it.
        if (kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(ha)))
            kd->context = nullptr;
        std::free(cd);
        return -1;
    }
    return 0;
}

int cc_attach(hid_appcol *ha)
{
    return attach_from(ha, ha);
}

int cc_attach_keyboard_keys(hid_appcol *ha)
{
    // A record left by a collection at the same place that no longer
    // exists (the daemon never frees one; tests do) is not this one's.
    for (cc_part *part = parts; part; part = part->next)
        if (part->keyboard == ha)
            part->keyboard = nullptr;
    const hid_interface *hi = interface_of(ha);
    if (static_cast<uint32_t>(hid_appcol_get_usage(ha)) != USAGE_KEYBOARD || config_cc_attach(hi) < 1 ||
        !has_field(ha, key_field))
        return 0;
    cc_part *part = static_cast<cc_part *>(std::calloc(1, sizeof *part));
    if (!part) {
        syslog(LOG_ERR, "calloc failed in cc_attach: %m");
        return -1;
    }
    part->consumer.ha_usage = USAGE_CONSUMER_CONTROL;
    part->consumer.ha_hp = ha->ha_hp;
    // Kept in the list either way, with the engine a failed attach leaves
    // in it (as a collection keeps it), until the keyboard's detach; but
    // served only once attached.
    part->keyboard = ha;
    part->next = parts;
    parts = part;
    // The part's reports are the keyboard collection's.
    if (attach_from(&part->consumer, ha) != 0)
        return -1;
    part->attached = true;
    return 0;
}

void cc_detach(hid_appcol *ha)
{
    const kbd_dev *kd = static_cast<const kbd_dev *>(hid_appcol_get_private(ha));
    if (!kd)
        return;
    void *cd = kd->context;  // null when the engine's attach failed
    kbd_detach(ha);
    std::free(cd);
}

void cc_detach_keyboard_keys(hid_appcol *ha)
{
    for (cc_part **pp = &parts; *pp;) {
        cc_part *part = *pp;
        if (part->keyboard != ha) {
            pp = &part->next;
            continue;
        }
        *pp = part->next;
        cc_detach(&part->consumer);
        std::free(part);
    }
}

void cc_recv_keyboard_keys(hid_appcol *ha, hid_report *hr)
{
    for (cc_part *part = parts; part; part = part->next)
        if (part->keyboard == ha) {
            if (part->attached)
                cc_recv(&part->consumer, hr);
            return;
        }
}

// key_field, with the system-key fields the attach found.
static bool serves(const cc_dev *cd, const hid_field *hf)
{
    if (hid_field_get_usage_page(hf) == PAGE_CONSUMER || cd->nsystem < 0)
        return key_field(hf);
    for (int i = 0; i < cd->nsystem; i++)
        if (cd->system_fields[i] == hf)
            return true;
    return false;
}

// The value Volume's axis takes from a variable field's value v, as the
// kernel's HID input takes it: false when it takes none.
static bool volume_value(const hid_field *hf, int32_t v, int32_t *out)
{
    const int32_t lmin = hf->hf_logical_min, lmax = hf->hf_logical_max;
    if (lmin < lmax && (v < lmin || v > lmax)) {
        if (hid_field_get_flags(hf) & FLAG_NULL_STATE)
            return false;
        v = v < lmin ? lmin : lmax;
    }
    *out = v;
    return true;
}

void cc_recv(hid_appcol *ha, hid_report *hr)
{
    const hid_interface *hi = interface_of(ha);
    cc_dev *cd = static_cast<cc_dev *>(static_cast<const kbd_dev *>(hid_appcol_get_private(ha))->context);
    uint16_t keys[KBD_KEYS_MAX];
    int collected = 0, slots = 0;
    uint16_t taps[KBD_KEYS_MAX];  // keys of relative fields: pressed and released at once
    int ntaps = 0;
    vkbd_event volume = {static_cast<uint32_t>(PAGE_CONSUMER) << 16 | ID_VOLUME, 0};
    int nvolume = 0;  // 1 when the report gives Volume's axis a value

    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
        if (!serves(cd, hf))
            continue;
        const bool consumer = hid_field_get_usage_page(hf) == PAGE_CONSUMER;
        const uint32_t flags = hid_field_get_flags(hf);
        const bool relative = flags & HID_FLAG_RELATIVE;
        const bool array = !(flags & HID_FLAG_VARIABLE);
        bool holds_volume = false;
        bool last_collected = false;
        const int count = hid_field_get_usage_count(hf);
        for (int j = 0; j < count; j++) {
            if (slots == KBD_KEYS_MAX)
                continue;
            slots++;
            uint32_t usage;
            int32_t value;
            hid_field_get_usage_value(hf, j, &usage, &value);
            uint32_t key;
            if (system_usage(usage))
                key = CC_SYSTEM_SLOT + (usage & 0xFF);
            else if (consumer && (usage & 0xFFFF) < CC_SYSTEM_SLOT)
                key = usage & 0xFFFF;
            else
                continue;  // no system key, and no consumer usage that can have a key
            if (key == ID_VOLUME && cd->volume_axis) {
                if (array && value != 0) {
                    holds_volume = true;
                    volume.value = 1;
                    nvolume = 1;
                } else if (!array && volume_value(hf, value, &volume.value)) {
                    nvolume = 1;
                }
                continue;
            }
            if (key == ID_VOLUME && value != 0) {
                cc_process_volume_usage(ha, hr, hf, value);
                continue;
            }
            if (value != 0 && relative) {
                taps[ntaps++] = static_cast<uint16_t>(key);
            } else if (value != 0 && collected < KBD_KEYS_MAX) {
                // The slots of a variable field from its last usage on are
                // one key (the slots past the usage list repeat that
                // usage): collected once.
                if (!array && j >= hf->hf_nusages - 1) {
                    if (last_collected)
                        continue;
                    last_collected = true;
                }
                keys[collected++] = static_cast<uint16_t>(key);
            }
        }
        // An array that held Volume and holds it no more lets it go.
        if (holds_volume) {
            cd->volume_array = hf;
        } else if (cd->volume_array == hf) {
            cd->volume_array = nullptr;
            if (!nvolume) {
                volume.value = 0;
                nvolume = 1;
            }
        }
    }

    std::fill(keys + collected, keys + slots, uint16_t{0});
    if (slots > 0 && verbose >= 2) {
        trace(hi->name, hi->ndx, "hid coeds: ");
        if (collected == 0 && ntaps == 0)
            printf("none");
        for (int k = 0; k < collected; k++)
            printf("0x%02X ", keys[k]);
        for (int k = 0; k < ntaps; k++)
            printf("0x%02X ", taps[k]);
        printf("\n");
    }
    if (ntaps > 0) {
        // The held keys with the taps, then without them: a press and a
        // release of each. The taps' slots hold no key otherwise.
        uint16_t tapped[KBD_KEYS_MAX];
        std::copy(keys, keys + slots, tapped);
        std::copy(taps, taps + ntaps, tapped + collected);
        kbd_input(ha, 0, tapped, slots);
    }
    kbd_input_values(ha, 0, keys, slots, &volume, nvolume);
}

void cc_process_volume_usage(hid_appcol *ha, hid_report *hr, const hid_field *hf, int32_t v)
{
    const hid_interface *hi = interface_of(ha);
    const int n = key_slots(hr);
    if (n > KBD_KEYS_MAX - 1)
        return;

    const uint16_t code = v > 0 ? ID_VOLUME_INCREMENT : ID_VOLUME_DECREMENT;
    uint16_t press[KBD_KEYS_MAX] = {code};
    const uint16_t none[KBD_KEYS_MAX] = {};
    // |v| in 64 bits: the negation of the smallest 32-bit value does not fit.
    // The field's logical range is as far as the control says it can turn
    // in one report; a value beyond it moves only that far.
    int64_t steps = v > 0 ? int64_t{v} : -int64_t{v};
    const int64_t lmin = hf->hf_logical_min, lmax = hf->hf_logical_max;
    const int64_t bound = v > 0 ? std::max<int64_t>(lmax, 0) : std::max<int64_t>(-lmin, 0);
    if (steps > bound) {
        if (verbose >= 1)
            trace(hi->name, hi->ndx, "Volume %d beyond the logical range %lld..%lld: %lld steps dropped\n", v,
                  static_cast<long long>(lmin), static_cast<long long>(lmax),
                  static_cast<long long>(steps - bound));
        steps = bound;
    }
    for (int64_t s = 0; s < steps; s++) {
        kbd_input(ha, 0, press, n);
        if (verbose >= 2)
            trace(hi->name, hi->ndx, "hid codes: 0x%02X (HUG_VOLUME)\n", code);
        kbd_input(ha, 0, none, n);
        if (verbose >= 2)
            trace(hi->name, hi->ndx, "hid codes: none (HUG_VOLUME)\n");
    }
}

int32_t cc_tr(void *context, uint32_t usage)
{
    hid_interface *hi = static_cast<hid_interface *>(context);
    assert(hi != nullptr);
    if (usage >= CC_KEYMAP_SIZE || usage >= CC_LEARNED_MAX)
        return KBD_NO_KEY;

    // A configured map first.
    const int configured = configured_code(hi, usage);
    if (configured >= 0)
        return configured ? configured : KBD_NO_KEY;

    pthread_mutex_lock(&learn_lock);
    if (hi->cc_learned_map[usage]) {
        const int32_t code = hi->cc_learned_map[usage];
        pthread_mutex_unlock(&learn_lock);
        return code;
    }
    if (hi->cc_learned_count > CC_FREE_KEYS - 1) {
        pthread_mutex_unlock(&learn_lock);
        if (verbose >= 1)
            trace(hi->name, hi->ndx, "no more free key for hid key: 0x%x\n", usage);
        return KBD_NO_KEY;
    }
    const uint8_t code = cc_free_keys[hi->cc_learned_count];
    hi->cc_learned_map[usage] = code;
    hi->cc_learned_count++;
    write_keymap(hi);
    pthread_mutex_unlock(&learn_lock);
    if (verbose >= 1)
        trace(hi->name, hi->ndx, "remembered new hid key map: 0x%x => 0x%02x\n", usage, code);
    return code;
}
