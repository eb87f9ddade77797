// The console mouse backends behind cons_mouse.h. Each is a table of three
// operations with the contract of the public functions of the same name:
//   open   -> a pointer of the backend's own whose first member is the
//             cons_mouse below, or null with errno set; desc is never null;
//   submit -> 0, or -1 with errno set; called with pointers of this backend;
//   close  -> 0, or -1 with errno set; frees the pointer.
// A pointer is used by one thread at a time; pointers share nothing.
#ifndef KELMO_PLATFORM_CONS_MOUSE_BACKEND_H
#define KELMO_PLATFORM_CONS_MOUSE_BACKEND_H

#include "platform/cons_mouse.h"

struct cons_mouse_ops;

// What every backend's pointer starts with.
struct cons_mouse {
    const cons_mouse_ops *ops;  // the backend that opened it, which serves it to its close
    int fd;
};

struct cons_mouse_ops {
    const char *name;
    cons_mouse *(*open)(const cons_mouse_desc *desc);
    int (*submit)(cons_mouse *m, const cons_mouse_event *ev, int count);
    int (*close)(cons_mouse *m);
};

// Requests as lines of the file named by KELMO_SIM_MOUSE.
extern const cons_mouse_ops cons_mouse_sim_ops;
// /dev/consolectl with the CONS_MOUSECTL request, the record alone.
extern const cons_mouse_ops cons_mouse_node_ops;
// One uinput pointer per open; its descriptor is /dev/uinput's, so that a
// test can ask it for the device's sysfs name.
extern const cons_mouse_ops cons_mouse_uinput_ops;

// Where the node backend finds the console control node; null restores
// /dev/consolectl. For tests, before any open.
void cons_mouse_node_set_path(const char *path);

// Makes every later open use ops; null forgets the choice, so that the
// next operation chooses again from the environment. For tests: pointers
// opened before stay with the backend that opened them.
void cons_mouse_set_backend(const cons_mouse_ops *ops);

#endif
