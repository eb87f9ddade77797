// One write of a whole record to a descriptor, as the capture files, uinput
// and UHID take them: a record that went only in part did not get through.
#ifndef KELMO_PLATFORM_WRITE_WHOLE_H
#define KELMO_PLATFORM_WRITE_WHOLE_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes len bytes at buf with one write (repeated when a signal interrupts
// it): 0, or -1 with errno set (EIO when only part was written).
inline int write_whole(int fd, const void *buf, size_t len)
{
    ssize_t w;
    do
        w = write(fd, buf, len);
    while (w < 0 && errno == EINTR);
    if (w < 0)
        return -1;
    if (static_cast<size_t>(w) != len) {
        errno = EIO;
        return -1;
    }
    return 0;
}

#endif
