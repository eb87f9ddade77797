/*
 * farmtool - the device side of the device farm in the test VM (see
 * docs/vm-testing.md, "The device farm"). Static, needs only the C library.
 *
 *   farmtool replay REPORTS SKIP HIDG0 [HIDG1 ...]
 *       Writes the input reports of REPORTS (lines "IFACE DELAY_US HEX")
 *       to /dev/hidgIFACE in order, each DELAY_US after the previous one.
 *       Interfaces listed in SKIP (comma separated, "-" for none) are not
 *       written. A write that the host does not take within 2 s (nobody
 *       polls the interface) stops the writes to that interface. Prints
 *       "W <realtime us> <line no> <iface>" per report written and
 *       "STALL <iface> at <line no>" / "WRITTEN n STALLED m" at the end.
 *   farmtool readout HIDG TIMEOUT_MS [COUNT]
 *       Prints "OUT <hex>" for each output report the host sent, until
 *       COUNT reports came or TIMEOUT_MS passed without one.
 *   farmtool drain HIDG
 *       Reads and drops every output report queued now.
 *   farmtool lat EVNODE HIDG COUNT INTERVAL_US HEX_A HEX_B
 *       Sets the event node's clock to CLOCK_MONOTONIC (EVIOCSCLOCKID),
 *       writes COUNT reports alternately A and B, one every INTERVAL_US
 *       (0: as fast as the host takes them), and times each write() to the
 *       SYN_REPORT that closes its frame. Prints one line
 *       "LAT sent=N frames=M elapsed_us=E rate=R median_us=X p90_us=Y max_us=Z".
 *   farmtool feature HIDRAW ID LEN
 *       Reads feature report ID through the hidraw node (HIDIOCGFEATURE with
 *       LEN bytes, ID first) and prints "FEATURE rc=N <hex>" or
 *       "FEATURE rc=-1 errno=E".
 *   farmtool output HIDRAW HEX
 *       Writes one output report (report number first) to the hidraw node
 *       and prints "OUTPUT rc=N" (or "OUTPUT rc=-1 errno=E").
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_IFACES 4
#define MAX_REPORT 4096

static int64_t now_us(clockid_t c)
{
    struct timespec ts;
    clock_gettime(c, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void sleep_until(int64_t t)
{
    struct timespec ts = {(time_t)(t / 1000000), (long)(t % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR)
        ;
}

static int unhex(const char *s, uint8_t *out, int max)
{
    int n = 0;
    while (*s && n < max) {
        while (*s == ' ')
            s++;
        if (!s[0] || !s[1] || s[0] == '\n')
            break;
        unsigned v;
        if (sscanf(s, "%2x", &v) != 1)
            break;
        out[n++] = (uint8_t)v;
        s += 2;
    }
    return n;
}

/* Waits at most timeout_ms for the gadget to accept a write, then writes. */
static int write_report(int fd, const uint8_t *b, int n, int timeout_ms)
{
    struct pollfd p = {fd, POLLOUT, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r == 0)
            return -2;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        ssize_t w = write(fd, b, (size_t)n);
        if (w == n)
            return 0;
        if (w < 0 && errno == EAGAIN)
            continue;
        return -1;
    }
}

