#include "hid/trace.h"

#include <cstdarg>
#include <cstdio>

int verbose;
int debug;
int dump_rdesc;

void trace(const char *name, int ndx, const char *fmt, ...)
{
    char prefix[64];
    char msg[1024];
    va_list ap;

    snprintf(prefix, sizeof prefix, "%s[%d]", name ? name : "", ndx);
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    printf("%s-> %s", prefix, msg);
}
