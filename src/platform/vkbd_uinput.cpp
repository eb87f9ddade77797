// The virtual keyboard on Linux: one uinput keyboard per open.
//
// Codes come in as set 1 sends them: a make code per press, the make code
// with bit 7 set per release, 0xE0 in front of the extended keys. Each code
// becomes one evdev frame (the key event and SYN_REPORT); a code that names
// no key, or a release of a key that is not down, gives nothing.
//
// System keys. The consumer-control driver types the system keys of the
// Generic Desktop page with fixed extended codes, and each arrives as the
// key the kernel's HID input gives its usage: E0 5E, E0 5F and E0 63 as
// KEY_POWER, KEY_SLEEP and KEY_WAKEUP, the menu arrows as the arrow keys,
// and the keys PC keyboards lack as E0 54 to E0 5A (KEY_CONTEXT_MENU,
// KEY_MENU, KEY_PROG1, KEY_HELP, KEY_EXIT, KEY_SELECT, KEY_POWER2), E0 62
// (KEY_RESTART), E0 64 (KEY_MICMUTE) and E0 4C (KEY_SWITCHVIDEOMODE).
//
// Repeats. The daemon repeats a held key by sending its make code again
// without a break. evdev tells a repeat from a press by the value 2, and
// the input core drops a second value 1 for a key already down, so such a
// make code is sent as a repeat (value 2): consoles and clients that act on
// kernel repeats see it, and those that repeat on their own ignore it. The
// keyboard itself must not repeat: the input core repeats in software only
// for devices with EV_REP, so EV_REP is never set and nothing else would
// turn it on (EVIOCSREP refuses a device without it).
//
// Keys without a break code. Pause (0x00 here), Hangeul (0xF2) and Hanja
// (0xF1) send a make code and never a break, so they become a press and a
// release at once. 0xF1 and 0xF2 are also the break codes of 0x71 and 0x72,
// which the consumer-control driver may hand out as codes of its own: while
// 0x71 or 0x72 is down, 0xF1 or 0xF2 releases it. The same rule makes 0xFF
// and 0xFC (the keyboard's overrun and self-test failure codes) the
// releases of 0x7F and 0x7C while those are down, and nothing otherwise.
//
// The spare codes a PC keyboard never sends without a meaning of its own
// (0x54, 0x5A, 0x5F, ... that the consumer-control driver hands out for
// learned keys) become KEY_MACRO1 onwards in code order, so that a desktop
// can bind them. 0x76, both F24 and Lang5 on a PC keyboard, is KEY_F24
// unless the keyboard driver says it stands for Lang5 (below).
//
// E0 70 to E0 79 and E0 7B are the keyboard driver's codes for the
// Keyboard-page keys that PC keyboards lack (Execute, Help, Menu, Select,
// Stop, Again, Undo, Cut, Copy, Paste, Find): KEY_OPEN, KEY_HELP,
// KEY_PROPS, KEY_FRONT, KEY_STOP, KEY_AGAIN, KEY_UNDO, KEY_CUT, KEY_COPY,
// KEY_PASTE and KEY_FIND, the keys the kernel's HID input gives them.
//
// Consumer keys. The consumer-control driver types Consumer-page usages
// with spare or configured plain codes, and tells the keyboard which usage
// each code stands for (vkbd_set_usage) before it sends it. Such a code is
// the key the kernel's HID input gives that usage (KEY_VOLUMEUP, KEY_MUTE,
// KEY_WWW, ...), so that desktops see what the device's own kernel driver
// would have sent. A usage the kernel gives no key, the kernel's HID input
// ignores; so does this keyboard: a code bound to it gives no event at all,
// neither its press, nor its repeats, nor its release (a silent code that is
// down is remembered, so that its break is no tap of 0xF1 or 0xF2). 0xF1
// and 0xF2 have no break of their own: bound to a usage, each of them is a
// press and a release of its key, unless it is the release of a held 0x71
// or 0x72.
//
// Shared keyboard codes. 0x2B stands for usages 0x31 and 0x32 (both
// KEY_BACKSLASH) and 0x76 for F24 (0x73) and Lang5 (0x94, which the kernel
// makes KEY_ZENKAKUHANKAKU); the keyboard driver binds those codes to the
// Keyboard-page usage they stand for before it sends them, as the
// consumer-control driver does for its codes.
//
// LEDs. When the console or a client sets a LED of the device, the input
// core writes an EV_LED event (and nothing for a LED that does not change)
// to the uinput descriptor; every other type that arrives there (EV_MSC and
// the like) is ignored. A read takes all events that are waiting, applies
// the LED events among them to the keyboard's mask, and returns one status
// record when there was at least one.
#include "platform/platform_caps.h"
#if KELMO_HAVE_UINPUT  // uinput exists only on Linux

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/uinput.h"
#include "platform/vkbd_backend.h"

