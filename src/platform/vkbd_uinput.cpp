// The virtual keyboard on Linux: one uinput keyboard per open.
//
// Keys. Each usage the driver sends becomes the key the kernel's HID input
// gives it (hid-input's mapping, one table per usage page below): the
// Keyboard page through the kernel's table of 256 keyboard usages, the
// Consumer page through its consumer keys, and the system keys of the
// Generic Desktop page (System Control's Power Down to Warm Restart,
// Microphone Mute, Display Toggle Int/Ext). A usage the kernel gives
// KEY_UNKNOWN is KEY_UNKNOWN here too; one it gives no key (or an axis)
// gives nothing. The collection's remap translation
// (an administrator's key map) may make a usage stand for another one's
// key, or for none. The device declares the keys of the collection's usages
// as they stand at open, and nothing else.
//
// Events. Per send, as hid-input per report: for each key whose state
// changes, EV_MSC MSC_SCAN with the usage as the device reported it (page
// << 16 | id) and the EV_KEY event, then one SYN_REPORT for the whole send.
// A press of a key already down (two usages with one key) or a release of a
// key that is up gives nothing, as in the kernel; so does a key the device
// lacks.
//
// Steps. A key of a relative usage is pressed and released in one report
// (the driver sends the two at once); its release goes without MSC_SCAN,
// as the kernel sends it. AC Pan, which the kernel makes the axis
// REL_HWHEEL of a consumer control, is REL_HWHEEL 1 per press, with
// REL_HWHEEL_HI_RES 120 as the kernel adds it.
//
// Axes. Volume, which the kernel makes the axis ABS_VOLUME, is declared
// with the logical range of the (first) field that reports it, starting
// at 0 as the kernel's does, and its events carry the control's value
// (vkbd.h); a value is sent when it changes, as evdev passes it.
//
// Repeats. Held keys are repeated by evdev: a keyboard with keys of the
// Keyboard page has EV_REP, as the kernel's HID input gives such keyboards,
// with the input core's default delay and period (250 ms, 33 ms); the
// daemon's own repeats (value 2) are dropped. A consumer keyboard repeats
// nothing, as the kernel's consumer control devices.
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

