// Pid files: pidfile_open, pidfile_write, pidfile_remove and struct pidfh,
// from the base system's libutil where it has them, else from libbsd.
#ifndef KELMO_PLATFORM_PIDFILE_H
#define KELMO_PLATFORM_PIDFILE_H

#include "platform/platform_caps.h"

#if KELMO_HAVE_LIBUTIL
#include <sys/types.h>

#include <libutil.h>
#else
#include <bsd/libutil.h>
#endif

#endif