static_assert(KEY_CNT <= sizeof(vkbd_xlate::down) * 8, "every key code fits the down mask");

namespace {

// evdev keys of the set-1 make codes 0x00 .. 0x7F without a prefix. 0x01 to
// 0x58 are the keys evdev numbers after them; MACRO marks the spare codes.
constexpr uint16_t MACRO = 0xFFFF;
constexpr uint16_t plain_keys[128] = {
    // 0x00: Pause (the daemon's code for it), then Esc, 1 .. 0, -, =, Backspace, Tab
    KEY_PAUSE, KEY_ESC, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6,
    KEY_7, KEY_8, KEY_9, KEY_0, KEY_MINUS, KEY_EQUAL, KEY_BACKSPACE, KEY_TAB,
    // 0x10
    KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I,
    KEY_O, KEY_P, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_ENTER, KEY_LEFTCTRL, KEY_A, KEY_S,
    // 0x20
    KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L, KEY_SEMICOLON,
    KEY_APOSTROPHE, KEY_GRAVE, KEY_LEFTSHIFT, KEY_BACKSLASH, KEY_Z, KEY_X, KEY_C, KEY_V,
    // 0x30
    KEY_B, KEY_N, KEY_M, KEY_COMMA, KEY_DOT, KEY_SLASH, KEY_RIGHTSHIFT, KEY_KPASTERISK,
    KEY_LEFTALT, KEY_SPACE, KEY_CAPSLOCK, KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5,
    // 0x40
    KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_NUMLOCK, KEY_SCROLLLOCK, KEY_KP7,
    KEY_KP8, KEY_KP9, KEY_KPMINUS, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KPPLUS, KEY_KP1,
    // 0x50
    KEY_KP2, KEY_KP3, KEY_KP0, KEY_KPDOT, MACRO, MACRO, KEY_102ND, KEY_F11,
    KEY_F12, KEY_KPEQUAL, MACRO, MACRO, KEY_KPJPCOMMA, MACRO, MACRO, MACRO,
    // 0x60
    MACRO, MACRO, MACRO, MACRO, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
    KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, MACRO,
    // 0x70
    KEY_KATAKANAHIRAGANA, MACRO, MACRO, KEY_RO, MACRO, MACRO, KEY_F24, KEY_HIRAGANA,
    KEY_KATAKANA, KEY_HENKAN, MACRO, KEY_MUHENKAN, MACRO, KEY_YEN, KEY_KPCOMMA, MACRO,
};

// evdev keys after 0xE0: the keys of the daemon's own table and the usual
// multimedia keys of PC keyboards. 0x2A and 0x36 (the fake shifts that PC
// keyboards wrap around some extended keys) name nothing.
uint16_t extended_key(uint8_t make)
{
    switch (make) {
    case 0x10: return KEY_PREVIOUSSONG;
    case 0x19: return KEY_NEXTSONG;
    case 0x1C: return KEY_KPENTER;
    case 0x1D: return KEY_RIGHTCTRL;
    case 0x20: return KEY_MUTE;
    case 0x21: return KEY_CALC;
    case 0x22: return KEY_PLAYPAUSE;
    case 0x24: return KEY_STOPCD;
    case 0x2E: return KEY_VOLUMEDOWN;
    case 0x30: return KEY_VOLUMEUP;
    case 0x32: return KEY_HOMEPAGE;
    case 0x35: return KEY_KPSLASH;
    case 0x37: return KEY_SYSRQ;
    case 0x38: return KEY_RIGHTALT;
    case 0x46: return KEY_PAUSE;  // Ctrl+Break
    case 0x47: return KEY_HOME;
    case 0x48: return KEY_UP;
    case 0x49: return KEY_PAGEUP;
    case 0x4B: return KEY_LEFT;
    case 0x4C: return KEY_SWITCHVIDEOMODE;  // System Display Toggle Int/Ext
    case 0x4D: return KEY_RIGHT;
    case 0x4F: return KEY_END;
    case 0x50: return KEY_DOWN;
    case 0x51: return KEY_PAGEDOWN;
    case 0x52: return KEY_INSERT;
    case 0x53: return KEY_DELETE;
    case 0x54: return KEY_CONTEXT_MENU;  // System Context Menu
    case 0x55: return KEY_MENU;          // System Main Menu
    case 0x56: return KEY_PROG1;         // System App Menu
    case 0x57: return KEY_HELP;          // System Menu Help
    case 0x58: return KEY_EXIT;          // System Menu Exit
    case 0x59: return KEY_SELECT;        // System Menu Select
    case 0x5A: return KEY_POWER2;        // System Cold Restart
    case 0x5B: return KEY_LEFTMETA;
    case 0x5C: return KEY_RIGHTMETA;
    case 0x5D: return KEY_COMPOSE;
    case 0x5E: return KEY_POWER;
    case 0x5F: return KEY_SLEEP;
    case 0x62: return KEY_RESTART;  // System Warm Restart
    case 0x63: return KEY_WAKEUP;
    case 0x64: return KEY_MICMUTE;  // System Microphone Mute
    case 0x65: return KEY_SEARCH;
    case 0x66: return KEY_BOOKMARKS;
    case 0x67: return KEY_REFRESH;
    case 0x68: return KEY_STOP;
    case 0x69: return KEY_FORWARD;
    case 0x6A: return KEY_BACK;
    case 0x6B: return KEY_COMPUTER;
    case 0x6C: return KEY_MAIL;
    case 0x6D: return KEY_MEDIA;
    case 0x6E: return KEY_KPLEFTPAREN;   // Keypad (
    case 0x6F: return KEY_KPRIGHTPAREN;  // Keypad )
    case 0x70: return KEY_OPEN;   // Execute
    case 0x71: return KEY_HELP;
    case 0x72: return KEY_PROPS;  // Menu
    case 0x73: return KEY_FRONT;  // Select
    case 0x74: return KEY_STOP;
    case 0x75: return KEY_AGAIN;
    case 0x76: return KEY_UNDO;
    case 0x77: return KEY_CUT;
    case 0x78: return KEY_COPY;
    case 0x79: return KEY_PASTE;
    case 0x7B: return KEY_FIND;
    default: return 0;
    }
}

// KEY_MACRO1 + n for the n-th spare code of plain_keys.
uint16_t macro_key(uint8_t make)
{
    uint16_t n = 0;
    for (uint8_t c = 0; c < make; c++)
        if (plain_keys[c] == MACRO)
            n++;
    return static_cast<uint16_t>(KEY_MACRO1 + n);
}

// Bit n of a set kept in 64-bit words.
bool bit_of(const uint64_t *set, unsigned n)
{
    return (set[n / 64] >> (n % 64)) & 1;
}

void set_bit(uint64_t *set, unsigned n, bool on)
{
    if (on)
        set[n / 64] |= uint64_t{1} << (n % 64);
    else
        set[n / 64] &= ~(uint64_t{1} << (n % 64));
}

bool is_down(const vkbd_xlate *st, uint16_t key)
{
    return bit_of(st->down, key);
}

void set_down(vkbd_xlate *st, uint16_t key, bool down)
{
    set_bit(st->down, key, down);
}

// The events of a make (down) or break code of key.
int key_events(vkbd_xlate *st, uint16_t key, bool make, vkbd_key_event out[2])
{
    if (!key)
        return 0;
    if (make) {
        out[0] = {key, is_down(st, key) ? 2 : 1};
        set_down(st, key, true);
        return 1;
    }
    if (!is_down(st, key))
        return 0;
    set_down(st, key, false);
    out[0] = {key, 0};
    return 1;
}

// A key that sends no break code: pressed and released at once.
int tap(vkbd_xlate *st, uint16_t key, vkbd_key_event out[2])
{
    set_down(st, key, false);
    out[0] = {key, 1};
    out[1] = {key, 0};
    return 2;
}

// The key a plain code stands for on this keyboard; 0 for a code bound to
// a usage without a key.
uint16_t plain_key(const vkbd_xlate *st, uint8_t make)
{
    const uint16_t k = st->code_key[make];
    if (k == VKBD_SILENT)
        return 0;
    return k ? k : vkbd_set1_key(make, false);
}

// A code bound to a usage without a key, down.
bool silent_down(const vkbd_xlate *st, uint8_t make)
{
    return bit_of(st->silent, make);
}

void set_silent_down(vkbd_xlate *st, uint8_t make, bool down)
{
    set_bit(st->silent, make, down);
}

// Consumer-page usages and their keys, as the kernel's HID input maps them,
// in usage order. Volume (0xE0) is no key: the consumer-control driver
// turns its steps into Volume Increment and Volume Decrement.
struct usage_key {
    uint16_t id;
    uint16_t key;
};
constexpr usage_key consumer_keys[] = {
    {0x030, KEY_POWER},          {0x031, KEY_RESTART},        {0x032, KEY_SLEEP},
    {0x034, KEY_SLEEP},          {0x035, KEY_KBDILLUMTOGGLE}, {0x036, BTN_MISC},  // Function Buttons
    {0x040, KEY_MENU},
    {0x041, KEY_SELECT},         {0x042, KEY_UP},             {0x043, KEY_DOWN},
    {0x044, KEY_LEFT},           {0x045, KEY_RIGHT},          {0x046, KEY_ESC},
    {0x047, KEY_KPPLUS},         {0x048, KEY_KPMINUS},        {0x060, KEY_INFO},
    {0x061, KEY_SUBTITLE},       {0x063, KEY_VCR},            {0x065, KEY_CAMERA},
    {0x069, KEY_RED},            {0x06A, KEY_GREEN},          {0x06B, KEY_BLUE},
    {0x06C, KEY_YELLOW},         {0x06D, KEY_ASPECT_RATIO},   {0x06F, KEY_BRIGHTNESSUP},
    {0x070, KEY_BRIGHTNESSDOWN}, {0x072, KEY_BRIGHTNESS_TOGGLE}, {0x073, KEY_BRIGHTNESS_MIN},
    {0x074, KEY_BRIGHTNESS_MAX}, {0x075, KEY_BRIGHTNESS_AUTO}, {0x079, KEY_KBDILLUMUP},
    {0x07A, KEY_KBDILLUMDOWN},   {0x07C, KEY_KBDILLUMTOGGLE}, {0x082, KEY_VIDEO_NEXT},
    {0x083, KEY_LAST},           {0x084, KEY_ENTER},          {0x088, KEY_PC},
    {0x089, KEY_TV},             {0x08A, KEY_WWW},            {0x08B, KEY_DVD},
    {0x08C, KEY_PHONE},          {0x08D, KEY_PROGRAM},        {0x08E, KEY_VIDEOPHONE},
    {0x08F, KEY_GAMES},          {0x090, KEY_MEMO},           {0x091, KEY_CD},
    {0x092, KEY_VCR},            {0x093, KEY_TUNER},          {0x094, KEY_EXIT},
    {0x095, KEY_HELP},           {0x096, KEY_TAPE},           {0x097, KEY_TV2},
    {0x098, KEY_SAT},            {0x09A, KEY_PVR},            {0x09C, KEY_CHANNELUP},
    {0x09D, KEY_CHANNELDOWN},    {0x0A0, KEY_VCR2},           {0x0B0, KEY_PLAY},
    {0x0B1, KEY_PAUSE},          {0x0B2, KEY_RECORD},         {0x0B3, KEY_FASTFORWARD},
    {0x0B4, KEY_REWIND},         {0x0B5, KEY_NEXTSONG},       {0x0B6, KEY_PREVIOUSSONG},
    {0x0B7, KEY_STOPCD},         {0x0B8, KEY_EJECTCD},        {0x0B9, KEY_SHUFFLE},
    {0x0BC, KEY_MEDIA_REPEAT},   {0x0BF, KEY_SLOW},           {0x0CD, KEY_PLAYPAUSE},
    {0x0CF, KEY_VOICECOMMAND},   {0x0D8, KEY_DICTATE},        {0x0D9, KEY_EMOJI_PICKER},
    {0x0E2, KEY_MUTE},           {0x0E5, KEY_BASSBOOST},      {0x0E9, KEY_VOLUMEUP},
    {0x0EA, KEY_VOLUMEDOWN},     {0x0F5, KEY_SLOW},           {0x181, KEY_BUTTONCONFIG},
    {0x182, KEY_BOOKMARKS},      {0x183, KEY_CONFIG},         {0x184, KEY_WORDPROCESSOR},
    {0x185, KEY_EDITOR},         {0x186, KEY_SPREADSHEET},    {0x187, KEY_GRAPHICSEDITOR},
    {0x188, KEY_PRESENTATION},   {0x189, KEY_DATABASE},       {0x18A, KEY_MAIL},
    {0x18B, KEY_NEWS},           {0x18C, KEY_VOICEMAIL},      {0x18D, KEY_ADDRESSBOOK},
    {0x18E, KEY_CALENDAR},       {0x18F, KEY_TASKMANAGER},    {0x190, KEY_JOURNAL},
    {0x191, KEY_FINANCE},        {0x192, KEY_CALC},           {0x193, KEY_PLAYER},
    {0x194, KEY_FILE},           {0x196, KEY_WWW},            {0x199, KEY_CHAT},
    {0x19C, KEY_LOGOFF},         {0x19E, KEY_COFFEE},         {0x19F, KEY_CONTROLPANEL},
    {0x1A2, KEY_APPSELECT},      {0x1A3, KEY_NEXT},           {0x1A4, KEY_PREVIOUS},
    {0x1A6, KEY_HELP},           {0x1A7, KEY_DOCUMENTS},      {0x1AB, KEY_SPELLCHECK},
    {0x1AE, KEY_KEYBOARD},       {0x1B1, KEY_SCREENSAVER},    {0x1B4, KEY_FILE},
    {0x1B6, KEY_IMAGES},         {0x1B7, KEY_AUDIO},          {0x1B8, KEY_VIDEO},
    {0x1BC, KEY_MESSENGER},      {0x1BD, KEY_INFO},           {0x1CB, KEY_ASSISTANT},
    {0x201, KEY_NEW},            {0x202, KEY_OPEN},           {0x203, KEY_CLOSE},
    {0x204, KEY_EXIT},           {0x207, KEY_SAVE},           {0x208, KEY_PRINT},
    {0x209, KEY_PROPS},          {0x21A, KEY_UNDO},           {0x21B, KEY_COPY},
    {0x21C, KEY_CUT},            {0x21D, KEY_PASTE},          {0x21F, KEY_FIND},
    {0x221, KEY_SEARCH},         {0x222, KEY_GOTO},           {0x223, KEY_HOMEPAGE},
    {0x224, KEY_BACK},           {0x225, KEY_FORWARD},        {0x226, KEY_STOP},
    {0x227, KEY_REFRESH},        {0x22A, KEY_BOOKMARKS},      {0x22D, KEY_ZOOMIN},
    {0x22E, KEY_ZOOMOUT},        {0x22F, KEY_ZOOMRESET},      {0x232, KEY_FULL_SCREEN},
    {0x233, KEY_SCROLLUP},       {0x234, KEY_SCROLLDOWN},     {0x23D, KEY_EDIT},
    {0x25F, KEY_CANCEL},         {0x269, KEY_INSERT},         {0x26A, KEY_DELETE},
    {0x279, KEY_REDO},           {0x289, KEY_REPLY},          {0x28B, KEY_FORWARDMAIL},
    {0x28C, KEY_SEND},           {0x29D, KEY_KBD_LAYOUT_NEXT}, {0x29F, KEY_SCALE},
    {0x2A2, KEY_ALL_APPLICATIONS},
};

// Keyboard-page usages whose set-1 code the keyboard driver shares with
// another usage, and the keys the kernel's HID input gives them. The driver
// binds only those; any other Keyboard-page usage has its code of its own.
constexpr usage_key keyboard_keys[] = {
    {0x031, KEY_BACKSLASH}, {0x032, KEY_BACKSLASH}, {0x073, KEY_F24}, {0x094, KEY_ZENKAKUHANKAKU},
};

template <size_t N>
constexpr bool in_usage_order(const usage_key (&t)[N])
{
    for (size_t i = 1; i < N; i++)
        if (t[i - 1].id >= t[i].id)
            return false;
    return true;
}
static_assert(in_usage_order(consumer_keys) && in_usage_order(keyboard_keys), "looked up by binary search");

template <size_t N>
uint16_t find_key(const usage_key (&t)[N], uint16_t id)
{
    const usage_key *it =
        std::lower_bound(t, t + N, id, [](const usage_key &uk, uint16_t v) { return uk.id < v; });
    return it != t + N && it->id == id ? it->key : 0;
}

// Every key the tables can produce, built once.
struct key_list {
    uint16_t keys[512];
    int n = 0;
    key_list()
    {
        auto add = [this](uint16_t k) {
            if (!k)
                return;
            for (int i = 0; i < n; i++)
                if (keys[i] == k)
                    return;
            if (n < static_cast<int>(sizeof keys / sizeof keys[0]))
                keys[n++] = k;
        };
        for (int c = 0; c < 128; c++) {
            add(vkbd_set1_key(static_cast<uint8_t>(c), false));
            add(vkbd_set1_key(static_cast<uint8_t>(c), true));
        }
        add(KEY_HANGEUL);
        add(KEY_HANJA);
        for (const usage_key &uk : consumer_keys)
            add(uk.key);
        for (const usage_key &uk : keyboard_keys)
            add(uk.key);
    }
};

}  // namespace