namespace {

constexpr uint32_t PAGE_GENERIC_DESKTOP = 0x01;
constexpr uint32_t PAGE_KEYBOARD = 0x07;
constexpr uint32_t PAGE_CONSUMER = 0x0C;
constexpr uint32_t USAGE_AC_PAN = 0xC0238;  // an axis: REL_HWHEEL
constexpr uint32_t USAGE_VOLUME = 0xC00E0;  // an axis: ABS_VOLUME

// Keyboard page: usages 0x00 .. 0xFF, as the kernel's hid_keyboard table
// (0 for the usages it ignores); usages from 0x100 on are KEY_UNKNOWN.
constexpr uint16_t keyboard_keys[256] = {
    /* 0x00 */ 0, 0, 0, 0, KEY_A, KEY_B, KEY_C, KEY_D,
    /* 0x08 */ KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L,
    /* 0x10 */ KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T,
    /* 0x18 */ KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z, KEY_1, KEY_2,
    /* 0x20 */ KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0,
    /* 0x28 */ KEY_ENTER, KEY_ESC, KEY_BACKSPACE, KEY_TAB, KEY_SPACE, KEY_MINUS, KEY_EQUAL, KEY_LEFTBRACE,
    /* 0x30 */ KEY_RIGHTBRACE, KEY_BACKSLASH, KEY_BACKSLASH, KEY_SEMICOLON, KEY_APOSTROPHE, KEY_GRAVE, KEY_COMMA, KEY_DOT,
    /* 0x38 */ KEY_SLASH, KEY_CAPSLOCK, KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6,
    /* 0x40 */ KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12, KEY_SYSRQ, KEY_SCROLLLOCK,
    /* 0x48 */ KEY_PAUSE, KEY_INSERT, KEY_HOME, KEY_PAGEUP, KEY_DELETE, KEY_END, KEY_PAGEDOWN, KEY_RIGHT,
    /* 0x50 */ KEY_LEFT, KEY_DOWN, KEY_UP, KEY_NUMLOCK, KEY_KPSLASH, KEY_KPASTERISK, KEY_KPMINUS, KEY_KPPLUS,
    /* 0x58 */ KEY_KPENTER, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP7,
    /* 0x60 */ KEY_KP8, KEY_KP9, KEY_KP0, KEY_KPDOT, KEY_102ND, KEY_COMPOSE, KEY_POWER, KEY_KPEQUAL,
    /* 0x68 */ KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18, KEY_F19, KEY_F20,
    /* 0x70 */ KEY_F21, KEY_F22, KEY_F23, KEY_F24, KEY_OPEN, KEY_HELP, KEY_PROPS, KEY_FRONT,
    /* 0x78 */ KEY_STOP, KEY_AGAIN, KEY_UNDO, KEY_CUT, KEY_COPY, KEY_PASTE, KEY_FIND, KEY_MUTE,
    /* 0x80 */ KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_KPCOMMA, KEY_UNKNOWN, KEY_RO,
    /* 0x88 */ KEY_KATAKANAHIRAGANA, KEY_YEN, KEY_HENKAN, KEY_MUHENKAN, KEY_KPJPCOMMA, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0x90 */ KEY_HANGEUL, KEY_HANJA, KEY_KATAKANA, KEY_HIRAGANA, KEY_ZENKAKUHANKAKU, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0x98 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_DELETE, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xA0 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xA8 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xB0 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_KPLEFTPAREN, KEY_KPRIGHTPAREN,
    /* 0xB8 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xC0 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xC8 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xD0 */ KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xD8 */ KEY_DELETE, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
    /* 0xE0 */ KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTMETA,
    /* 0xE8 */ KEY_PLAYPAUSE, KEY_STOPCD, KEY_PREVIOUSSONG, KEY_NEXTSONG, KEY_EJECTCD, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE,
    /* 0xF0 */ KEY_WWW, KEY_BACK, KEY_FORWARD, KEY_STOP, KEY_FIND, KEY_SCROLLUP, KEY_SCROLLDOWN, KEY_EDIT,
    /* 0xF8 */ KEY_SLEEP, KEY_COFFEE, KEY_REFRESH, KEY_CALC, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN, KEY_UNKNOWN,
};

// Consumer page: the usages the kernel's HID input gives a key, in usage
// order. Volume (0xE0) and AC Pan (0x238) are axes.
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

template <size_t N>
constexpr bool in_usage_order(const usage_key (&t)[N])
{
    for (size_t i = 1; i < N; i++)
        if (t[i - 1].id >= t[i].id)
            return false;
    return true;
}
static_assert(in_usage_order(consumer_keys), "looked up by binary search");

// The usages the table lacks are KEY_UNKNOWN, but for Unassigned (0) and
// the two the kernel makes axes, Volume (ABS_VOLUME) and AC Pan
// (REL_HWHEEL).
uint16_t consumer_key(uint16_t id)
{
    const usage_key *end = consumer_keys + sizeof consumer_keys / sizeof consumer_keys[0];
    const usage_key *it =
        std::lower_bound(consumer_keys, end, id, [](const usage_key &uk, uint16_t v) { return uk.id < v; });
    if (it != end && it->id == id)
        return it->key;
    return id == 0x000 || id == 0x0E0 || id == 0x238 ? 0 : KEY_UNKNOWN;
}

// Generic Desktop page: the system keys.
uint16_t system_key(uint16_t id)
{
    switch (id) {
    case 0x81: return KEY_POWER;         // System Power Down
    case 0x82: return KEY_SLEEP;         // System Sleep
    case 0x83: return KEY_WAKEUP;        // System Wake Up
    case 0x84: return KEY_CONTEXT_MENU;  // System Context Menu
    case 0x85: return KEY_MENU;          // System Main Menu
    case 0x86: return KEY_PROG1;         // System App Menu
    case 0x87: return KEY_HELP;          // System Menu Help
    case 0x88: return KEY_EXIT;          // System Menu Exit
    case 0x89: return KEY_SELECT;        // System Menu Select
    case 0x8A: return KEY_RIGHT;         // System Menu Right
    case 0x8B: return KEY_LEFT;          // System Menu Left
    case 0x8C: return KEY_UP;            // System Menu Up
    case 0x8D: return KEY_DOWN;          // System Menu Down
    case 0x8E: return KEY_POWER2;        // System Cold Restart
    case 0x8F: return KEY_RESTART;       // System Warm Restart
    case 0xA9: return KEY_MICMUTE;       // System Microphone Mute
    case 0xB5: return KEY_SWITCHVIDEOMODE;  // System Display Toggle Int/Ext
    default: return 0;
    }
}

}  // namespace

