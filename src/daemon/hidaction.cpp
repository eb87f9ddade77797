// HID actions: binding configured actions to the usages of each collection
// as its descriptor is parsed, and running their commands when the bound
// usages report triggering values.
#include "daemon/hidaction.h"

#include <err.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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

// What system() does, without its two hazards here: every thread of the
// daemon blocks SIGTERM and SIGINT (one thread waits for them), and that
// mask would pass to the shell and everything it starts. The child gets an
// empty mask and default SIGINT and SIGQUIT, and SIGPIPE, which the daemon
// ignores. Returns the wait status as
// system() does, -1 when the shell cannot be started; a failed spawn never
// returns into a copy of the daemon.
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
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    // Trace lines written so far come before anything the command prints.
    fflush(stdout);
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;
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

void match_hidaction(hid_appcol *ha, hidaction *action)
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
                hidaction_match **tail = actions_tail(ha);
                *tail = m;
                ha->ha_actions_tail = &m->next;
                if (verbose)
                    trace(iface_name(hi), iface_ndx(hi),
                          "Found hidaction match for usage %s at (rid:%d pos:%d)\n", action->usage,
                          hr->hr_id, hf->hf_pos);
            }
        }
    }
}

void find_hidaction(hid_appcol *ha)
{
    const auto *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));

    for (hidaction *a = default_config.actions; a; a = a->next)
        match_hidaction(ha, a);
    if (!hi)
        return;
    if (device_config *dc = config_find_device(hi->vendor, hi->product, hi->ndx)) {
        for (hidaction *a = dc->actions; a; a = a->next)
            match_hidaction(ha, a);
    }
}

void run_hidaction(hid_appcol *ha, hid_report *hr)
{
    const auto *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    char command[COMMAND_MAX];

    for (hidaction_match *m = ha->ha_actions; m; m = m->next) {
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
                if (verbose >= 2)
                    trace(iface_name(hi), iface_ndx(hi), "run_hidaction: return code = 0x%x\n",
                          static_cast<unsigned>(status));
            }
            m->last_value = v;
        }
    }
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
