// The backends behind uhid.h. Each is a table of the operations with the
// contract of the public functions of the same name; the public functions
// have checked their arguments. Every device a backend makes starts with
// a uhid_dev record, which names the backend that made it.
#ifndef KELMO_PLATFORM_UHID_BACKEND_H
#define KELMO_PLATFORM_UHID_BACKEND_H

#include "platform/uhid.h"

struct uhid_ops {
    const char *name;
    uhid_dev *(*create)(const uhid_dev_info *info);
    int (*input)(uhid_dev *d, const uint8_t *data, size_t len);
    int (*next_request)(uhid_dev *d, uhid_request *rq, int timeout_ms);
    int (*reply_get)(uhid_dev *d, uint32_t id, int err, const uint8_t *data, size_t len);
    int (*reply_set)(uhid_dev *d, uint32_t id, int err);
    void (*stop)(uhid_dev *d);
    int (*destroy)(uhid_dev *d);
};

// The head of every backend's device record.
struct uhid_dev {
    const uhid_ops *ops;
};

// Simulated devices: a capture file and a request file (uhid.h).
extern const uhid_ops uhid_sim_ops;
// The number of a simulated device (its place in the order of creations in
// this process, from 0).
int uhid_sim_number(const uhid_dev *d);
// /dev/uhid, one open per device (Linux).
extern const uhid_ops uhid_linux_ops;

// Makes every later creation use ops; null forgets the choice. For tests:
// devices keep the backend that made them.
void uhid_set_backend(const uhid_ops *ops);

// Where the Linux backend finds the node; null restores /dev/uhid. For
// tests.
void uhid_linux_set_path(const char *path);

#endif
