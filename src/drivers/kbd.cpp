// Keyboard driver and the key engine it shares with the consumer-control
// driver.
//
// The engine keeps the key state it last sent (prev) and the state to send
// (cur). Each input report replaces cur and sends the difference: modifier
// changes in a fixed order, releases, then presses. Held keys repeat on a
// clock of the engine's own, a counter that the repeat task advances by 25
// every 25 ms: a key pressed at clock t is due once the clock is past
// t + 500, that is at t + 525, and then every 125. The counter wraps after
// some 24 days; deadlines are compared through the sign of their 32-bit
// difference to the clock, which stays right across the wrap.
//
// While no key is held nothing can fall due, so the repeat task then waits
// without a deadline and the clock stands still; the report that leaves a
// key held wakes it, and it ticks every 25 ms from that moment, which puts
// the first repeat 525 ms after the press.
#include "drivers/kbd.h"

#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "drivers/node_advice.h"
#include "hid/hidcore.h"
#include "platform/timespec_add.h"
#include "platform/vkbd.h"
#include "hid/trace.h"

namespace {

constexpr uint32_t USAGE_KEYBOARD = 0x10006;  // Generic Desktop / Keyboard
constexpr uint32_t USAGE_KEYPAD = 0x10007;    // Generic Desktop / Keypad
constexpr uint32_t USAGE_MODIFIERS = 0x700E0; // Keyboard page, Left Control: the modifier field
constexpr uint32_t USAGE_KEY_ARRAY = 0x70000; // Keyboard page, no key: the key array
constexpr int PAGE_KEYBOARD = 0x07;
constexpr int PAGE_LEDS = 0x08;
constexpr uint16_t ID_ERROR_ROLL_OVER = 0x01;  // too many keys down to tell which
constexpr uint16_t ID_LEFT_CONTROL = 0xE0;
constexpr uint16_t ID_RIGHT_GUI = 0xE7;

constexpr int32_t NONE = KBD_NO_KEY;
constexpr int32_t EXT(uint32_t code)
{
    return static_cast<int32_t>(KBD_EXTENDED | code);
}
constexpr int32_t NOBRK(uint32_t code)
{
    return static_cast<int32_t>(KBD_NO_BREAK | code);
}

}  // namespace

const kbd_mod kbd_mod_table[8] = {
    {0x01, 0xE0},  // Left Control
    {0x10, 0xE4},  // Right Control
    {0x02, 0xE1},  // Left Shift
    {0x20, 0xE5},  // Right Shift
    {0x04, 0xE2},  // Left Alt
    {0x40, 0xE6},  // Right Alt
    {0x08, 0xE3},  // Left GUI
    {0x80, 0xE7},  // Right GUI
};

