// What the two uinput backends (cons_mouse_uinput.cpp, vkbd_uinput.cpp)
// share: opening /dev/uinput, creating the device once its capability bits
// are set, writing evdev frames, and finding the event node the kernel made.
// Each function returns -1 with errno set on failure.
#ifndef KELMO_PLATFORM_UINPUT_H
#define KELMO_PLATFORM_UINPUT_H

#include <linux/input.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/input_identity.h"

// /dev/uinput opened with access (O_WRONLY or O_RDWR), non-blocking and
// close-on-exec: a descriptor.
int uinput_open_node(int access);

// Sets one capability bit with req (UI_SET_EVBIT, UI_SET_KEYBIT, ...): 0.
int uinput_set_bit(int fd, unsigned long req, int bit);

// Declares the absolute axis code with the range min .. max and the value
// it starts at (UI_SET_ABSBIT, UI_ABS_SETUP): 0.
int uinput_set_abs(int fd, uint16_t code, int32_t min, int32_t max, int32_t value);

// Describes the device and creates it: 0. With an identity the device
// takes its bus, ids, version, name and phys (an empty name: default_name;
// an empty phys: none); without one it is default_name on the virtual bus,
// version 1.
int uinput_create(int fd, const input_identity *id, const char *default_name);

// Fills ev[*n] with one event and counts it.
void uinput_add_event(input_event *ev, int *n, uint16_t type, uint16_t code, int32_t value);

// Writes the n events in one write, again after EINTR: 0; a short write
// fails with EIO.
int uinput_write_events(int fd, const input_event *ev, int n);

// The event node of the device ("/dev/input/eventN") when the kernel has
// made one, else the input device's sysfs name: 0.
int uinput_device_name(int fd, char *buf, size_t size);

#endif
