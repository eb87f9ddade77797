// Keyboard driver: Generic Desktop / Keyboard and Keypad collections typing
// on the console through a virtual keyboard (platform/vkbd.h), with key
// repetition and LED feedback. Its engine (kbd_dev, kbd_input, kbd_write and the
// repeat task) also serves the consumer-control driver (cc.h), which brings
// a translation of its own. The engine sends the virtual keyboard key
// events by usage; the translation (kbd_tr) gives the code words of the
// keyboards that type set-1 codes, which ask for them as they send.
#ifndef KELMO_KBD_H
#define KELMO_KBD_H

#include <pthread.h>

#include <cstdint>

#include "platform/vkbd.h"

struct hid_appcol;
struct hid_field;
struct hid_report;

enum {
    KBD_KEYS_MAX = 256,          // key slots of a snapshot
    KBD_USAGES = 232,            // entries of kbd_usage_table: usages 0x00 .. 0xE7
    KBD_TICK_MS = 25,            // the repeat task's step
    KBD_REPEAT_DELAY = 500,      // from a press to its first repeat deadline
    KBD_REPEAT_INTERVAL = 100,   // between later repeat deadlines
    KBD_SILENCE = 100000,        // how far a press or repeat pushes the other slots' deadlines
    KBD_VALUES_MAX = 4,          // axis values sent with one key state
};

// Code words, the result of a translation: KBD_NO_KEY, or a make code with
// these flags. The break code is the make code with bit 7 set.
constexpr int32_t KBD_NO_KEY = VKBD_NO_CODE;
constexpr uint32_t KBD_EXTENDED = VKBD_CODE_EXTENDED;  // every code of the key follows 0xE0
constexpr uint32_t KBD_NO_BREAK = VKBD_CODE_NO_BREAK;  // nothing is sent when the key is released

// A usage id (16 bits) to a code word. context is the kbd_dev's context.
typedef int32_t (*kbd_tr_fn)(void *context, uint32_t usage);

// How an engine's key slots name usages (page << 16 | id): a slot is an id
// of page, and, when high_slot is not 0, a slot from high_slot on is the id
// slot - high_slot of high_page. remap is the remap translation of the
// virtual keyboard (vkbd.h), called with the engine's context; null: none.
struct kbd_usages {
    uint16_t page;
    uint16_t high_slot;
    uint16_t high_page;
    uint32_t (*remap)(void *context, uint32_t usage);
};

// One key state.
struct kbd_snapshot {
    uint8_t mod;                    // boot-protocol modifier mask
    uint16_t keys[KBD_KEYS_MAX];    // usage ids, 0 = empty slot; the first nkeys count
    int32_t due[KBD_KEYS_MAX];      // per slot: the clock value after which the key is sent again
};

// One per attached collection, kept as its private data until kbd_detach.
// mtx guards nkeys, cur, prev, clock, held, idle, stop, events, the writes to fd
// and, so that the repeat task never reads them half set, kbd_tr and
// context. The last three fields belong to kbd_recv alone (the input thread).
struct kbd_dev {
    int32_t fd;                 // the virtual keyboard (vkbd_open)
    int32_t nkeys;              // key slots of the last input, 0 .. KBD_KEYS_MAX
    kbd_snapshot cur;           // the state to be sent
    kbd_snapshot prev;          // the state last sent
    pthread_t task;             // kbd_task
    pthread_t status_task;      // kbd_status_task; keyboards only
    pthread_mutex_t mtx;
    void *context;              // first argument of kbd_tr
    int32_t clock;              // milliseconds counted by kbd_task
    int32_t repeat_delay;
    int32_t repeat_interval;
    kbd_tr_fn kbd_tr;
    pthread_cond_t wake;        // signalled when a key is held while the repeat task idles
    bool held;                  // cur holds a key: the repeat task ticks
    bool idle;                  // the repeat task waits on wake
    bool stop;                  // kbd_detach: the tasks end
    kbd_usages usages;          // what the slots name; set at attach
    vkbd_collection vcol;       // handed to every send: the engine's translations; set at attach
    vkbd_event events[8 + 2 * KBD_KEYS_MAX + KBD_VALUES_MAX];  // kbd_write's: the modifiers, releases, presses, values
    int32_t nused;              // key slots of the last key state kbd_recv gave
    int32_t nbitmap;            // entries of bitmap
    uint16_t bitmap[KBD_KEYS_MAX];  // the keys of key bitmaps down, in the order they went down
};

// A modifier bit and the key usage it stands for.
struct kbd_mod {
    uint8_t mask;
    uint16_t usage;
};
// In the order in which modifier changes are sent.
extern const kbd_mod kbd_mod_table[8];
// The default translation of Keyboard/Keypad usages 0x00 .. 0xE7.
extern const int32_t kbd_usage_table[KBD_USAGES];