// Set-1 codes by usage, for the virtual keyboards that type set-1 codes
// (the others take the usages as they are). Usages 0x31 and 0x32 (the two
// backslash keys of US and international layouts) share 2B; F24 (0x73) and
// Lang5 (0x94) share 76.
// Mute, Volume Up and Volume Down (0x7F-0x81) send what PC keyboards send
// for their multimedia keys of the same names.
// Execute, Help, Menu, Select, Stop, Again, Undo, Cut, Copy, Paste and Find
// (0x74-0x7E) have no key on a PC keyboard and so no code of their own in
// set 1. They take E0 70 to E0 79 and E0 7B, in usage order: a block of
// extended codes that no PC keyboard sends and that no other usage here or
// code of the consumer-control driver uses. E0 7A is left out because its
// break code would be 0xFA, the keyboard's acknowledge byte; none of the
// block's break codes (E0 F0 to E0 FB without E0 FA) is a prefix or another
// byte a keyboard controller answers with.
// Clear (0x9C) and Keypad Clear (0xD8) are the Delete key of keyboards
// that have them and send Delete's E0 53; Keypad ( and ) (0xB6, 0xB7), which no PC keyboard has
// either, take E0 6E and E0 6F, free in the same way.
constexpr int32_t kbd_usage_table[KBD_USAGES] = {
    /* 0x00 */ NONE, NOBRK(0xFF), NOBRK(0xFC), NONE, 0x1E, 0x30, 0x2E, 0x20,
    /* 0x08 */ 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26,
    /* 0x10 */ 0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14,
    /* 0x18 */ 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x02, 0x03,
    /* 0x20 */ 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    /* 0x28 */ 0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A,
    /* 0x30 */ 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34,
    /* 0x38 */ 0x35, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
    /* 0x40 */ 0x41, 0x42, 0x43, 0x44, 0x57, 0x58, EXT(0x37), 0x46,
    /* 0x48 */ NOBRK(0x00), EXT(0x52), EXT(0x47), EXT(0x49), EXT(0x53), EXT(0x4F), EXT(0x51), EXT(0x4D),
    /* 0x50 */ EXT(0x4B), EXT(0x50), EXT(0x48), 0x45, EXT(0x35), 0x37, 0x4A, 0x4E,
    /* 0x58 */ EXT(0x1C), 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47,
    /* 0x60 */ 0x48, 0x49, 0x52, 0x53, 0x56, EXT(0x5D), EXT(0x5E), 0x59,
    /* 0x68 */ 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B,
    /* 0x70 */ 0x6C, 0x6D, 0x6E, 0x76, EXT(0x70), EXT(0x71), EXT(0x72), EXT(0x73),
    /* 0x78 */ EXT(0x74), EXT(0x75), EXT(0x76), EXT(0x77), EXT(0x78), EXT(0x79), EXT(0x7B), EXT(0x20),
    /* 0x80 */ EXT(0x30), EXT(0x2E), NONE, NONE, NONE, 0x7E, NONE, 0x73,
    /* 0x88 */ 0x70, 0x7D, 0x79, 0x7B, 0x5C, NONE, NONE, NONE,
    /* 0x90 */ NOBRK(0xF2), NOBRK(0xF1), 0x78, 0x77, 0x76, NONE, NONE, NONE,
    /* 0x98 */ NONE, NONE, NONE, NONE, EXT(0x53), NONE, NONE, NONE,
    /* 0xA0 */ NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xA8 */ NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xB0 */ NONE, NONE, NONE, NONE, NONE, NONE, EXT(0x6E), EXT(0x6F),
    /* 0xB8 */ NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xC0 */ NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xC8 */ NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xD0 */ NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xD8 */ EXT(0x53), NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    /* 0xE0 */ 0x1D, 0x2A, 0x38, EXT(0x5B), EXT(0x1D), 0x36, EXT(0x38), EXT(0x5C),
};

namespace {

std::atomic<kbd_sleep_fn> tick_sleep{nullptr};

hid_interface *interface_of(const hid_appcol *ha)
{
    hid_interface *hi = static_cast<hid_interface *>(hid_appcol_get_parser_private(ha));
    assert(hi != nullptr);
    return hi;
}

kbd_dev *dev_of(const hid_appcol *ha)
{
    kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(ha));
    assert(kd != nullptr);
    return kd;
}

// Clock arithmetic wraps instead of overflowing.
int32_t clock_add(int32_t clock, int32_t ms)
{
    return static_cast<int32_t>(static_cast<uint32_t>(clock) + static_cast<uint32_t>(ms));
}

// Whether a deadline has passed: the clock is strictly beyond it.
bool past(int32_t deadline, int32_t clock)
{
    return static_cast<int32_t>(static_cast<uint32_t>(deadline) - static_cast<uint32_t>(clock)) < 0;
}

// The key events of one kbd_write, gathered in the engine's buffer and
// sent at its end as one report's.
struct event_list {
    kbd_dev *kd;
    int n = 0;
    void add(uint16_t slot, int32_t value)
    {
        const kbd_usages &u = kd->usages;
        const uint32_t usage = u.high_slot && slot >= u.high_slot
                                   ? uint32_t{u.high_page} << 16 | static_cast<uint32_t>(slot - u.high_slot)
                                   : uint32_t{u.page} << 16 | slot;
        kd->events[n++] = {usage, value};
    }
};