uint16_t vkbd_set1_key(uint8_t make, bool extended)
{
    if (make > 0x7F)
        return 0;
    if (extended)
        return extended_key(make);
    return plain_keys[make] == MACRO ? macro_key(make) : plain_keys[make];
}

int vkbd_xlate_code(vkbd_xlate *st, int32_t code32, vkbd_key_event out[2])
{
    if (code32 < 0 || code32 > 0xFF) {
        st->prefix = 0;
        return 0;
    }
    const uint8_t code = static_cast<uint8_t>(code32);

    // Pause as PC keyboards send it: E1 1D 45 (its make) and E1 9D C5 (its
    // break, which comes at once). Both pairs end with the key tapped once.
    if (st->prefix == 0xE1) {
        if (st->e1_left == 2) {
            st->e1_first = code;
            st->e1_left = 1;
            return 0;
        }
        st->prefix = 0;
        st->e1_left = 0;
        if (st->e1_first == 0x1D && code == 0x45)
            return tap(st, KEY_PAUSE, out);
        return 0;
    }
    if (code == 0xE0) {
        st->prefix = 0xE0;
        return 0;
    }
    if (code == 0xE1) {
        st->prefix = 0xE1;
        st->e1_left = 2;
        return 0;
    }

    const bool extended = st->prefix == 0xE0;
    st->prefix = 0;
    const uint8_t make = code & 0x7F;
    const bool is_make = !(code & 0x80);
    if (extended)
        return key_events(st, vkbd_set1_key(make, true), is_make, out);

    if (code == 0x00)
        return tap(st, KEY_PAUSE, out);
    if (!is_make) {
        const uint16_t key = plain_key(st, make);
        if (key && is_down(st, key))
            return key_events(st, key, false, out);
        if (silent_down(st, make)) {
            set_silent_down(st, make, false);
            return 0;
        }
        if (st->code_key[code] == VKBD_SILENT)
            return 0;
        if (st->code_key[code])
            return tap(st, st->code_key[code], out);
        if (code == 0xF2)
            return tap(st, KEY_HANGEUL, out);
        if (code == 0xF1)
            return tap(st, KEY_HANJA, out);
        return 0;
    }
    if (st->code_key[make] == VKBD_SILENT) {
        set_silent_down(st, make, true);
        return 0;
    }
    return key_events(st, plain_key(st, make), true, out);
}