// 10 when kbd_attach is on for a Generic Desktop / Keyboard collection and
// for a Generic Desktop / Keypad collection with an input field on the
// Keyboard page; else 0.
int kbd_match(hid_appcol *ha);
// Main thread. Opens the virtual keyboard and starts the repeat task, and
// for a Generic Desktop / Keyboard or Keypad collection the LED task: 0, or -1
// (logged). Also the first step of the consumer-control attach.
int kbd_attach(hid_appcol *ha);
// kbd_attach for an engine whose slots u names (null: Keyboard-page ids),
// with the virtual keyboard made for the n usages of vu (the collection's
// own; kbd_attach gives the Keyboard-page usages of its input fields) and
// the translation tr with its context set before it is opened.
int kbd_attach_usages(hid_appcol *ha, const kbd_usages *u, const vkbd_usage *vu, int n, kbd_tr_fn tr, void *context);
// The usages of the non-constant input fields of ha for which want(field,
// usage) holds, into out (up to max of them; out may be null): their
// number, also of those that did not fit.
int kbd_field_usages(const hid_appcol *ha, bool (*want)(const hid_field *hf, uint32_t usage), vkbd_usage *out,
                     int max);
// Main thread, once no input report comes for the collection any more:
// stops the repeat task and joins it, closes the virtual keyboard, which
// ends the LED task, joins that, and frees the record (the collection's
// private data is null afterwards). Takes a record a failed attach left
// behind as well; nothing without one.
void kbd_detach(hid_appcol *ha);
// Sets the translation / its context of the collection's engine. During
// attach, before the first input report.
void kbd_set_tr(hid_appcol *ha, kbd_tr_fn tr);
void kbd_set_context(hid_appcol *ha, void *context);
// Input thread: one decoded input report. Key arrays (Array fields from
// usage 0) give their slots as they are; the keys of Variable fields on the
// Keyboard page (key bitmaps) follow them, one each, in the order they went
// down; Left Control to Right GUI are modifier bits wherever they stand. A
// report carrying keys gives the whole key state, padded with empty slots
// to the length of the last one; one whose key slots hold ErrorRollOver
// keeps the keys and applies only its modifiers.
void kbd_recv(hid_appcol *ha, hid_report *hr);
// One complete key state: the modifier mask and n usage ids (0 = empty
// slot); n above KBD_KEYS_MAX counts as KBD_KEYS_MAX. Sends the difference
// to the last state sent.
void kbd_input(hid_appcol *ha, uint8_t mod, const uint16_t *keys, int n);
// kbd_input, with the n values (axis usages, vkbd.h; at most
// KBD_VALUES_MAX) sent after the key changes in the same send. The engine
// keeps no state of them and never repeats them.
void kbd_input_values(hid_appcol *ha, uint8_t mod, const uint16_t *keys, int n, const vkbd_event *values,
                      int nvalues);
// A new modifier mask with the keys kept as they are.
void kbd_input_mod(hid_appcol *ha, uint8_t mod);
// Sends the difference between cur and prev, and the keys that are due;
// then prev = cur. With mtx held.
void kbd_write(kbd_dev *kd);
// The translation through kbd_usage_table; context is not used.
int32_t kbd_default_tr(void *context, uint32_t usage);

// The repeat task: clock = 0, kbd_repeat, then a wait and kbd_tick until
// kbd_detach stops it. While no key is held it waits without a deadline
// (the clock stands still); once one is, it ticks every 25 ms from that
// moment on.
void *kbd_task(void *kd);
// The LED task: status records of the virtual keyboard to the collection's
// LED output reports. Returns when the status ends (closing the keyboard
// ends it) or the record is stopping.
void *kbd_status_task(void *ha);

// The steps of the repeat task, for the task and for tests that drive the
// clock themselves. kbd_repeat sends what is due at the present clock value
// (kbd_write under mtx); kbd_tick advances the clock by KBD_TICK_MS and then
// does the same.
void kbd_repeat(kbd_dev *kd);
void kbd_tick(kbd_dev *kd);

// How the repeat task waits between two ticks: null (the default) waits
// for a held key and then KBD_TICK_MS milliseconds. A test installs a function that holds the task
// where the test wants it; it is called on the task's thread and must
// return once kd->stop is set (kbd_detach sets it under mtx and broadcasts
// wake).
typedef void (*kbd_sleep_fn)(kbd_dev *kd);
void kbd_set_tick_sleep(kbd_sleep_fn fn);

#endif
