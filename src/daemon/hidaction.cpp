// HID actions: binding configured actions to the usages of each collection
// as its descriptor is parsed, and running their commands when the bound
// usages report triggering values.
#include "daemon/hidaction.h"

#include <err.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <syslog.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "drivers/config.h"
#include "drivers/hid_interface.h"
#include "hid/hidcore.h"
#include "hid/trace.h"
#include "hid/usage_names.h"

extern char **environ;

namespace {

enum { USAGE_TEXT_MAX = 256, COMMAND_MAX = 1024 };

const char *iface_name(const hid_interface *hi)
{
    return hi && hi->name ? hi->name : "";
}

int iface_ndx(const hid_interface *hi)
{
    return hi ? hi->ndx : 0;
}

hidaction_match **actions_tail(hid_appcol *ha)
{
    if (!ha->ha_actions_tail) {
        hidaction_match **t = &ha->ha_actions;
        while (*t)
            t = &(*t)->next;
        ha->ha_actions_tail = t;
    }
    return ha->ha_actions_tail;
}

// Appends text to the command line, cut at the limit.
void put_text(char *buf, size_t *len, const char *text)
{
    while (*text && *len < COMMAND_MAX - 1)
        buf[(*len)++] = *text++;
}

// $H device name, $N the usage as configured, $V the value; $ and any other
// character give that character, a $ at the very end gives nothing.
void build_command(char *buf, const hidaction *a, const hid_interface *hi, int32_t value)
{
    size_t len = 0;
    for (const char *p = a->command; *p && len < COMMAND_MAX - 1; p++) {
        if (*p != '$') {
            buf[len++] = *p;
            continue;
        }
        p++;
        if (!*p)
            break;
        switch (*p) {
        case 'H':
            put_text(buf, &len, iface_name(hi));
            break;
        case 'N':
            put_text(buf, &len, a->usage);
            break;
        case 'V': {
            char num[16];
            snprintf(num, sizeof num, "%d", value);
            put_text(buf, &len, num);
            break;
        }
        default:
            buf[len++] = *p;
            break;
        }
    }
    buf[len] = '\0';
}

// Process groups of the commands started, so that those still running when
// the daemon ends can be ended with it: a command's shell, and whatever it
// leaves running in the background, would otherwise outlive the daemon.
// Groups whose last process has gone are dropped as new commands start.
pthread_mutex_t groups_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<pid_t> groups;
bool ending;  // the daemon is ending: no new command starts

bool group_alive(pid_t pgid)
{
    return kill(-pgid, 0) == 0 || errno == EPERM;
}

void prune_groups(void)
{
    size_t k = 0;
    for (pid_t g : groups)
        if (group_alive(g))
            groups[k++] = g;
    groups.resize(k);
}

// What system() does, without its hazards here: every thread of the
// daemon blocks SIGTERM, SIGINT and SIGHUP (one thread waits for them), and
// that mask would pass to the shell and everything it starts. The child
// gets an empty mask and default SIGINT, SIGQUIT and SIGPIPE (which the
// daemon ignores), and a process group of its own. Returns the wait status
// as system() does, -1 when the shell cannot be started; a failed spawn
// never returns into a copy of the daemon.
int run_command(const char *command)
{
    posix_spawnattr_t attr;
    sigset_t empty, defaults;
    pid_t pid;
    int status;

    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    // Trace lines written so far come before anything the command prints.
    fflush(stdout);
    // The group is known before anyone can ask to end it.
    pthread_mutex_lock(&groups_lock);
    int rc = ending ? ECANCELED : posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    if (rc == 0) {
        prune_groups();
        groups.push_back(pid);
    }
    pthread_mutex_unlock(&groups_lock);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Whether the value V of a triggering slot runs the action now.
bool debounce_passes(hidaction_match *m, int32_t v)
{
    int32_t d = m->action->debounce;
    if (d == 0)
        return true;
    if (d == 1)
        return m->last_value == -1 || m->last_value != v;
    if (d < 0)
        return false;
    if (m->last_run_value != -1) {
        int64_t diff = static_cast<int64_t>(v) - m->last_run_value;
        uint32_t dist = static_cast<uint32_t>(diff < 0 ? -diff : diff);
        if (dist < static_cast<uint32_t>(d))
            return false;
    }
    m->last_run_value = v;
    return true;
}

}  // namespace

// Appends the bindings of action to the usages of ha's input fields at *tail.
static void bind_action(hid_appcol *ha, hidaction *action, hidaction_match ***tail)
{
    const auto *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    char text[USAGE_TEXT_MAX];

    for (hid_report *hr = ha->ha_reports; hr; hr = hr->hr_next) {
        for (hid_field *hf = hr->hr_fields[HID_INPUT]; hf; hf = hf->hf_next) {
            for (int32_t j = 0; j < hf->hf_nusages; j++) {
                uint32_t u = hf->hf_usages[j];
                snprintf(text, sizeof text, "%s:%s", hid_usage_page_name(u >> 16),
                         hid_usage_name(u >> 16, u & 0xFFFF));
                if (strcasecmp(text, action->usage) != 0)
                    continue;
                auto *m = static_cast<hidaction_match *>(calloc(1, sizeof(hidaction_match)));
                if (!m)
                    err(1, "malloc");
                m->action = action;
                m->report = hr;
                m->field = hf;
                m->usage = u;
                m->last_value = -1;
                m->last_run_value = -1;
                **tail = m;
                *tail = &m->next;
                if (verbose)
                    trace(iface_name(hi), iface_ndx(hi),
                          "Found hidaction match for usage %s at (rid:%d pos:%d)\n", action->usage,
                          hr->hr_id, hf->hf_pos);
            }
        }
    }
}

void match_hidaction(hid_appcol *ha, hidaction *action)
{
    hidaction_match **tail = actions_tail(ha);
    bind_action(ha, action, &tail);
    ha->ha_actions_tail = tail;
}

// The bindings of ha to the actions of the configuration in use: the
// default section's, then those of the interface's device section.
static hidaction_match *bind_all(hid_appcol *ha, hidaction_match ***tail)
{
    const auto *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    hidaction_match *head = nullptr;
    *tail = &head;
    for (hidaction *a = config_live_default()->actions; a; a = a->next)
        bind_action(ha, a, tail);
    if (hi) {
        if (const device_config *dc = config_live_find_device(hi->vendor, hi->product, hi->ndx)) {
            for (hidaction *a = dc->actions; a; a = a->next)
                bind_action(ha, a, tail);
        }
    }
    return head;
}

void find_hidaction(hid_appcol *ha)
{
    hidaction_match **tail;
    hidaction_match *head = bind_all(ha, &tail);
    if (!head)
        return;
    *actions_tail(ha) = head;
    ha->ha_actions_tail = tail;
}

void hidaction_rebind(hid_appcol *ha)
{
    hidaction_match **tail;
    hidaction_match *head = bind_all(ha, &tail);
    // The input thread may be walking the old list; it stays as it is (and
    // is never freed) and the thread finds the new one at its next report.
    __atomic_store_n(&ha->ha_actions, head, __ATOMIC_RELEASE);
    ha->ha_actions_tail = head ? tail : &ha->ha_actions;
}

void run_hidaction(hid_appcol *ha, hid_report *hr)
{
    const auto *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    char command[COMMAND_MAX];

    for (hidaction_match *m = __atomic_load_n(&ha->ha_actions, __ATOMIC_ACQUIRE); m; m = m->next) {
        if (m->report != hr)
            continue;
        hid_field *hf = m->field;
        const hidaction *a = m->action;
        for (int32_t i = 0; i < hf->hf_count; i++) {
            if (hf->hf_slot_usage[i] != m->usage)
                continue;
            int32_t v = hf->hf_slot_value[i];
            if ((a->any || v == a->value) && debounce_passes(m, v)) {
                build_command(command, a, hi, v);
                if (verbose >= 1)
                    trace(iface_name(hi), iface_ndx(hi), "run_hidaction: system '%s'\n", command);
                int status = run_command(command);
                if (status < 0)
                    syslog(LOG_ERR, "%s[%d] cannot run '%s': %s", iface_name(hi), iface_ndx(hi), command,
                           strerror(errno));
                if (verbose >= 2)
                    trace(iface_name(hi), iface_ndx(hi), "run_hidaction: return code = 0x%x\n",
                          static_cast<unsigned>(status));
            }
            m->last_value = v;
        }
    }
}

void hidaction_end_commands(int grace_ms)
{
    pthread_mutex_lock(&groups_lock);
    ending = true;
    prune_groups();
    std::vector<pid_t> left = groups;
    pthread_mutex_unlock(&groups_lock);

    for (pid_t g : left)
        kill(-g, SIGTERM);
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0; !left.empty() && waited < grace_ms; waited += 10) {
        nanosleep(&step, nullptr);
        size_t k = 0;
        for (pid_t g : left)
            if (group_alive(g))
                left[k++] = g;
        left.resize(k);
    }
    for (pid_t g : left)
        kill(-g, SIGKILL);
}

void hidaction_install(void)
{
    hid_set_appcol_hook(find_hidaction);
    hid_set_action_hook(run_hidaction);
}

void hidaction_free_matches(hid_parser *hp)
{
    for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next) {
        while (hidaction_match *m = ha->ha_actions) {
            ha->ha_actions = m->next;
            free(m);
        }
        ha->ha_actions_tail = &ha->ha_actions;
    }
}
