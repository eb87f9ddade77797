/*
 * Probes for uinput and reads events, capability bits and identity back from input devices in
 * forms that tests can compare and print.
 */
#include "evdev_testutil.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kt {

std::string uinput_unavailable()
{
    int probe = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (probe < 0)
        return std::string("/dev/uinput cannot be opened: ") + strerror(errno);
    close(probe);
    return "";
}

std::ostream &operator<<(std::ostream &os, const ev &e)
{
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

std::vector<ev> read_frames(int fd, int frames, int wait_ms)
{
    std::vector<ev> out;
    while (frames > 0) {
        pollfd p = {fd, POLLIN, 0};
        // A timeout or an error ends the wait, and the events read so far are returned.
        if (poll(&p, 1, wait_ms) <= 0)
            break;
        input_event ie;
        // Drains all that is queued, so more frames than asked for may be returned; a blocking fd
        // would hang here.
        while (read(fd, &ie, sizeof ie) == static_cast<ssize_t>(sizeof ie)) {
            out.push_back({ie.type, ie.code, ie.value});
            if (ie.type == EV_SYN && ie.code == SYN_REPORT)
                frames--;
        }
    }
    return out;
}

bool has_bit(const unsigned char *bits, int n)
{
    // For n = 10 this is bit 2 of byte 1.
    return (bits[n / 8] >> (n % 8)) & 1;
}

std::string identity_of(int evfd)
{
    input_id id = {};
    char name[96] = {}, phys[96] = {}, ids[32];
    ioctl(evfd, EVIOCGID, &id);
    // The last byte stays zero, so the string is always terminated.
    ioctl(evfd, EVIOCGNAME(sizeof name - 1), name);
    ioctl(evfd, EVIOCGPHYS(sizeof phys - 1), phys);
    snprintf(ids, sizeof ids, "%04x:%04x:%04x:%04x", id.bustype, id.vendor, id.product, id.version);
    return std::string(ids) + " " + name + "|" + phys;
}

}  // namespace kt
