// The input thread of one interface: INPUT_TRANSFERS interrupt transfers
// queued on the endpoint, so that the host controller holds a buffer while
// a report is handed on; each completed report goes to the HID core in the
// order the transfers finished, and its transfer is queued again behind
// the others.
#include <syslog.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "daemon/daemon.h"
#include "hid/trace.h"
#include "platform/platform_caps.h"

#if KELMO_HAVE_THREAD_NICE
#include <sys/resource.h>
#include <unistd.h>
#endif

static const uint32_t RECV_BUF_SIZE = 4096;

enum { RETRY_FIRST_MS = 16, RETRY_MAX_MS = 1000 };

// How long the thread waits, at most, for cancelled transfers to finish
// before it ends: rounds of DRAIN_WAIT_MS.
enum { DRAIN_ROUNDS = 50, DRAIN_WAIT_MS = 100 };

int input_retry_delay_ms(int errors)
{
    if (errors <= 1)
        return 0;
    int ms = RETRY_FIRST_MS;
    for (int k = 2; k < errors && ms < RETRY_MAX_MS; k++)
        ms *= 2;
    return ms < RETRY_MAX_MS ? ms : RETRY_MAX_MS;
}

// The input thread's nice value where it can have one of its own. Woken
// for a report, it then takes the processor from the programs at the
// ordinary priority at once, as the kernel's driver hands a report on from
// the completion of its transfer; at the ordinary priority the wake-up
// waited behind them, and above 2000 reports/s in the guest farm the
// reports fell behind the device. Still a share of the time sharing, not a
// real-time class: an endpoint that completes without end cannot shut the
// rest of the system out.
enum { INPUT_THREAD_NICE = -10 };

// Raises the calling thread's priority to INPUT_THREAD_NICE, never lowers
// it. Returns the nice value to go back to, INPUT_THREAD_NICE when nothing
// was changed (without the privilege the thread keeps the one it had).
static int raise_priority()
{
#if KELMO_HAVE_THREAD_NICE
    const id_t self = static_cast<id_t>(gettid());
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, self);
    if (errno != 0 || before <= INPUT_THREAD_NICE)
        return INPUT_THREAD_NICE;
    return setpriority(PRIO_PROCESS, self, INPUT_THREAD_NICE) == 0 ? before : INPUT_THREAD_NICE;
#else
    return INPUT_THREAD_NICE;
#endif
}

// The thread body may run on a thread of the caller's (tests, benchmarks):
// it leaves with the priority it came with.
static void restore_priority(int before)
{
#if KELMO_HAVE_THREAD_NICE
    if (before != INPUT_THREAD_NICE)
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), before);
#else
    (void)before;
#endif
}

