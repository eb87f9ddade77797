/*
 * Builds the interface and device-section records that driver tests work on, and captures what is
 * logged between start_log and end_log through the copy on standard error.
 */
#include "driver_testutil.h"

#include "vkbd_testutil.h"

#include <syslog.h>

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

}  // namespace kt
