#include "driver_testutil.h"
#include "driver_threads.h"

#include "vkbd_testutil.h"

#include <syslog.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace kt {

std::unique_ptr<hid_interface> make_interface(const char *name, int32_t ndx, int32_t vendor, int32_t product)
{
    auto hi = std::make_unique<hid_interface>();
    hi->name = name;
    hi->ndx = ndx;
    hi->vendor = vendor;
    hi->product = product;
    hi->run_prefix = run_prefix().c_str();
    return hi;
}

std::unique_ptr<device_config> device_section(const hid_interface *hi, int32_t interface)
{
    auto dc = std::make_unique<device_config>();
    dc->vendor = hi->vendor;
    dc->product = hi->product;
    dc->interface = interface;
    return dc;
}

void start_log()
{
    openlog("kelmo", LOG_PERROR, LOG_USER);
    ::testing::internal::CaptureStderr();
}

std::string end_log()
{
    // Ends the capture begun by start_log, so the two calls must come in pairs.
    std::string err = ::testing::internal::GetCapturedStderr();
    closelog();
    return err;
}

int thread_count(pid_t pid)
{
    const std::string task = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
    return driver_threads_in(task.c_str());
}

void expect_threads_ended(int before)
{
    if (before < 0)
        return;  // no /proc: nothing to count
    // A joined thread leaves the list a moment after its join returns:
    // the count is given up to ten seconds to come back.
    int now = thread_count();
    for (int i = 0; i < 1000 && now > before; i++) {
        const timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        now = thread_count();
    }
    if (now > before)
        ADD_FAILURE() << "DEVICE THREADS LEFT RUNNING: " << now - before
                      << " driver thread(s) this test started still run after its end: a device it attached "
                         "was not detached, and goes on using the backend the test installed";
}

}  // namespace kt
