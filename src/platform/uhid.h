// Devices of the system's HID stack served from user space: the daemon
// hands the kernel a report descriptor and input reports, and the kernel's
// HID drivers (and hidraw) serve the device as they serve a USB device,
// asking the daemon for output, feature and input reports in return. On
// Linux that is UHID (/dev/uhid, module uhid).
//
// Two backends provide the operations, chosen once per process at the
// first creation:
//   - the simulated devices when KELMO_SCENARIO is set (not empty): what the
//     kernel would be given (each creation with its descriptor, each input
//     report, each reply, each destruction) becomes one line of the capture
//     file named by KELMO_SIM_UHID, and what the kernel asks comes from the
//     file named by KELMO_SIM_UHID_REQUESTS (docs/scenario.md, "HID devices
//     of the system");
//   - else /dev/uhid where the system has it (KELMO_HAVE_UHID); elsewhere
//     creation fails with ENOSYS.
//
// Threads: uhid_dev_input may run on one thread (the input thread) while
// another waits in uhid_dev_next_request and answers requests; uhid_dev_stop
// may come from any thread. uhid_dev_destroy runs once no other call on the
// device runs or will run: its owner stops and joins the requesting thread
// first.
#ifndef KELMO_PLATFORM_UHID_H
#define KELMO_PLATFORM_UHID_H

#include <cstddef>
#include <cstdint>

#include "platform/input_identity.h"

struct uhid_dev;

enum {
    UHID_DEV_RDESC_MAX = 4096,  // bytes of a report descriptor the kernel takes
    UHID_DEV_DATA_MAX = 4096,   // bytes of one report in either direction
};

// What one device says it is, and its report descriptor. A device without
// a name is called "HID vvvv:pppp" after its ids, as the kernel calls one.
struct uhid_dev_info {
    input_identity id;  // bus, ids, version, name, phys, uniq (the serial number)
    const uint8_t *rdesc;
    int rsz;  // 1 .. UHID_DEV_RDESC_MAX
};

// What the kernel asks for.
enum uhid_rq_kind {
    UHID_RQ_START,       // a driver of the kernel took the device
    UHID_RQ_STOP,        // and let it go
    UHID_RQ_OPEN,        // somebody opened it: input reports are wanted
    UHID_RQ_CLOSE,       // the last one closed it
    UHID_RQ_OUTPUT,      // an output report to send (data, size)
    UHID_RQ_GET_REPORT,  // a report to fetch (id, rnum, rtype); answer with uhid_dev_reply_get
    UHID_RQ_SET_REPORT,  // a report to set (id, rnum, rtype, data, size); answer with uhid_dev_reply_set
};

// Report types of GET_REPORT and SET_REPORT.
enum uhid_rq_type { UHID_RT_FEATURE, UHID_RT_OUTPUT, UHID_RT_INPUT };

struct uhid_request {
    uhid_rq_kind kind;
    uint32_t id;    // the request's number, for its answer
    uint8_t rnum;   // report number (0: the device numbers no reports)
    uint8_t rtype;  // uhid_rq_type
    uint16_t size;  // bytes of data
    uint8_t data[UHID_DEV_DATA_MAX];  // an output or set report, report number first
};

// Creates a device: the device, or null with errno set (EINVAL for a
// descriptor of 0 or more than UHID_DEV_RDESC_MAX bytes, ENOSYS where the
// system has no such devices, ENOENT when its node is missing).
uhid_dev *uhid_dev_create(const uhid_dev_info *info);

// Hands the kernel one input report (report number first where the device
// numbers its reports), without waiting: 0, or -1 with errno set (EAGAIN
// when it cannot be taken now; the report is lost).
int uhid_dev_input(uhid_dev *d, const uint8_t *data, size_t len);

// Waits for the next request, at most timeout_ms (-1: without limit): 1
// with *rq filled, 0 when the time ran out, -1 when the device was stopped
// (errno ECANCELED) or can give no more requests (errno set).
int uhid_dev_next_request(uhid_dev *d, uhid_request *rq, int timeout_ms);

// Answers a GET_REPORT (err 0 with the report, report number first; else
// an errno value and no data) or a SET_REPORT: 0, or -1 with errno set.
int uhid_dev_reply_get(uhid_dev *d, uint32_t id, int err, const uint8_t *data, size_t len);
int uhid_dev_reply_set(uhid_dev *d, uint32_t id, int err);

// Ends uhid_dev_next_request for good (now and later), from any thread.
void uhid_dev_stop(uhid_dev *d);

// Removes the device from the system and frees it: 0, or -1 with errno set
// (it is freed either way).
int uhid_dev_destroy(uhid_dev *d);

// The name of the backend in use ("sim" or "uhid"), choosing it if no
// creation has done so yet.
const char *uhid_backend_name(void);

#endif
