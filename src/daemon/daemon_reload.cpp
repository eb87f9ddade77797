// SIGHUP: the configuration file read again, on a thread of its own so that
// the signal thread stays free to take SIGTERM whatever the read does; and
// what a reload replaced freed once no reader can still hold it.
#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "daemon/config_parser.h"
#include "daemon/daemon.h"
#include "daemon/hidaction.h"
#include "drivers/config.h"
#include "hid/hidcore.h"
#include "platform/timespec_add.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// What one replacement took out of use: the set published before (null
// for the start-up configuration, which stays) and the bindings of every
// collection to its actions.
struct replaced {
    uint64_t grace;
    config_set *set;
    std::vector<hidaction_match *> bindings;
};

// One replacement or reclaim at a time; the parser's state is one too.
pthread_mutex_t replace_lock = PTHREAD_MUTEX_INITIALIZER;
config_set *in_use;
std::vector<replaced> waiting;

pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t request_cond = PTHREAD_COND_INITIALIZER;
bool requested;

// How often what waits for its readers is looked at again.
enum { RECLAIM_POLL_MS = 20 };

void report_restart(const hid_interface *hi, const char *setting)
{
    syslog(LOG_WARNING, "%s[%d] %s changed: it takes effect when kelmo is restarted", hi->name, hi->ndx,
           setting);
}

void replace_locked(config_set *set)
{
    config_publish(set);
    replaced r{0, in_use, {}};
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        if (!hi->hp)
            continue;
        for (hid_appcol *ha = hi->hp->hp_appcols; ha; ha = ha->ha_next)
            if (hidaction_match *old = hidaction_rebind(ha))
                r.bindings.push_back(old);
    }
    in_use = set;
    r.grace = config_grace_start();
    if (r.set || !r.bindings.empty())
        waiting.push_back(std::move(r));
}

void *reload_task(void *)
{
    int left = 0;
    pthread_mutex_lock(&request_lock);
    for (;;) {
        if (!requested && !left) {
            pthread_cond_wait(&request_cond, &request_lock);
        } else if (!requested) {
            const timespec until = timespec_in_ms(CLOCK_REALTIME, RECLAIM_POLL_MS);
            pthread_cond_timedwait(&request_cond, &request_lock, &until);
        }
        const bool reload = requested;
        requested = false;
        pthread_mutex_unlock(&request_lock);
        if (reload)
            daemon_reload();
        left = daemon_reclaim();
        pthread_mutex_lock(&request_lock);
    }
    return nullptr;
}

}  // namespace

void daemon_config_replace(config_set *set)
{
    pthread_mutex_lock(&replace_lock);
    replace_locked(set);
    pthread_mutex_unlock(&replace_lock);
}

int daemon_reload(void)
{
    pthread_mutex_lock(&replace_lock);
    config_set *set = config_read_set();
    if (!set) {
        syslog(LOG_ERR, "configuration not reloaded from %s; the one in use is kept", config_file);
        pthread_mutex_unlock(&replace_lock);
        return -1;
    }
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        if (hi->hp)
            config_changes_needing_restart(set, hi, report_restart);
    }
    replace_locked(set);
    syslog(LOG_INFO, "configuration reloaded from %s", config_file);
    pthread_mutex_unlock(&replace_lock);
    return 0;
}

int daemon_reclaim(void)
{
    pthread_mutex_lock(&replace_lock);
    size_t k = 0;
    for (size_t i = 0; i < waiting.size(); i++) {
        replaced &r = waiting[i];
        if (!config_grace_over(r.grace)) {
            if (k != i)
                waiting[k] = std::move(r);
            k++;
            continue;
        }
        for (hidaction_match *m : r.bindings)
            hidaction_free_list(m);
        config_free_set(r.set);
    }
    // A large file leaves many small records behind, which the C library
    // keeps for later allocations rather than giving back to the system.
#ifdef __GLIBC__
    if (k < waiting.size())
        malloc_trim(0);
#endif
    waiting.resize(k);
    int left = static_cast<int>(k);
    pthread_mutex_unlock(&replace_lock);
    return left;
}

void daemon_request_reload(void)
{
    pthread_mutex_lock(&request_lock);
    requested = true;
    pthread_cond_signal(&request_cond);
    pthread_mutex_unlock(&request_lock);
}

int daemon_start_reload_task(void)
{
    pthread_t tid;
    int e = pthread_create(&tid, nullptr, reload_task, nullptr);
    if (e == 0)
        pthread_detach(tid);
    return e;
}
