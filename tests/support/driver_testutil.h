// Helpers for the driver tests: the interface record a parser belongs to,
// a device section for it, and the daemon's log as a test reads it.
#ifndef KELMO_TEST_DRIVER_TESTUTIL_H
#define KELMO_TEST_DRIVER_TESTUTIL_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "drivers/config.h"
#include "drivers/hid_interface.h"

namespace kt {

// An interface record as discovery leaves it for the drivers: its name,
// interface number, vendor and product; every other field zero.
std::unique_ptr<hid_interface> make_interface(const char *name, int32_t ndx, int32_t vendor, int32_t product);

// A device section for hi's vendor and product and the given interface
// (-1: every one), with no setting of its own yet. config_append_device
// adds it; config_init drops it again, which must happen before it goes.
std::unique_ptr<device_config> device_section(const hid_interface *hi, int32_t interface = -1);

// The log as its copy on standard error shows it: start_log opens it with
// LOG_PERROR and captures standard error; end_log closes it and returns
// what was written meanwhile.
void start_log();
std::string end_log();

// The device threads of this process (named "kbd ...", "vhid ..." and "input ..."). A fixture that installs a backend takes the
// count in SetUp and hands it to expect_threads_ended in TearDown, after it
// has detached what it attached and before it puts the backend back: a
// device the test left attached keeps threads running that would go on
// using the backend, and fails the test there, loudly.
// thread_count(pid) counts those of another process (a daemon a test
// started).
int thread_count(pid_t pid = 0);
void expect_threads_ended(int before);

}  // namespace kt

#endif