uint16_t vkbd_usage_key(uint32_t usage)
{
    const uint16_t id = static_cast<uint16_t>(usage);
    switch (usage >> 16) {
    case PAGE_KEYBOARD: return id < 256 ? keyboard_keys[id] : KEY_UNKNOWN;
    case PAGE_CONSUMER: return consumer_key(id);
    case PAGE_GENERIC_DESKTOP: return system_key(id);
    default: return 0;
    }
}

namespace {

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

constexpr int KEY_WORDS = (KEY_CNT + 63) / 64;

// One keyboard. The descriptors are closed with the last reference, so that
// a read still waiting when the handle is closed never touches a descriptor
// number that may already name something else.
struct unit {
    int fd = -1;
    int wake = -1;  // eventfd: closing the handle wakes the read
    bool closed = false;
    uint64_t keys[KEY_WORDS] = {};  // the keys the device has
    uint64_t steps[KEY_WORDS] = {};  // the keys of relative usages
    uint64_t down[KEY_WORDS] = {};  // keys held down
    bool pan = false;               // AC Pan is REL_HWHEEL
    bool volume = false;            // Volume is ABS_VOLUME
    int32_t volume_value = 0;       // its value last sent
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

// The key of a usage on this collection's keyboard.
uint16_t key_of(const vkbd_collection *col, uint32_t usage)
{
    if (col && col->remap)
        usage = col->remap(col->ctx, usage);
    return usage ? vkbd_usage_key(usage) : 0;
}

// Whether the collection's remap translation leaves usage its own event.
bool kept(const vkbd_collection *col, uint32_t usage)
{
    return !col->remap || col->remap(col->ctx, usage);
}

int setup_device(unit *u, const vkbd_collection *col, const input_identity *id)
{
    const int fd = u->fd;
    bool typing = false;  // a key of the Keyboard page
    const vkbd_usage *volume = nullptr;
    for (int i = 0; col && i < col->nusages; i++) {
        const uint32_t usage = col->usages[i].usage;
        if (usage == USAGE_VOLUME && !volume && kept(col, usage))
            volume = &col->usages[i];
        for (uint16_t k : {vkbd_usage_key(usage), key_of(col, usage)})
            if (k) {
                set_bit(u->keys, k, true);
                if (col->usages[i].flags & VKBD_USAGE_RELATIVE)
                    set_bit(u->steps, k, true);
            }
        typing = typing || (usage >> 16 == PAGE_KEYBOARD && vkbd_usage_key(usage));
        u->pan = u->pan || usage == USAGE_AC_PAN;
    }
    for (int type : {EV_SYN, EV_KEY, EV_MSC, EV_LED})
        if (uinput_set_bit(fd, UI_SET_EVBIT, type) < 0)
            return -1;
    if (u->pan && (uinput_set_bit(fd, UI_SET_EVBIT, EV_REL) < 0 || uinput_set_bit(fd, UI_SET_RELBIT, REL_HWHEEL) < 0 ||
                   uinput_set_bit(fd, UI_SET_RELBIT, REL_HWHEEL_HI_RES) < 0))
        return -1;
    // uinput takes no range the wrong way round.
    u->volume = volume != nullptr;
    if (volume && (uinput_set_bit(fd, UI_SET_EVBIT, EV_ABS) < 0 ||
                   uinput_set_abs(fd, ABS_VOLUME, std::min(volume->logical_min, volume->logical_max),
                                  std::max(volume->logical_min, volume->logical_max), 0) < 0))
        return -1;
    // The input core gives a device with EV_REP and no delay of its own
    // the default delay and period.
    if (typing && uinput_set_bit(fd, UI_SET_EVBIT, EV_REP) < 0)
        return -1;
    if (uinput_set_bit(fd, UI_SET_MSCBIT, MSC_SCAN) < 0)
        return -1;
    for (int k = 0; k < KEY_CNT; k++)
        if (bit_of(u->keys, static_cast<unsigned>(k)) && uinput_set_bit(fd, UI_SET_KEYBIT, k) < 0)
            return -1;
    for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL})
        if (uinput_set_bit(fd, UI_SET_LEDBIT, led) < 0)
            return -1;
    return uinput_create(fd, id, "kelmo keyboard");
}