uint16_t vkbd_usage_key(uint32_t usage)
{
    const uint16_t id = static_cast<uint16_t>(usage);
    switch (usage >> 16) {
    case 0x07: return find_key(keyboard_keys, id);
    case 0x0C: return find_key(consumer_keys, id);
    default: return 0;
    }
}

void vkbd_xlate_set_usage(vkbd_xlate *st, uint8_t code, uint32_t usage)
{
    if (usage == 0) {
        st->code_key[code] = 0;
        return;
    }
    const uint16_t key = vkbd_usage_key(usage);
    st->code_key[code] = key ? key : VKBD_SILENT;
}

const uint16_t *vkbd_xlate_keys(int *n)
{
    static const key_list list;
    *n = list.n;
    return list.keys;
}

namespace {

// One keyboard. The descriptors are closed with the last reference, so that
// a read still waiting when the handle is closed never touches a descriptor
// number that may already name something else.
struct unit {
    int fd = -1;
    int wake = -1;  // eventfd: closing the handle wakes the read
    bool closed = false;
    vkbd_xlate st = {};
    int32_t leds = 0;
    ~unit()
    {
        if (wake >= 0)
            close(wake);
        if (fd >= 0)
            close(fd);
    }
};

// Made once and never destroyed, so that a read still waiting at exit finds
// the table where it was.
std::mutex &units_lock = *new std::mutex;
std::map<int, std::shared_ptr<unit>> &units = *new std::map<int, std::shared_ptr<unit>>;  // guarded by units_lock

int setup_device(int fd, const input_identity *id)
{
    // No EV_REP: see the top of this file. No EV_MSC either: the scan codes
    // are the daemon's, not the kernel's.
    for (int type : {EV_SYN, EV_KEY, EV_LED})
        if (uinput_set_bit(fd, UI_SET_EVBIT, type) < 0)
            return -1;
    int n;
    const uint16_t *keys = vkbd_xlate_keys(&n);
    for (int i = 0; i < n; i++)
        if (uinput_set_bit(fd, UI_SET_KEYBIT, keys[i]) < 0)
            return -1;
    for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL})
        if (uinput_set_bit(fd, UI_SET_LEDBIT, led) < 0)
            return -1;
    return uinput_create(fd, id, "kelmo keyboard");
}

