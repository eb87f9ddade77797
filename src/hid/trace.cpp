/*
 * Prints trace lines and rations log lines through a caller-owned record, counting per second on
 * the steady clock, so wall-clock changes do not disturb it.
 */
#include "hid/trace.h"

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
    // No newline is added here; the message must bring its own.
    printf("%s-> %s", prefix, msg);
}

bool log_limit_allow(log_limit *ll, unsigned *dropped)
{
    // Plain fields reached only through the compiler's atomic built-ins, so
    // the record stays copyable and zero-initialised with its interface.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t was = __atomic_load_n(&ll->second, __ATOMIC_RELAXED);
    // Of several threads that see a new second, the one whose exchange succeeds resets the count.
    if (was != now && __atomic_compare_exchange_n(&ll->second, &was, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        __atomic_store_n(&ll->lines, 0, __ATOMIC_RELAXED);
    // The count before the increment is compared: 0 to 4 pass, a sixth request reads 5 and is
    // refused.
    if (__atomic_fetch_add(&ll->lines, 1, __ATOMIC_RELAXED) < LOG_LIMIT_PER_SECOND) {
        *dropped = __atomic_exchange_n(&ll->dropped, 0u, __ATOMIC_RELAXED);
        return true;
    }
    __atomic_fetch_add(&ll->dropped, 1u, __ATOMIC_RELAXED);
    *dropped = 0;
    return false;
}
