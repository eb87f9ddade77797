// Virtual HID device driver: one application collection published to the
// system in one of two ways.
//
// - A HID device of the system's own HID stack (UHID on Linux, the default
//   there): the kernel gets the collection's own report descriptor and
//   every input report of the collection, and its HID drivers and hidraw
//   serve it as they serve a USB device; what they ask (output reports,
//   GET_REPORT, SET_REPORT) goes to the device as control requests.
// - A character device served from user space (/dev/uvhidN, or a
//   configured base name; the one on FreeBSD, and on Linux with vhid_cuse):
//   client programs read the collection's input reports, one report per
//   read, write output reports that go to the device with SET_REPORT, and
//   ask for the report descriptor and report ID with the USB HID ioctls.
#ifndef KELMO_VHID_CUSE_H
#define KELMO_VHID_CUSE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hid/trace.h"
#include "platform/cuse.h"
#include "platform/uhid.h"

struct hid_appcol;
struct hid_interface;

enum {
    VHID_OPEN = 0x1,     // a client has the node open
    VHID_READING = 0x2,  // a read is in progress
    VHID_WRITING = 0x4,  // a write is in progress
};

enum {
    VHID_NAME_SIZE = 80,
    VHID_QUEUE_SIZE = 10240,
    VHID_RDESC_SIZE = 10240,
    VHID_REPORT_MAX = 255,  // bytes of one queued input report or one written output report
    VHID_UNIT_ID = 0x55440000,  // family of the unit numbers
    VHID_WORKERS = 2,  // CUSE workers started per node
};

// The two ioctls of the node, with the numbers clients use.
constexpr unsigned long USB_GET_REPORT_ID = 0x40045519UL;    // read: the 4-byte report ID
constexpr unsigned long USB_GET_REPORT_DESC = 0xC0205515UL;  // read-write: usb_gen_descriptor

// The argument of USB_GET_REPORT_DESC, 32 bytes as 64-bit clients lay it
// out. The driver reads ugd_data and ugd_maxlen and writes ugd_actlen;
// the other fields are the client's.
struct usb_gen_descriptor {
    void *ugd_data;        // where the descriptor goes; null asks for its length only
    uint16_t ugd_other0;
    uint16_t ugd_maxlen;   // room at ugd_data
    uint16_t ugd_actlen;   // bytes of the descriptor given
    uint16_t ugd_offset;
    uint8_t ugd_other1[16];
};
static_assert(sizeof(usb_gen_descriptor) == 32, "clients pass 32 bytes");
static_assert(offsetof(usb_gen_descriptor, ugd_maxlen) == 10, "ugd_maxlen at offset 10");
static_assert(offsetof(usb_gen_descriptor, ugd_actlen) == 12, "ugd_actlen at offset 12");

// How long a HID device of the system may go without a driver of the
// system taking it before its descriptor is taken as refused, and the
// time-out of the control requests the system's drivers cause.
enum { VHID_START_WAIT_MS = 5000, VHID_REQUEST_TIMEOUT_MS = 5000 };

// The HID device of the system that serves one collection. dev is given
// back at detach; lock keeps the input thread off it from then on.
// One HID device of the system holds every collection of the interface
// that the virtual HID driver takes at start-up, as the interface itself
// does: the system's drivers judge the device by all of them together.
struct vhid_sysdev {
    char name[VHID_NAME_SIZE];    // "uhidN", for traces
    const hid_interface *hi;
    std::vector<hid_appcol *> members;  // in the interface's order
    int attached;                 // members attached and not yet detached (main thread)
    uhid_dev *dev;                // null once detached
    pthread_mutex_t lock;         // guards dev against the detach
    std::atomic<bool> forwarding; // input reports are wanted (not closed by the last user)
    pthread_t thread;             // the requests of the system's drivers
    bool thread_running;
    log_limit input_log;          // input reports the system did not take
    uhid_request rq;              // the request being served (request thread)
    uint8_t reply[UHID_DEV_DATA_MAX];  // a fetched report (request thread)
    vhid_sysdev *next;            // the driver's list of live devices
};

