// Any byte sequence as a report descriptor to list with -D.
#include <cstdint>
#include <cstdio>

#include "hid/rdesc_dump.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The listing itself is not checked; only what it touches.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dump_indent = 0;
    dump_usage_page = 0;
    hid_dump_report_descriptor(data, (int)(size > 65536 ? 65536 : size));
    return 0;
}
