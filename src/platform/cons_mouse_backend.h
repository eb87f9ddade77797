// The console mouse backends behind cons_mouse.h. Each is a table of three
// operations with the contract of the public functions of the same name:
//   open   -> handle >= 0, or -1 with errno set; desc may be null;
//   submit -> 0, or -1 with errno set; called with handles of this backend;
//             extra may be null;
//   close  -> 0, or -1 with errno set.
// Every operation may be called from any thread; the backend brings its own
// locking for what its handles share.
#ifndef KELMO_PLATFORM_CONS_MOUSE_BACKEND_H
#define KELMO_PLATFORM_CONS_MOUSE_BACKEND_H

#include "platform/cons_mouse.h"

struct cons_mouse_ops {
    const char *name;
    int (*open)(const cons_mouse_desc *desc);
    int (*submit)(int handle, const mouse_info *mi, const mouse_extra *extra);
    int (*close)(int handle);
};

// Requests as lines of the file named by KELMO_SIM_MOUSE.
extern const cons_mouse_ops cons_mouse_sim_ops;
// /dev/consolectl with the CONS_MOUSECTL request, the record alone; the
// handle is the node's descriptor.
extern const cons_mouse_ops cons_mouse_node_ops;
// One uinput pointer per open, relative or absolute; the handle is the /dev/uinput
// descriptor, so a test can ask it for the device's sysfs name.
extern const cons_mouse_ops cons_mouse_uinput_ops;

// Where the node backend finds the console control node; null restores
// /dev/consolectl. For tests, before any open.
void cons_mouse_node_set_path(const char *path);

// Makes every later operation use ops; null forgets the choice, so that the
// next operation chooses again from the environment. For tests: handles
// opened before the switch belong to the previous backend.
void cons_mouse_set_backend(const cons_mouse_ops *ops);

#endif