int uinput_open(const input_identity *id)
{
    auto u = std::make_shared<unit>();
    // Non-blocking: the LED read waits in poll(), together with the wake-up.
    u->fd = uinput_open_node(O_RDWR);
    if (u->fd < 0)
        return -1;
    u->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (u->wake < 0 || setup_device(u->fd, id) < 0) {
        const int e = errno;
        u.reset();
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> g(units_lock);
    units[u->fd] = u;
    return u->fd;
}

std::shared_ptr<unit> find_unit(int fd)
{
    std::lock_guard<std::mutex> g(units_lock);
    auto it = units.find(fd);
    return it == units.end() ? nullptr : it->second;
}

ssize_t uinput_write(int fd, const int32_t *codes, int ncodes)
{
    // Per code at most two key events, each in a frame of its own.
    input_event ev[VKBD_RECORD_MAX / 4 * 4];
    int n = 0;
    std::lock_guard<std::mutex> g(units_lock);
    auto it = units.find(fd);
    if (it == units.end()) {
        errno = EBADF;
        return -1;
    }
    unit &u = *it->second;
    for (int i = 0; i < ncodes; i++) {
        vkbd_key_event ke[2];
        const int k = vkbd_xlate_code(&u.st, codes[i], ke);
        for (int j = 0; j < k; j++) {
            uinput_add_event(ev, &n, EV_KEY, ke[j].code, ke[j].value);
            uinput_add_event(ev, &n, EV_SYN, SYN_REPORT, 0);
        }
    }
    if (n > 0 && uinput_write_events(u.fd, ev, n) < 0)
        return -1;
    return static_cast<ssize_t>(ncodes) * 4;
}

int led_bit(uint16_t code)
{
    switch (code) {
    case LED_CAPSL: return VKBD_LED_CAPS;
    case LED_NUML: return VKBD_LED_NUM;
    case LED_SCROLLL: return VKBD_LED_SCROLL;
    default: return 0;
    }
}

ssize_t uinput_read(int fd, void *buf, size_t size)
{
    std::shared_ptr<unit> u = find_unit(fd);
    if (!u) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        // Without the lock: the wait can be long, and writes go on meanwhile.
        pollfd p[2] = {{u->wake, POLLIN, 0}, {u->fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            return -1;  // EINTR included: the caller asks again
        {
            std::lock_guard<std::mutex> g(units_lock);
            if (u->closed) {
                errno = EBADF;
                return -1;
            }
        }
        if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            errno = ENODEV;
            return -1;
        }
        if (!(p[1].revents & POLLIN))
            continue;
        input_event ev[16];
        ssize_t r = read(u->fd, ev, sizeof ev);
        if (r < 0) {
            if (errno == EAGAIN)
                continue;
            return -1;
        }
        if (r == 0)
            return 0;
        const int n = static_cast<int>(r / static_cast<ssize_t>(sizeof ev[0]));
        vkbd_status vs = {};
        bool seen = false;
        {
            std::lock_guard<std::mutex> g(units_lock);
            for (int i = 0; i < n; i++) {
                if (ev[i].type != EV_LED)
                    continue;
                const int bit = led_bit(ev[i].code);
                if (!bit)
                    continue;
                seen = true;
                if (ev[i].value)
                    u->leds |= bit;
                else
                    u->leds &= ~bit;
            }
            vs.vs_leds = u->leds;
        }
        if (!seen)
            continue;
        const size_t len = std::min(size, sizeof vs);
        std::memcpy(buf, &vs, len);
        return static_cast<ssize_t>(len);
    }
}

// The event node of the keyboard when the kernel has made one, else the
// input device's sysfs name.
int uinput_name(int fd, char *buf, size_t size)
{
    std::shared_ptr<unit> u = find_unit(fd);
    if (!u) {
        errno = EBADF;
        return -1;
    }
    return uinput_device_name(u->fd, buf, size);
}

int uinput_set_usage(int fd, uint8_t code, uint32_t usage)
{
    std::lock_guard<std::mutex> g(units_lock);
    auto it = units.find(fd);
    if (it == units.end()) {
        errno = EBADF;
        return -1;
    }
    vkbd_xlate_set_usage(&it->second->st, code, usage);
    return 0;
}

int uinput_close(int fd)
{
    std::shared_ptr<unit> u;
    {
        std::lock_guard<std::mutex> g(units_lock);
        auto it = units.find(fd);
        if (it == units.end()) {
            errno = EBADF;
            return -1;
        }
        u = it->second;
        u->closed = true;
        units.erase(it);
    }
    // The device goes at once; the descriptors go with the last reference.
    ioctl(u->fd, UI_DEV_DESTROY);
    const uint64_t one = 1;
    if (write(u->wake, &one, sizeof one) < 0) {
        // A full counter wakes the reader just as well.
    }
    return 0;
}

}  // namespace

const vkbd_ops vkbd_uinput_ops = {"uinput",    uinput_open,  uinput_write,    uinput_read,
                                  uinput_name, uinput_close, uinput_set_usage};

#endif  // KELMO_HAVE_UINPUT