int uinput_open(const vkbd_collection *col, const input_identity *id)
{
    auto u = std::make_shared<unit>();
    // Non-blocking: the LED read waits in poll(), together with the wake-up.
    u->fd = uinput_open_node(O_RDWR);
    if (u->fd < 0)
        return -1;
    u->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (u->wake < 0 || setup_device(u.get(), col, id) < 0) {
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

int uinput_send(int fd, const vkbd_collection *col, const vkbd_event *ev, int n)
{
    // Taken in pieces; the frame ends with the last one.
    enum { PIECE = 64 };
    std::lock_guard<std::mutex> g(units_lock);
    auto it = units.find(fd);
    if (it == units.end()) {
        errno = EBADF;
        return -1;
    }
    unit &u = *it->second;
    input_event out[2 * PIECE + 1];
    int m = 0;
    bool any = false;
    for (int i = 0; i < n; i++) {
        if (m > 2 * PIECE - 2) {  // room for the two events of one key
            if (uinput_write_events(u.fd, out, m) < 0)
                return -1;
            m = 0;
        }
        if (ev[i].usage == USAGE_VOLUME) {
            if (u.volume && ev[i].value != u.volume_value && kept(col, USAGE_VOLUME)) {
                u.volume_value = ev[i].value;
                uinput_add_event(out, &m, EV_ABS, ABS_VOLUME, ev[i].value);
                any = true;
            }
            continue;
        }
        if (ev[i].value == 2)
            continue;  // the daemon's repeat: evdev repeats
        const bool press = ev[i].value != 0;
        if (ev[i].usage == USAGE_AC_PAN) {
            if (u.pan && press && kept(col, USAGE_AC_PAN)) {
                uinput_add_event(out, &m, EV_REL, REL_HWHEEL, 1);
                uinput_add_event(out, &m, EV_REL, REL_HWHEEL_HI_RES, 120);
                any = true;
            }
        } else {
            const uint16_t key = key_of(col, ev[i].usage);
            if (!key || !bit_of(u.keys, key) || bit_of(u.down, key) == press)
                continue;
            set_bit(u.down, key, press);
            // The release of a step, which comes with its press, has none.
            if (press || !bit_of(u.steps, key))
                uinput_add_event(out, &m, EV_MSC, MSC_SCAN, static_cast<int32_t>(ev[i].usage));
            uinput_add_event(out, &m, EV_KEY, key, press ? 1 : 0);
            any = true;
        }
    }
    if (any)
        uinput_add_event(out, &m, EV_SYN, SYN_REPORT, 0);
    if (m > 0 && uinput_write_events(u.fd, out, m) < 0)
        return -1;
    return 0;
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

const vkbd_ops vkbd_uinput_ops = {"uinput",    uinput_open,  nullptr,     uinput_read,
                                  uinput_name, uinput_close, uinput_send, true};

#endif  // KELMO_HAVE_UINPUT