// The engine's translations for the virtual keyboard: the code word of a
// usage through kbd_tr, and the remap of the driver's usages, if it has one.
int32_t engine_code(void *ctx, uint32_t usage)
{
    const kbd_dev *kd = static_cast<const kbd_dev *>(ctx);
    const kbd_usages &u = kd->usages;
    uint16_t slot = static_cast<uint16_t>(usage);
    if (u.high_slot && usage >> 16 == u.high_page)
        slot = static_cast<uint16_t>(u.high_slot + slot);
    // The keyboard's own translation called directly: the common case.
    if (kd->kbd_tr == kbd_default_tr)
        return kbd_default_tr(nullptr, slot);
    return kd->kbd_tr(kd->context, slot);
}

uint32_t engine_remap(void *ctx, uint32_t usage)
{
    const kbd_dev *kd = static_cast<const kbd_dev *>(ctx);
    return kd->usages.remap(kd->context, usage);
}

bool holds(const uint16_t *keys, int n, uint16_t k)
{
    for (int i = 0; i < n; i++)
        if (keys[i] == k)
            return true;
    return false;
}

bool keyboard_collection(const hid_appcol *ha)
{
    const uint32_t usage = static_cast<uint32_t>(hid_appcol_get_usage(ha));
    return usage == USAGE_KEYBOARD || usage == USAGE_KEYPAD;
}

bool modifier_id(uint32_t id)
{
    return id >= ID_LEFT_CONTROL && id <= ID_RIGHT_GUI;
}

// A slot of a key bitmap: a Keyboard-page usage that is neither "no key"
// nor a modifier. Ids from 0x100 on name no key of the page.
bool bitmap_key(uint32_t usage)
{
    const uint32_t id = usage & 0xFFFF;
    return (usage >> 16) == PAGE_KEYBOARD && id != 0 && id < 0x100 && !modifier_id(id);
}

// The usages a keyboard's virtual keyboard is made for: those of the
// Keyboard page.
bool keyboard_usage(const hid_field *, uint32_t usage)
{
    return usage >> 16 == PAGE_KEYBOARD;
}

// Usage ids below 0x100, as a set.
struct key_set {
    uint64_t w[4] = {};
    void add(uint16_t id) { w[id >> 6] |= uint64_t{1} << (id & 63); }
    bool has(uint16_t id) const { return id < 0x100 && ((w[id >> 6] >> (id & 63)) & 1); }
};

// The bitmap keys of kd brought to those down in this report (pressed, in
// slot order, and down), keeping the order in which they went down, so that
// the key pressed last takes the last slot and repeats as on a key array.
// They follow the n slots of the key array in keys, but for those the array
// holds too. The engine compares as many slots of the last state as of the
// new one, so the state is padded with empty slots to the length of the
// last one, and a key is never left behind in a slot that goes out of use.
// The new count.
int add_bitmap_keys(kbd_dev *kd, uint16_t *keys, int n, const uint16_t *pressed, int np, const key_set &down)
{
    key_set had;
    int m = 0;
    for (int j = 0; j < kd->nbitmap; j++) {
        const uint16_t k = kd->bitmap[j];
        had.add(k);
        if (down.has(k))
            kd->bitmap[m++] = k;
    }
    for (int j = 0; j < np; j++)
        if (!had.has(pressed[j]))
            kd->bitmap[m++] = pressed[j];
    kd->nbitmap = m;

    if (m > 0) {
        key_set in_array;
        for (int i = 0; i < n; i++)
            if (keys[i] < 0x100)
                in_array.add(keys[i]);
        for (int j = 0; j < m && n < KBD_KEYS_MAX; j++)
            if (!in_array.has(kd->bitmap[j]))
                keys[n++] = kd->bitmap[j];
    }
    const int used = n;
    while (n < kd->nused)
        keys[n++] = 0;
    kd->nused = used;
    return n;
}

