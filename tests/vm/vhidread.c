/*
 * vhidread - client of a kelmo virtual HID node in the test VM (see
 * docs/vm-testing.md). One line per finding, for kelmo_vm_hook.sh to check:
 *
 *   vhidread NODE REPORTS TIMEOUT_MS MARKER
 *
 *   VHID second-open=-1 errno=EBUSY     the node is open once at a time
 *   VHID report-id=N                    USB_GET_REPORT_ID
 *   VHID rdesc len=N: xx xx ...         USB_GET_REPORT_DESC
 *   VHID poll-idle=N                    poll() with nothing queued (0: timed out)
 *   VHID nonblock-read=-1 errno=EAGAIN  read with O_NONBLOCK and nothing queued
 *   @@INJECT MARKER                     the host injects input now
 *   REPORT t=MS len=N: xx xx ...        each input report read (blocking, after poll)
 *   VHID reports=N wanted=N
 *
 * Exit status 0 when every report wanted arrived within TIMEOUT_MS.
 * Built static by scripts/vm-test.sh; needs only the C library.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

/* The node's ioctls, with the numbers kelmo's clients use (src/drivers/vhid_cuse.h). */
#define USB_GET_REPORT_ID 0x40045519UL
#define USB_GET_REPORT_DESC 0xC0205515UL

struct usb_gen_descriptor {
    void *ugd_data;
    uint16_t ugd_other0;
    uint16_t ugd_maxlen;
    uint16_t ugd_actlen;
    uint16_t ugd_offset;
    uint8_t ugd_other1[16];
};

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void hex(const uint8_t *p, int n)
{
    for (int i = 0; i < n; i++)
        printf(" %02x", p[i]);
    printf("\n");
}

static const char *errname(int e)
{
    switch (e) {
    case 0: return "0";
    case EBUSY: return "EBUSY";
    case EAGAIN: return "EAGAIN";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case EIO: return "EIO";
    default: return strerror(e);
    }
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: vhidread NODE REPORTS TIMEOUT_MS MARKER\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *node = argv[1];
    const int want = atoi(argv[2]);
    const int timeout_ms = atoi(argv[3]);

    int fd = open(node, O_RDWR);
    if (fd < 0) {
        printf("VHID open %s: %s\n", node, strerror(errno));
        return 1;
    }

    int fd2 = open(node, O_RDWR);
    printf("VHID second-open=%d errno=%s\n", fd2 < 0 ? -1 : 0, errname(fd2 < 0 ? errno : 0));
    if (fd2 >= 0)
        close(fd2);

    int id = -1;
    int r = ioctl(fd, USB_GET_REPORT_ID, &id);
    if (r < 0)
        printf("VHID report-id ioctl: %s\n", strerror(errno));
    else
        printf("VHID report-id=%d\n", id);

    static uint8_t rdesc[10240];
    struct usb_gen_descriptor ugd;
    memset(&ugd, 0, sizeof ugd);
    ugd.ugd_data = rdesc;
    ugd.ugd_maxlen = sizeof rdesc;
    r = ioctl(fd, USB_GET_REPORT_DESC, &ugd);
    if (r < 0) {
        printf("VHID rdesc ioctl: %s\n", strerror(errno));
    } else {
        printf("VHID rdesc len=%d:", ugd.ugd_actlen);
        hex(rdesc, ugd.ugd_actlen);
    }

    struct pollfd p = {.fd = fd, .events = POLLIN};
    printf("VHID poll-idle=%d\n", poll(&p, 1, 300));

    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    uint8_t buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    printf("VHID nonblock-read=%zd errno=%s\n", n, errname(n < 0 ? errno : 0));
    fcntl(fd, F_SETFL, fl);

    printf("@@INJECT %s\n", argv[4]);
    long long t0 = now_ms();
    int got = 0;
    while (got < want) {
        int left = timeout_ms - (int)(now_ms() - t0);
        if (left <= 0)
            break;
        p.revents = 0;
        if (poll(&p, 1, left) <= 0 || !(p.revents & POLLIN))
            continue;
        n = read(fd, buf, sizeof buf);
        if (n < 0) {
            printf("VHID read: %s\n", strerror(errno));
            break;
        }
        printf("REPORT t=%lld len=%zd:", now_ms() - t0, n);
        hex(buf, (int)n);
        got++;
    }
    printf("VHID reports=%d wanted=%d\n", got, want);
    close(fd);
    return got >= want ? 0 : 1;
}
