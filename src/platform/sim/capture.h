// The capture files of the simulated backends: what the daemon gives a
// simulated device is appended, a line a record, to the file an
// environment variable names (docs/scenario.md).
#ifndef KELMO_PLATFORM_SIM_CAPTURE_H
#define KELMO_PLATFORM_SIM_CAPTURE_H

#include <fcntl.h>

#include <cstdlib>

// The capture file named by the variable env, opened for appending (made
// when missing), or /dev/null when the variable is unset or empty: a
// descriptor, or -1 with errno set.
inline int sim_capture_open(const char *env)
{
    const char *path = std::getenv(env);
    if (path && *path)
        return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

#endif