// Lets the repeat task know when the state just sent holds a key. With mtx held.
void wake_repeat(kbd_dev *kd)
{
    if (kd->held && kd->idle)
        pthread_cond_signal(&kd->wake);
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The repeat task's wait for its next tick: without a deadline while no key
// is held; then until KBD_TICK_MS after the last tick (next), or after the
// wake-up when the task was idle. A task that fell behind by more than a
// tick goes on from now rather than ticking in a burst to catch up. Either
// wait ends early when the record is stopping. With mtx not held.
void wait_for_tick(kbd_dev *kd, timespec *next)
{
    pthread_mutex_lock(&kd->mtx);
    const bool was_idle = !kd->held;
    kd->idle = true;
    while (!kd->held && !kd->stop)
        pthread_cond_wait(&kd->wake, &kd->mtx);
    kd->idle = false;
    if (!kd->stop) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (was_idle)
            *next = now;
        timespec_add_ms(next, KBD_TICK_MS);
        if (before(*next, now))
            *next = now;
        // wake is on the monotonic clock (kbd_attach).
        while (!kd->stop && pthread_cond_timedwait(&kd->wake, &kd->mtx, next) != ETIMEDOUT) {
        }
    }
    pthread_mutex_unlock(&kd->mtx);
}

// Names a task for ps -L and top -H (and for the tests' check that none
// outlives its keyboard) where the system lets a thread be named.
void name_task(pthread_t t, const char *name)
{
#if defined(__linux__)
    pthread_setname_np(t, name);
#else
    (void)t;
    (void)name;
#endif
}

bool stopping(kbd_dev *kd)
{
    pthread_mutex_lock(&kd->mtx);
    const bool stop = kd->stop;
    pthread_mutex_unlock(&kd->mtx);
    return stop;
}

}  // namespace

int kbd_match(hid_appcol *ha)
{
    const hid_interface *hi = interface_of(ha);
    if (config_kbd_attach(hi) < 1)
        return 0;
    const uint32_t usage = static_cast<uint32_t>(hid_appcol_get_usage(ha));
    if (usage == USAGE_KEYBOARD)
        return 10;
    if (usage != USAGE_KEYPAD)
        return 0;
    // A keypad of buttons (tablet frames) has nothing to type; it stays
    // with the driver that takes any collection.
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr))
        for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
             hf = hid_report_get_next_field(hr, hf, HID_INPUT))
            if (hid_field_get_usage_page(hf) == PAGE_KEYBOARD)
                return 10;
    return 0;
}

int kbd_attach(hid_appcol *ha)
{
    const int n = kbd_field_usages(ha, keyboard_usage, nullptr, 0);
    vkbd_usage *vu = static_cast<vkbd_usage *>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof *vu));
    if (!vu) {
        syslog(LOG_ERR, "calloc failed in kbd_attach: %m");
        return -1;
    }
    kbd_field_usages(ha, keyboard_usage, vu, n);
    const int r = kbd_attach_usages(ha, nullptr, vu, n, kbd_default_tr, nullptr);
    std::free(vu);
    return r;
}

int kbd_field_usages(const hid_appcol *ha, bool (*want)(const hid_field *hf, uint32_t usage), vkbd_usage *out,
                     int max)
{
    int n = 0;
    for (const hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr))
        for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
             hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
            const uint32_t flags = hid_field_get_flags(hf);
            if (flags & HID_FLAG_CONSTANT)
                continue;
            const uint32_t vflags = ((flags & HID_FLAG_VARIABLE) ? uint32_t{VKBD_USAGE_VARIABLE} : 0u) |
                                    ((flags & HID_FLAG_RELATIVE) ? uint32_t{VKBD_USAGE_RELATIVE} : 0u);
            for (int i = 0; i < hf->hf_nusages; i++) {
                const uint32_t usage = hf->hf_usages[i];
                if (!want(hf, usage))
                    continue;
                if (out && n < max)
                    out[n] = {usage, hf->hf_logical_min, hf->hf_logical_max, vflags};
                n++;
            }
        }
    return n;
}

