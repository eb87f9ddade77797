// The device threads of a process: its tasks named "kbd ..." (the
// keyboard's repeat and LED tasks), "vhid ..." (the virtual HID workers) or
// "input ..." (the daemon's input threads). Plain
// system calls only, so that the preloaded exit check can count them from
// within _exit.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kt {

// task_dir: "/proc/self/task" or "/proc/PID/task"; -1 when it cannot be read.
inline int driver_threads_in(const char *task_dir)
{
    DIR *d = opendir(task_dir);
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[320], name[32] = {};
        snprintf(path, sizeof path, "%s/%s/comm", task_dir, e->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (read(fd, name, sizeof name - 1) < 0)
            name[0] = '\0';
        close(fd);
        if (std::strncmp(name, "kbd ", 4) == 0 || std::strncmp(name, "vhid ", 5) == 0 ||
            std::strncmp(name, "input ", 6) == 0)
            n++;
    }
    closedir(d);
    return n;
}

}  // namespace kt