// One attached collection, its CUSE node's first private pointer. The
// queue holds records of one length byte L (1 to 255) and L payload bytes,
// back to back, each byte continuing at the start of queue after its end.
// qcount counts every byte of the records, so qcount is the distance from
// rptr to wptr around the ring (rptr == wptr when qcount is 0 or full).
struct vhid_dev {
    char name[VHID_NAME_SIZE];  // node name: base name and unit number
    uint32_t flags;             // VHID_*
    int32_t qcount;
    uint8_t queue[VHID_QUEUE_SIZE];
    uint8_t *rptr;  // next byte to read
    uint8_t *wptr;  // next byte to write
    uint8_t rdesc[VHID_RDESC_SIZE];  // the collection's report descriptor
    uint16_t rsz;
    int32_t rid;  // ID of the collection's first report, 0 when it has none
    pthread_mutex_t mtx;  // guards flags, qcount, queue, rptr and wptr
    pthread_cond_t cv;    // signalled after every input report
    vhid_sysdev *sys;     // the HID device of the system, null for a CUSE node
    cuse_dev *cdev;       // the CUSE node, until detach
    pthread_t workers[VHID_WORKERS];  // the CUSE workers started for the node
    int nworkers;
};

// CUSE initialised for the process (set once, by the first attach). Tests
// clear it to go through the initialisation again.
extern int cuse_ready;

// The node's methods, in CUSE order.
extern const cuse_methods vhid_methods;

// Driver operations. match: 5 when vhid_attach is on for the collection's
// interface, whatever its usage; else 0. attach: 0, or -1 (logged). recv_raw:
// the bytes of one input report as received, on the interface's input thread.
// detach (once no input thread delivers to the collection): a HID device of
// the system is stopped, its request thread joined and the device removed;
// a CUSE node is destroyed (its methods still running return first, a
// blocked read with CUSE_ERR_SIGNAL) and the two workers attach started for
// it are stopped and joined. The record itself stays the caller's to free.
int vhid_match(hid_appcol *ha);
int vhid_attach(hid_appcol *ha);
void vhid_recv_raw(hid_appcol *ha, const uint8_t *data, int len);
void vhid_detach(hid_appcol *ha);

// Removes every HID device of the system the driver made in this process
// (as detach does for one), stopping and joining their request threads.
// Any thread but those; input threads may still deliver reports, which then
// go nowhere. For the end of the process.
void vhid_remove_system_devices(void);

// Whether the collection goes to a HID device of the system rather than a
// CUSE node: where the system has them, unless vhid_cuse is on.
bool vhid_uses_system_hid(const hid_interface *hi);

// CUSE methods, on the worker threads. Results are CUSE codes, for read and
// write the byte count, for poll the ready events.
int vhid_open(cuse_dev *cdev, int fflags);
int vhid_close(cuse_dev *cdev, int fflags);
int vhid_read(cuse_dev *cdev, int fflags, void *peer_ptr, int len);
int vhid_write(cuse_dev *cdev, int fflags, const void *peer_ptr, int len);
int vhid_ioctl(cuse_dev *cdev, int fflags, unsigned long cmd, void *peer_data);
int vhid_poll(cuse_dev *cdev, int fflags, int events);

// Initialises CUSE once for the process, loading its kernel module when it
// is missing: 0 or -1 (logged). Main thread.
int vhid_cuse_init(void);
// Starts one worker thread for vd's node, kept in vd->workers until
// detach stops and joins it: 0 or -1 (logged).
int vhid_start_worker(vhid_dev *vd);
// Worker body: serves requests of every node until it is stopped or the
// layer gives up.
void *vhid_cuse_worker(void *arg);
// SIGHUP handler of the workers: SIGHUP no longer ends the daemon once they
// run.
void vhid_sighup(int sig);

#endif