int kbd_attach_usages(hid_appcol *ha, const kbd_usages *u, const vkbd_usage *vu, int nvu, kbd_tr_fn tr,
                      void *context)
{
    const hid_interface *hi = interface_of(ha);
    kbd_dev *kd = static_cast<kbd_dev *>(std::calloc(1, sizeof *kd));
    if (!kd) {
        syslog(LOG_ERR, "calloc failed in kbd_attach: %m");
        return -1;
    }
    hid_appcol_set_private(ha, kd);
    // Ready before anything else: kbd_set_tr and kbd_set_context take it.
    pthread_mutex_init(&kd->mtx, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&kd->wake, &ca);
    pthread_condattr_destroy(&ca);

    // The consumer keys of a keyboard collection (not a collection of the
    // parser's) get a device beside the keyboard's: named as the kernel
    // names such a device when it makes one.
    input_identity dev = hi->ident;
    bool own = false;
    for (const hid_appcol *c = ha->ha_hp ? ha->ha_hp->hp_appcols : nullptr; c && !own; c = c->ha_next)
        own = c == ha;
    if (!own)
        dev.applications = 2;
    input_identity id;
    input_identity_for_application(&id, &dev, static_cast<uint32_t>(hid_appcol_get_usage(ha)));
    kd->usages = u ? *u : kbd_usages{PAGE_KEYBOARD, 0, 0, nullptr};
    kd->kbd_tr = tr;
    kd->context = context;
    kd->vcol = {vu, nvu, engine_code, u && u->remap ? engine_remap : nullptr, kd};
    kd->fd = vkbd_open(&kd->vcol, &id);
    kd->vcol.usages = nullptr;  // read at open only
    kd->vcol.nusages = 0;
    if (kd->fd < 0) {
        const int e = errno;
        driver_log_open_failure(hi, vkbd_backend_name(), "/dev/vkbdctl", "vkbd", e);
        if (verbose >= 1 && e == ENOENT && std::strcmp(vkbd_backend_name(), "uinput") != 0)
            trace(hi->name, hi->ndx, "vkbd.ko kernel module not loaded?\n");
        return -1;
    }
    if (verbose >= 1) {
        char name[256];
        if (vkbd_name(kd->fd, name, sizeof name) < 0) {
            syslog(LOG_ERR, "%s[%d] fstat: /dev/vkbdctl: %m", hi->name, hi->ndx);
            return -1;
        }
        trace(hi->name, hi->ndx, "kbd device name: %s\n", name);
    }
    kd->repeat_delay = KBD_REPEAT_DELAY;
    kd->repeat_interval = KBD_REPEAT_INTERVAL;

    // Without its repeat task the keyboard is not attached; without the LED
    // task it types on with LEDs that never change.
    int e = pthread_create(&kd->task, nullptr, kbd_task, kd);
    if (e != 0) {
        errno = e;
        syslog(LOG_ERR, "pthread_create failed: %m");
        kd->task = pthread_t();
        vkbd_close(kd->fd);
        kd->fd = -1;
        return -1;
    }
    name_task(kd->task, "kbd repeat");
    if (keyboard_collection(ha)) {
        e = pthread_create(&kd->status_task, nullptr, kbd_status_task, ha);
        if (e != 0) {
            errno = e;
            syslog(LOG_ERR, "pthread_create failed: %m");
            kd->status_task = pthread_t();
        } else {
            name_task(kd->status_task, "kbd leds");
        }
    }
    return 0;
}

void kbd_detach(hid_appcol *ha)
{
    kbd_dev *kd = static_cast<kbd_dev *>(hid_appcol_get_private(ha));
    if (!kd)
        return;
    pthread_mutex_lock(&kd->mtx);
    kd->stop = true;
    pthread_cond_broadcast(&kd->wake);
    pthread_mutex_unlock(&kd->mtx);
    // The repeat task writes to the keyboard: it ends before the keyboard
    // closes. The LED task waits in vkbd_read until the close.
    if (kd->task != pthread_t())
        pthread_join(kd->task, nullptr);
    if (kd->fd >= 0)
        vkbd_close(kd->fd);
    if (kd->status_task != pthread_t())
        pthread_join(kd->status_task, nullptr);
    pthread_cond_destroy(&kd->wake);
    pthread_mutex_destroy(&kd->mtx);
    std::free(kd);
    hid_appcol_set_private(ha, nullptr);
}

void kbd_set_tr(hid_appcol *ha, kbd_tr_fn tr)
{
    kbd_dev *kd = dev_of(ha);
    pthread_mutex_lock(&kd->mtx);
    kd->kbd_tr = tr;
    pthread_mutex_unlock(&kd->mtx);
}

