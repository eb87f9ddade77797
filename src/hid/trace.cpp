#include "hid/trace.h"

#include <atomic>
#include <chrono>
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

bool log_limit_allow(log_limit *ll, unsigned *dropped)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::atomic_ref<int64_t> second(ll->second);
    std::atomic_ref<int> lines(ll->lines);
    std::atomic_ref<unsigned> refused(ll->dropped);
    int64_t was = second.load();
    if (was != now && second.compare_exchange_strong(was, now))
        lines.store(0);
    if (lines.fetch_add(1) < LOG_LIMIT_PER_SECOND) {
        *dropped = refused.exchange(0);
        return true;
    }
    refused.fetch_add(1);
    *dropped = 0;
    return false;
}
