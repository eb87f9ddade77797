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
#include "drivers/cc.h"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "hid/trace.h"
#include "hid/usage_names.h"
#include "platform/runfiles.h"

const uint8_t cc_free_keys[CC_FREE_KEYS] = {
    0x54, 0x5A, 0x5F, 0x60, 0x62, 0x63, 0x6F, 0x71, 0x72, 0x74, 0x75, 0x7A, 0x7C, 0x7F,  // 0 .. 13
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E,                    // 14 .. 24
    0x76, 0x73, 0x70, 0x7D, 0x79, 0x7B, 0x5C, 0xF2, 0xF1, 0x78, 0x77, 0x76,              // 25 .. 36
};

namespace {

constexpr uint32_t USAGE_CONSUMER_CONTROL = 0xC0001;
constexpr int PAGE_CONSUMER = 0x0C;
constexpr uint16_t ID_VOLUME = 0xE0;
constexpr uint16_t ID_VOLUME_INCREMENT = 0xE9;
constexpr uint16_t ID_VOLUME_DECREMENT = 0xEA;

pthread_mutex_t learn_lock = PTHREAD_MUTEX_INITIALIZER;

hid_interface *interface_of(const hid_appcol *ha)
{
    hid_interface *hi = static_cast<hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    return hi;
}

// The consumer-page slots of a report: its non-constant input fields on
// the Consumer page with at least one slot.
bool consumer_field(const hid_field *hf)
{
    return !(hid_field_get_flags(hf) & HID_FLAG_CONSTANT) && hid_field_get_usage_count(hf) >= 1 &&
           hid_field_get_usage_page(hf) == PAGE_CONSUMER;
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
    if (static_cast<uint32_t>(hid_appcol_get_usage(ha)) != USAGE_CONSUMER_CONTROL)
        return 0;
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr))
        for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
             hf = hid_report_get_next_field(hr, hf, HID_INPUT))
            if (hid_field_get_usage_page(hf) == PAGE_CONSUMER)
                return 10;
    return 0;
}

int cc_attach(hid_appcol *ha)
{
    hid_interface *hi = interface_of(ha);
    if (kbd_attach(ha) != 0)
        return -1;
    kbd_set_context(ha, hi);
    kbd_set_tr(ha, cc_tr);
    return 0;
}

void cc_recv(hid_appcol *ha, hid_report *hr)
{
    const hid_interface *hi = interface_of(ha);
    uint16_t keys[KBD_KEYS_MAX] = {};
    int collected = 0, slots = 0;

    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
        if (!consumer_field(hf))
            continue;
        const int count = hid_field_get_usage_count(hf);
        for (int j = 0; j < count; j++) {
            if (slots == KBD_KEYS_MAX)
                continue;
            slots++;
            uint32_t usage;
            int32_t value;
            hid_field_get_usage_value(hf, j, &usage, &value);
            const uint16_t id = static_cast<uint16_t>(usage & 0xFFFF);
            if (id == ID_VOLUME && value != 0) {
                cc_process_volume_usage(ha, hr, value);
                continue;
            }
            if (value != 0 && collected < KBD_KEYS_MAX)
                keys[collected++] = id;
        }
    }

    if (slots > 0 && verbose >= 2) {
        trace(hi->name, hi->ndx, "hid coeds: ");
        if (collected == 0)
            printf("none");
        for (int k = 0; k < collected; k++)
            printf("0x%02X ", keys[k]);
        printf("\n");
    }
    kbd_input(ha, 0, keys, slots);
}

static const int64_t CC_VOLUME_STEPS_MAX = 255;

void cc_process_volume_usage(hid_appcol *ha, hid_report *hr, int32_t v)
{
    const hid_interface *hi = interface_of(ha);
    int n = 0;
    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT))
        if (consumer_field(hf))
            n += hid_field_get_usage_count(hf);
    if (n > KBD_KEYS_MAX - 1)
        return;

    const uint16_t code = v > 0 ? ID_VOLUME_INCREMENT : ID_VOLUME_DECREMENT;
    uint16_t press[KBD_KEYS_MAX] = {code};
    const uint16_t none[KBD_KEYS_MAX] = {};
    // |v| in 64 bits: the negation of the smallest 32-bit value does not fit.
    // A real control turns a few steps per report; a device that reports
    // billions would hold its input thread for minutes, so one report moves
    // at most CC_VOLUME_STEPS_MAX steps.
    int64_t steps = v > 0 ? int64_t{v} : -int64_t{v};
    if (steps > CC_VOLUME_STEPS_MAX)
        steps = CC_VOLUME_STEPS_MAX;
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

    // A configured map, looked up afresh each time (a reload may have
    // brought another): the device's section first, then the default section.
    const uint8_t *map = nullptr;
    const device_config *dc = config_live_find_device(hi->vendor, hi->product, hi->ndx);
    const device_config *defaults = config_live_default();
    if (dc && dc->cc_keymap_set)
        map = dc->cc_keymap;
    else if (defaults->cc_keymap_set)
        map = defaults->cc_keymap;
    if (map)
        return map[usage] ? map[usage] : KBD_NO_KEY;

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