void kbd_set_context(hid_appcol *ha, void *context)
{
    kbd_dev *kd = dev_of(ha);
    pthread_mutex_lock(&kd->mtx);
    kd->context = context;
    pthread_mutex_unlock(&kd->mtx);
}

void kbd_recv(hid_appcol *ha, hid_report *hr)
{
    const hid_interface *hi = interface_of(ha);
    kbd_dev *kd = dev_of(ha);
    uint8_t mod = 0;
    uint16_t keys[KBD_KEYS_MAX];
    int n = 0;
    bool carries_keys = false, rollover = false;
    uint16_t pressed[KBD_KEYS_MAX];  // bitmap keys down, in slot order
    int np = 0;
    key_set down;

    for (const hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_INPUT); hf;
         hf = hid_report_get_next_field(hr, hf, HID_INPUT)) {
        const uint32_t flags = hid_field_get_flags(hf);
        if (flags & HID_FLAG_CONSTANT)
            continue;
        const int count = hid_field_get_usage_count(hf);
        const uint32_t role = hid_field_get_usage_min(hf);
        const bool variable = flags & HID_FLAG_VARIABLE;
        if (!variable && role == USAGE_KEY_ARRAY) {
            // The key state holds KBD_KEYS_MAX slots; a longer array is cut
            // there, as if the device had declared no more.
            carries_keys = true;
            n = count < KBD_KEYS_MAX ? count : KBD_KEYS_MAX;
            for (int i = 0; i < n; i++) {
                uint32_t usage;
                hid_field_get_usage_value(hf, i, &usage, nullptr);
                keys[i] = static_cast<uint16_t>(usage & 0xFFFF);
                rollover = rollover || keys[i] == ID_ERROR_ROLL_OVER;
            }
            continue;
        }
        if (!variable && role != USAGE_MODIFIERS)
            continue;
        // The modifier field, or a key bitmap: a slot is down when its
        // value is not 0. A modifier usage is its bit of the mask wherever
        // it stands; an array of modifiers names them by usage too.
        for (int i = 0; i < count; i++) {
            uint32_t usage;
            int32_t value;
            hid_field_get_usage_value(hf, i, &usage, &value);
            const uint16_t id = static_cast<uint16_t>(usage & 0xFFFF);
            if ((usage >> 16) == PAGE_KEYBOARD && modifier_id(id)) {
                if (value != 0)
                    mod = static_cast<uint8_t>(mod | (1u << (id - ID_LEFT_CONTROL)));
                continue;
            }
            if (!variable || !bitmap_key(usage))
                continue;
            carries_keys = true;
            if (value == 0)
                continue;
            if (id == ID_ERROR_ROLL_OVER) {
                rollover = true;
            } else if (!down.has(id) && np < KBD_KEYS_MAX) {
                down.add(id);
                pressed[np++] = id;
            }
        }
    }
    // ErrorRollOver: too many keys down for the keyboard to tell which. The
    // keys stay as they were, bitmap order included.
    if (carries_keys && !rollover)
        n = add_bitmap_keys(kd, keys, n, pressed, np, down);

    if (verbose >= 2) {
        trace(hi->name, hi->ndx, "mod(0x%02x) key codes: ", mod);
        for (int i = 0; i < n; i++)
            printf("0x%02x ", keys[i]);
        printf("\n");
    }
    if (rollover)
        kbd_input_mod(ha, mod);
    else
        kbd_input(ha, mod, keys, n);
}

static void write_state(kbd_dev *kd, const vkbd_event *values, int nvalues);

// kbd_input's work, in each of the two entries.
[[gnu::always_inline]] static inline void input_state(hid_appcol *ha, uint8_t mod, const uint16_t *keys, int n,
                                                     const vkbd_event *values, int nvalues)
{
    kbd_dev *kd = dev_of(ha);
    if (n < 0)
        n = 0;
    if (n > KBD_KEYS_MAX)
        n = KBD_KEYS_MAX;
    pthread_mutex_lock(&kd->mtx);
    kd->cur.mod = mod;
    if (n > 0)
        std::memcpy(kd->cur.keys, keys, static_cast<size_t>(n) * sizeof keys[0]);
    kd->nkeys = n;
    write_state(kd, values, nvalues < KBD_VALUES_MAX ? nvalues : KBD_VALUES_MAX);
    wake_repeat(kd);
    pthread_mutex_unlock(&kd->mtx);
}