static int do_replay(int argc, char **argv)
{
    FILE *f = fopen(argv[2], "r");
    if (!f) {
        perror(argv[2]);
        return 2;
    }
    int skip[MAX_IFACES] = {0};
    for (const char *s = argv[3]; *s; s++)
        if (*s >= '0' && *s < '0' + MAX_IFACES)
            skip[*s - '0'] = 1;
    int fds[MAX_IFACES];
    int nif = argc - 4;
    if (nif > MAX_IFACES)
        nif = MAX_IFACES;
    for (int i = 0; i < nif; i++) {
        fds[i] = skip[i] ? -1 : open(argv[4 + i], O_RDWR | O_NONBLOCK);
        if (!skip[i] && fds[i] < 0)
            fprintf(stderr, "farmtool: %s: %s\n", argv[4 + i], strerror(errno));
    }
    char line[3 * MAX_REPORT + 64];
    uint8_t buf[MAX_REPORT];
    int stalled[MAX_IFACES] = {0};
    int lineno = 0, written = 0, nstalled = 0, failed = 0;
    int64_t next = now_us(CLOCK_MONOTONIC);
    while (fgets(line, sizeof line, f)) {
        lineno++;
        int iface;
        long delay;
        int off;
        if (sscanf(line, "%d %ld %n", &iface, &delay, &off) < 2 || iface < 0 || iface >= nif)
            continue;
        next += delay;
        if (fds[iface] < 0 || stalled[iface])
            continue;
        int n = unhex(line + off, buf, MAX_REPORT);
        sleep_until(next);
        int64_t t = now_us(CLOCK_REALTIME);
        int r = write_report(fds[iface], buf, n, 2000);
        if (r == -2) {
            printf("STALL %d at %d\n", iface, lineno);
            stalled[iface] = 1;
            nstalled++;
            continue;
        }
        if (r < 0) {
            printf("ERROR %d at %d: %s\n", iface, lineno, strerror(errno));
            failed++;
            continue;
        }
        printf("W %lld %d %d\n", (long long)t, lineno, iface);
        written++;
        next = now_us(CLOCK_MONOTONIC) > next ? now_us(CLOCK_MONOTONIC) : next;
    }
    printf("WRITTEN %d STALLED %d FAILED %d\n", written, nstalled, failed);
    return failed ? 1 : 0;
}

static void print_hex(const char *tag, const uint8_t *b, ssize_t n)
{
    printf("%s", tag);
    for (ssize_t i = 0; i < n; i++)
        printf(" %02x", b[i]);
    printf("\n");
}

