// Deadlines for the timed waits of condition variables and the keyboard's
// tick: a time plus some milliseconds.
#ifndef KELMO_PLATFORM_TIMESPEC_ADD_H
#define KELMO_PLATFORM_TIMESPEC_ADD_H

#include <ctime>

// Adds ms (>= 0) milliseconds to t, keeping tv_nsec below one second.
inline void timespec_add_ms(timespec *t, long ms)
{
    t->tv_sec += ms / 1000;
    t->tv_nsec += (ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec++;
    }
}

// The time ms milliseconds from now on the given clock.
inline timespec timespec_in_ms(clockid_t clock, long ms)
{
    timespec t;
    clock_gettime(clock, &t);
    timespec_add_ms(&t, ms);
    return t;
}

#endif