void kbd_input(hid_appcol *ha, uint8_t mod, const uint16_t *keys, int n)
{
    input_state(ha, mod, keys, n, nullptr, 0);
}

void kbd_input_values(hid_appcol *ha, uint8_t mod, const uint16_t *keys, int n, const vkbd_event *values,
                      int nvalues)
{
    input_state(ha, mod, keys, n, values, nvalues);
}

void kbd_input_mod(hid_appcol *ha, uint8_t mod)
{
    kbd_dev *kd = dev_of(ha);
    pthread_mutex_lock(&kd->mtx);
    kd->cur.mod = mod;
    kbd_write(kd);
    wake_repeat(kd);
    pthread_mutex_unlock(&kd->mtx);
}

void kbd_write(kbd_dev *kd)
{
    write_state(kd, nullptr, 0);
}

// kbd_write, with the values sent after the key changes.
static void write_state(kbd_dev *kd, const vkbd_event *values, int nvalues)
{
    assert(kd != nullptr);
    assert(kd->kbd_tr != nullptr);
    kbd_snapshot &cur = kd->cur;
    const kbd_snapshot &prev = kd->prev;
    const int n = kd->nkeys;

    event_list out{kd};

    // Modifiers, in table order. A press, release or repeat whose usage has
    // no code (kbd_tr gives -1), or a release of a code without a break,
    // sends nothing on the keyboards that type codes (vkbd.h).
    if (cur.mod != prev.mod) {
        for (const kbd_mod &m : kbd_mod_table)
            if ((cur.mod ^ prev.mod) & m.mask)
                out.add(m.usage, (cur.mod & m.mask) ? 1 : 0);
    }

    // Releases: keys of the last state that are gone from every slot.
    for (int i = 0; i < n; i++) {
        const uint16_t k = prev.keys[i];
        if (!k || holds(cur.keys, n, k))
            continue;
        out.add(k, 0);
    }

    // Presses and repeats. A key that is sent pushes the deadline of every
    // other slot KBD_SILENCE ahead, which silences the keys held in the
    // slots before it; the slots after it set their own deadlines in their
    // turn. Only the last slot sent decides what that leaves behind, so the
    // deadlines are pushed once, after the walk: the slots before the last
    // one sent, and the empty slots after it (which have no turn of their
    // own). Each turn reads prev only, so nothing else depends on the order.
    int last_sent = -1;
    bool held = false;
    for (int i = 0; i < n; i++) {
        const uint16_t k = cur.keys[i];
        if (!k)
            continue;
        held = true;
        cur.due[i] = clock_add(kd->clock, kd->repeat_delay);
        int j = 0;
        while (j < n && prev.keys[j] != k)
            j++;
        if (j < n) {
            cur.due[i] = prev.due[j];
            if (!past(cur.due[i], kd->clock))
                continue;
            cur.due[i] = clock_add(kd->clock, kd->repeat_interval);
        }
        out.add(k, j < n ? 2 : 1);
        last_sent = i;  // whether or not a code is written
    }
    if (last_sent >= 0) {
        const int32_t quiet = clock_add(kd->clock, KBD_SILENCE);
        for (int s = 0; s < n; s++)
            if (s < last_sent || (s > last_sent && !cur.keys[s]))
                cur.due[s] = quiet;
    }
    kd->held = held;
    for (int i = 0; i < nvalues; i++)
        kd->events[out.n++] = values[i];
    // The result is not looked at: a lost key is lost.
    if (out.n > 0)
        (void)vkbd_send(kd->fd, &kd->vcol, kd->events, out.n);

    // prev = cur. The two differ at most in the first n slots: an input
    // changes only those, and so does this walk, so the rest of prev is
    // already a copy.
    kd->prev.mod = cur.mod;
    std::memcpy(kd->prev.keys, cur.keys, static_cast<size_t>(n) * sizeof cur.keys[0]);
    std::memcpy(kd->prev.due, cur.due, static_cast<size_t>(n) * sizeof cur.due[0]);
}