static int do_readout(const char *dev, int timeout_ms, int count, int quiet)
{
    int fd = open(dev, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror(dev);
        return 2;
    }
    uint8_t b[MAX_REPORT];
    int got = 0;
    for (;;) {
        ssize_t n = read(fd, b, sizeof b);
        if (n > 0) {
            if (!quiet)
                print_hex("OUT", b, n);
            got++;
            if (count > 0 && got >= count)
                break;
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            break;
        if (timeout_ms <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
    }
    close(fd);
    return 0;
}

static int cmp64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

static int do_lat(char **argv)
{
    const char *evnode = argv[2], *hidg = argv[3];
    int count = atoi(argv[4]);
    long interval = atol(argv[5]);
    uint8_t rep[2][MAX_REPORT];
    int len[2] = {unhex(argv[6], rep[0], MAX_REPORT), unhex(argv[7], rep[1], MAX_REPORT)};
    if (count <= 0 || count > 100000)
        return 2;
    int ev = open(evnode, O_RDONLY | O_NONBLOCK);
    int hg = open(hidg, O_RDWR | O_NONBLOCK);
    if (ev < 0 || hg < 0) {
        perror("open");
        return 2;
    }
    int clk = CLOCK_MONOTONIC;
    if (ioctl(ev, EVIOCSCLOCKID, &clk) < 0) {
        perror("EVIOCSCLOCKID");
        return 2;
    }
    struct input_event e;
    while (read(ev, &e, sizeof e) > 0)
        ;
    /* the writer runs in a child, so that a slow reader never holds it up */
    int64_t *tw = mmap(NULL, sizeof(int64_t) * (size_t)count, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (tw == MAP_FAILED)
        return 2;
    pid_t pid = fork();
    if (pid == 0) {
        int64_t next = now_us(CLOCK_MONOTONIC);
        for (int i = 0; i < count; i++) {
            if (interval > 0) {
                sleep_until(next);
                next += interval;
            }
            tw[i] = now_us(CLOCK_MONOTONIC);
            if (write_report(hg, rep[i & 1], len[i & 1], 2000) != 0)
                _exit(1);
        }
        _exit(0);
    }
    int64_t *lat = calloc((size_t)count, sizeof(int64_t));
    int frames = 0;
    int64_t last = 0;
    for (;;) {
        struct pollfd p = {ev, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r <= 0)
            break;
        while (read(ev, &e, sizeof e) == sizeof e) {
            if (e.type != EV_SYN || e.code != SYN_REPORT)
                continue;
            int64_t t = (int64_t)e.input_event_sec * 1000000 + e.input_event_usec;
            if (frames < count) {
                lat[frames] = t - tw[frames];
                last = t;
            }
            frames++;
        }
        if (frames >= count)
            break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    int n = frames < count ? frames : count;
    int64_t elapsed = n > 0 ? last - tw[0] : 0;
    int64_t wspan = tw[count - 1] - tw[0];
    qsort(lat, (size_t)n, sizeof(int64_t), cmp64);
    printf("LAT sent=%d frames=%d elapsed_us=%lld write_rate=%.0f median_us=%lld p90_us=%lld max_us=%lld writer=%s\n",
           count, frames, (long long)elapsed, wspan > 0 ? (count - 1) * 1e6 / (double)wspan : 0.0,
           (long long)(n ? lat[n / 2] : -1), (long long)(n ? lat[n * 9 / 10] : -1),
           (long long)(n ? lat[n - 1] : -1),
           WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "ok" : "stalled");
    return 0;
}

static int hidraw_feature(const char *node, int id, int len)
{
    uint8_t buf[MAX_REPORT];
    int fd = open(node, O_RDWR);
    if (fd < 0 || len < 1 || len > MAX_REPORT) {
        printf("FEATURE rc=-1 errno=%d\n", errno);
        return 1;
    }
    memset(buf, 0, sizeof buf);
    buf[0] = (uint8_t)id;
    int r = ioctl(fd, HIDIOCGFEATURE(len), buf);
    if (r < 0) {
        printf("FEATURE rc=-1 errno=%d\n", errno);
        close(fd);
        return 1;
    }
    printf("FEATURE rc=%d", r);
    for (int i = 0; i < r; i++)
        printf(" %02x", buf[i]);
    printf("\n");
    close(fd);
    return 0;
}

static int hidraw_output(const char *node, const char *hex)
{
    uint8_t buf[MAX_REPORT];
    int n = unhex(hex, buf, MAX_REPORT);
    int fd = open(node, O_RDWR);
    if (fd < 0 || n < 1) {
        printf("OUTPUT rc=-1 errno=%d\n", errno);
        return 1;
    }
    ssize_t r = write(fd, buf, (size_t)n);
    if (r < 0)
        printf("OUTPUT rc=-1 errno=%d\n", errno);
    else
        printf("OUTPUT rc=%d\n", (int)r);
    close(fd);
    return r < 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 5 && !strcmp(argv[1], "replay"))
        return do_replay(argc, argv);
    if (argc >= 4 && !strcmp(argv[1], "readout"))
        return do_readout(argv[2], atoi(argv[3]), argc >= 5 ? atoi(argv[4]) : 0, 0);
    if (argc >= 3 && !strcmp(argv[1], "drain"))
        return do_readout(argv[2], 0, 0, 1);
    if (argc >= 5 && !strcmp(argv[1], "feature"))
        return hidraw_feature(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc >= 4 && !strcmp(argv[1], "output"))
        return hidraw_output(argv[2], argv[3]);
    if (argc >= 8 && !strcmp(argv[1], "lat"))
        return do_lat(argv);
    fprintf(stderr, "usage: farmtool replay REPORTS SKIP HIDG... | readout HIDG TIMEOUT_MS [COUNT] |"
                    " drain HIDG | lat EVNODE HIDG COUNT INTERVAL_US HEX_A HEX_B |"
                    " feature HIDRAW ID LEN | output HIDRAW HEX\n");
    return 2;
}