static void pause_ms(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

namespace {

// The thread's transfers, in the order they were queued on the endpoint:
// tr[head] finishes first.
struct input_queue {
    hid_interface *hi;
    uint32_t len;  // bytes asked of each transfer
    int count;     // transfers open
    int head;
    usb_transfer *tr[INPUT_TRANSFERS];
    uint8_t buf[INPUT_TRANSFERS][RECV_BUF_SIZE];
};

void queue_start(input_queue *q, int k)
{
    usb_tr_setup_intr(q->tr[k], q->buf[k], q->len, 0);
    usb_tr_start(q->tr[k]);
}

bool any_pending(const input_queue *q)
{
    for (int k = 0; k < q->count; k++)
        if (usb_tr_pending(q->tr[k]))
            return true;
    return false;
}

// Cancels every transfer still in flight and waits until the backend has
// finished them all (it writes into their buffers until then).
void queue_drain(input_queue *q)
{
    for (int k = 0; k < q->count; k++)
        usb_tr_stop(q->tr[k]);
    for (int round = 0; round < DRAIN_ROUNDS && any_pending(q); round++) {
        usb_dev_process(q->hi->pdev);
        if (any_pending(q))
            usb_dev_wait_process(q->hi->pdev, DRAIN_WAIT_MS);
    }
}

// Waits until transfer k has finished; false when the device is gone first.
bool queue_wait(input_queue *q, int k)
{
    usb_device *dev = q->hi->pdev;
    while (usb_tr_pending(q->tr[k])) {
        // The wait finishes what it waited for; only a wake-up that leaves
        // the transfer in flight needs a look at the device.
        usb_dev_wait_process(dev, -1);
        if (usb_tr_pending(q->tr[k]) && usb_dev_process(dev) != 0)
            return false;
    }
    return true;
}

void hand_on(hid_interface *hi, const uint8_t *buf, uint32_t n)
{
    if (verbose > 2) {
        flockfile(stdout);
        trace(hi->name, hi->ndx, "received data(%u): ", n);
        for (uint32_t k = 0; k < n; k++)
            printf("%02d ", (int)(int8_t)buf[k]);
        printf("\n");
        funlockfile(stdout);
    }
    // A zero-length packet carries no report (as for the kernel's driver):
    // decoded, it would read as every key released.
    if (n > 0)
        hid_parser_recv_data(hi->hp, buf, (int)n);
}

uint32_t received_length(const input_queue *q, int k)
{
    uint32_t n = usb_tr_get_actual_length(q->tr[k]);
    return n > q->len ? q->len : n;
}

// Opens transfer k of the endpoint: false when it cannot be. Only the
// first one's failure is logged: with fewer transfers the thread goes on.
bool queue_open(input_queue *q, int k)
{
    hid_interface *hi = q->hi;
    usb_transfer *tr = usb_tr_get_pointer(hi->pdev, INPUT_TRANSFER_BANK * k + 2 * (hi->ep & 0x0F) + 1);
    if (!tr) {
        if (k == 0)
            syslog(LOG_ERR, "%s[%d] libusb20_tr_get_pointer failed\n", hi->name, hi->ndx);
        return false;
    }
    switch (usb_tr_open(tr, RECV_BUF_SIZE, 1, hi->ep)) {
    case 0:
        break;
    case USB_ERROR_BUSY:
        trace(hi->name, hi->ndx, "xfer already opened\n");
        break;
    default:
        if (k == 0)
            syslog(LOG_ERR, "%s[%d] libusb20_tr_open failed\n", hi->name, hi->ndx);
        return false;
    }
    q->tr[k] = tr;
    return true;
}

// Acts on a transfer that finished with a report or timed out.
void take(input_queue *q, int k, int *errors)
{
    if (usb_tr_get_status(q->tr[k]) == USB_TR_COMPLETED) {
        *errors = 0;
        hand_on(q->hi, q->buf[k], received_length(q, k));
    } else if (verbose > 0) {
        trace(q->hi->name, q->hi->ndx, "TIMED OUT\n");
    }
}

// Transfer k, first in the queue, failed: the endpoint starts again from
// an empty queue after a pause that grows with the failed rounds in a row.
// The transfers behind k are called back; what they finished before that
// is taken in order, as if each had been alone. A stall among them clears
// the endpoint's halt. False when the device is gone: the reports received
// before are handed on, and the failures are the unplugging's, not traced.
bool restart_after_failure(input_queue *q, int k, int *errors)
{
    hid_interface *hi = q->hi;
    bool stalled = false;
    queue_drain(q);
    const bool gone = usb_dev_process(hi->pdev) != 0;
    for (int j = 0; j < q->count; j++) {
        const int m = (k + j) % q->count;
        const uint8_t status = usb_tr_get_status(q->tr[m]);
        if (usb_tr_pending(q->tr[m]) || (j > 0 && status == USB_TR_CANCELLED))
            continue;
        if (status == USB_TR_COMPLETED || status == USB_TR_TIMED_OUT) {
            take(q, m, errors);
        } else if (!gone) {
            if (verbose > 0)
                trace(hi->name, hi->ndx, "transfer error\n");
            stalled = stalled || status == USB_TR_STALLED;
        }
    }
    if (gone)
        return false;
    // A halted endpoint stalls every transfer until it is cleared.
    if (stalled && usb_tr_clear_stall_sync(q->tr[k]) != 0 && verbose > 0)
        trace(hi->name, hi->ndx, "clear stall failed\n");
    pause_ms(input_retry_delay_ms(++*errors));
    for (int j = 0; j < q->count; j++)
        queue_start(q, (k + j) % q->count);
    return true;
}

}  // namespace

void *start_hid_interface(void *arg)
{
    hid_interface *hi = static_cast<hid_interface *>(arg);
    assert(hi);
    input_queue q;
    q.hi = hi;
    // A high-bandwidth endpoint may announce more than a buffer holds.
    q.len = (uint32_t)hi->pkt_sz > RECV_BUF_SIZE ? RECV_BUF_SIZE : (uint32_t)hi->pkt_sz;
    q.count = 0;
    q.head = 0;
    const char *name = hi->name;
    int ndx = hi->ndx;
    // Failed transfers in a row: an endpoint that fails for good is asked
    // less and less often instead of as fast as it answers.
    int errors = 0;

    if (verbose > 0)
        trace(name, ndx, "HID interface task started\n");
    const int nice_before = raise_priority();

    while (q.count < INPUT_TRANSFERS && queue_open(&q, q.count))
        q.count++;
    if (q.count == 0)
        goto out;
    for (int k = 0; k < q.count; k++) {
        if (usb_tr_pending(q.tr[k])) {
            // Someone else's transfer is still in flight: wait for it to
            // finish rather than spin.
            trace(name, ndx, "tr pending\n");
            if (!queue_wait(&q, k)) {
                trace(name, ndx, " device detached?\n");
                goto out;
            }
        }
        queue_start(&q, k);
    }

    for (;;) {
        const int k = q.head;
        if (!queue_wait(&q, k)) {
            trace(name, ndx, " device detached?\n");
            goto out;
        }
        const uint8_t status = usb_tr_get_status(q.tr[k]);
        if (status == USB_TR_COMPLETED || status == USB_TR_TIMED_OUT) {
            take(&q, k, &errors);
            // Queued again behind the others.
            queue_start(&q, k);
            q.head = (k + 1) % q.count;
        } else if (!restart_after_failure(&q, k, &errors)) {
            trace(name, ndx, " device detached?\n");
            goto out;
        }
    }

out:
    // Nothing of the backend may write into this stack after the return.
    queue_drain(&q);
    if (verbose > 0)
        trace(name, ndx, "HID parent exit\n");
    restore_priority(nice_before);
    return nullptr;
}