int32_t kbd_default_tr(void *, uint32_t usage)
{
    if (usage < KBD_USAGES)
        return kbd_usage_table[usage];
    printf("Invalid keycode(%d) received\n", static_cast<int>(usage));
    return KBD_NO_KEY;
}

void kbd_repeat(kbd_dev *kd)
{
    pthread_mutex_lock(&kd->mtx);
    kbd_write(kd);
    pthread_mutex_unlock(&kd->mtx);
}

void kbd_tick(kbd_dev *kd)
{
    pthread_mutex_lock(&kd->mtx);
    kd->clock = clock_add(kd->clock, KBD_TICK_MS);
    pthread_mutex_unlock(&kd->mtx);
    kbd_repeat(kd);
}

void kbd_set_tick_sleep(kbd_sleep_fn fn)
{
    tick_sleep.store(fn);
}

void *kbd_task(void *arg)
{
    kbd_dev *kd = static_cast<kbd_dev *>(arg);
    assert(kd != nullptr);
    pthread_mutex_lock(&kd->mtx);
    kd->clock = 0;
    pthread_mutex_unlock(&kd->mtx);
    kbd_repeat(kd);
    timespec next = {};
    for (;;) {
        if (kbd_sleep_fn fn = tick_sleep.load())
            fn(kd);
        else
            wait_for_tick(kd, &next);
        if (stopping(kd))
            return nullptr;
        kbd_tick(kd);
    }
}

void *kbd_status_task(void *arg)
{
    hid_appcol *ha = static_cast<hid_appcol *>(arg);
    assert(ha != nullptr);
    const hid_interface *hi = interface_of(ha);
    kbd_dev *kd = dev_of(ha);

    while (!stopping(kd)) {
        unsigned char buf[VKBD_STATUS_MAX];
        const ssize_t r = vkbd_read(kd->fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;  // no more status: the keyboard goes on without LEDs
        }
        if (r == 0)
            return nullptr;  // the end of the status, as for an error
        // A record too short to hold the mask says nothing about the LEDs.
        if (r < VKBD_STATUS_LEDS + 4)
            continue;
        int32_t leds;
        std::memcpy(&leds, buf + VKBD_STATUS_LEDS, sizeof leds);
        if (verbose >= 1)
            trace(hi->name, hi->ndx, "kbd status changed: leds=0x%x\n", static_cast<unsigned>(leds));

        for (hid_report *hr = hid_appcol_get_next_report(ha, nullptr); hr; hr = hid_appcol_get_next_report(ha, hr)) {
            bool has_leds = false;
            for (hid_field *hf = hid_report_get_next_field(hr, nullptr, HID_OUTPUT); hf;
                 hf = hid_report_get_next_field(hr, hf, HID_OUTPUT)) {
                if ((hid_field_get_flags(hf) & HID_FLAG_CONSTANT) || hid_field_get_usage_page(hf) != PAGE_LEDS)
                    continue;
                has_leds = true;
                const int count = hid_field_get_usage_count(hf);
                for (int i = 0; i < count; i++) {
                    uint32_t usage;
                    hid_field_get_usage_value(hf, i, &usage, nullptr);
                    int32_t on;
                    // The slots past the usage list repeat its last LED:
                    // they stay off, as the kernel lights only the first
                    // slot of a LED.
                    if (i >= hf->hf_nusages)
                        usage = 0;
                    switch (usage & 0xFFFF) {
                    case 1: on = (leds & VKBD_LED_NUM) != 0; break;
                    case 2: on = (leds & VKBD_LED_CAPS) != 0; break;
                    case 3: on = (leds & VKBD_LED_SCROLL) != 0; break;
                    default: on = 0; break;  // Compose, Kana and the rest: off
                    }
                    hid_field_set_value(hf, i, on);
                }
            }
            if (has_leds)
                hid_appcol_xfer_data(ha, hr);
        }
    }
    return nullptr;
}
