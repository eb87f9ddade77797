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

#include <algorithm>
#include <atomic>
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

// A command as the shell runs it. The values are never part of the script:
// each $H, $N and $V becomes a reference to a positional parameter (1 the
// device name, 2 the usage as configured, 3 the value, 4 a value cut at
// the limit), written for the quoting in force where it stands, so that a
// value is one word of data wherever it appears. text is the command with
// the values in place, as the trace and the messages show it.
struct action_command {
    char text[COMMAND_MAX];
    char script[4 * COMMAND_MAX];
    char value[16];
    char cut[COMMAND_MAX];
    bool has_cut;
};

class command_builder {
public:
    explicit command_builder(action_command *c) : c_(c) {}

    bool full() const { return tlen_ >= COMMAND_MAX - 1; }

    // A character of the command itself; it may open or close a quotation.
    void literal(char ch)
    {
        if (full() || slen_ + 1 >= sizeof c_->script)
            return;
        c_->text[tlen_++] = ch;
        c_->script[slen_++] = ch;
        if (escaped_)
            escaped_ = false;
        else if (quote_ == '\'')
            quote_ = ch == '\'' ? 0 : quote_;
        else if (ch == '\\')
            escaped_ = true;
        else if (ch == '"')
            quote_ = quote_ == '"' ? 0 : '"';
        else if (ch == '\'' && !quote_)
            quote_ = '\'';
    }

    // The value of positional parameter param, cut at the limit.
    void value(int param, const char *v)
    {
        size_t room = COMMAND_MAX - 1 - tlen_;
        size_t n = strlen(v);
        if (n > room) {
            n = room;
            memcpy(c_->cut, v, n);
            c_->cut[n] = '\0';
            c_->has_cut = true;
            param = 4;
        }
        char ref[16];
        // A backslash before the value would escape the reference: it
        // escaped the value's first character, which as data needs none.
        if (escaped_) {
            slen_--;
            escaped_ = false;
            if (quote_ == '"')
                c_->script[slen_++] = '\\', c_->script[slen_++] = '\\';
        }
        snprintf(ref, sizeof ref, quote_ == '"' ? "${%d}" : quote_ ? "'\"${%d}\"'" : "\"${%d}\"", param);
        size_t rlen = strlen(ref);
        if (slen_ + rlen >= sizeof c_->script) {
            tlen_ = COMMAND_MAX - 1;
            return;
        }
        memcpy(c_->script + slen_, ref, rlen);
        slen_ += rlen;
        memcpy(c_->text + tlen_, v, n);
        tlen_ += n;
    }

    void finish()
    {
        c_->text[tlen_] = '\0';
        c_->script[slen_] = '\0';
    }

private:
    action_command *c_;
    size_t tlen_ = 0, slen_ = 0;
    char quote_ = 0;  // ' or " while inside a quotation
    bool escaped_ = false;
};

// $H device name, $N the usage as configured, $V the value; $ and any other
// character give that character, a $ at the very end gives nothing.
void build_command(action_command *c, const hidaction *a, const hid_interface *hi, int32_t value)
{
    command_builder b(c);
    c->has_cut = false;
    snprintf(c->value, sizeof c->value, "%d", value);
    for (const char *p = a->command; *p && !b.full(); p++) {
        if (*p != '$') {
            b.literal(*p);
            continue;
        }
        p++;
        if (!*p)
            break;
        switch (*p) {
        case 'H':
            b.value(1, iface_name(hi));
            break;
        case 'N':
            b.value(2, a->usage);
            break;
        case 'V':
            b.value(3, c->value);
            break;
        default:
            b.literal(*p);
            break;
        }
    }
    b.finish();
}

// Process groups of the commands started, so that those still running when
// the daemon ends can be ended with it: a command's shell, and whatever it
// leaves running in the background, would otherwise outlive the daemon.
// Groups whose last process has gone are dropped as new commands start.
pthread_mutex_t groups_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<pid_t> groups;
bool ending;  // the daemon is ending: no new command starts

std::atomic<long> bindings_alive;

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
// daemon ignores), and a process group of its own; the values follow the
// script as the shell's positional parameters. Returns the wait status as
// system() does, -1 when the shell cannot be started; a failed spawn never
// returns into a copy of the daemon.
int run_command(const action_command *c, const char *name, const char *usage)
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
    char *argv[] = {sh,
                    dash_c,
                    const_cast<char *>(c->script),
                    sh,
                    const_cast<char *>(name),
                    const_cast<char *>(usage),
                    const_cast<char *>(c->value),
                    c->has_cut ? const_cast<char *>(c->cut) : nullptr,
                    nullptr};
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
                bindings_alive++;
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

hidaction_match *hidaction_rebind(hid_appcol *ha)
{
    hidaction_match **tail;
    hidaction_match *head = bind_all(ha, &tail);
    // The input thread may be walking the old list inside its read
    // section; it finds the new one at its next report.
    hidaction_match *old = __atomic_exchange_n(&ha->ha_actions, head, __ATOMIC_ACQ_REL);
    ha->ha_actions_tail = head ? tail : &ha->ha_actions;
    return old;
}

void hidaction_free_list(hidaction_match *m)
{
    while (m) {
        hidaction_match *next = m->next;
        free(m);
        bindings_alive--;
        m = next;
    }
}

long hidaction_bindings_alive(void)
{
    return bindings_alive.load();
}

void run_hidaction(hid_appcol *ha, hid_report *hr)
{
    const auto *hi = static_cast<const hid_interface *>(hid_appcol_get_parser_private(ha));
    action_command command;
    // The bindings and the actions they point at belong to the
    // configuration in use, which a reload may replace meanwhile.
    config_read_section section;

    for (hidaction_match *m = __atomic_load_n(&ha->ha_actions, __ATOMIC_ACQUIRE); m; m = m->next) {
        if (m->report != hr)
            continue;
        hid_field *hf = m->field;
        const hidaction *a = m->action;
        // The slots of a Variable field past its usage list repeat its last
        // usage; an action sees that usage once, in its own slot.
        const int32_t count = (hf->hf_flags & HID_FLAG_VARIABLE) ? std::min(hf->hf_count, hf->hf_nusages) : hf->hf_count;
        for (int32_t i = 0; i < count; i++) {
            if (hf->hf_slot_usage[i] != m->usage)
                continue;
            int32_t v = hf->hf_slot_value[i];
            if ((a->any || v == a->value) && debounce_passes(m, v)) {
                build_command(&command, a, hi, v);
                if (verbose >= 1)
                    trace(iface_name(hi), iface_ndx(hi), "run_hidaction: system '%s'\n", command.text);
                int status = run_command(&command, iface_name(hi), a->usage);
                if (status < 0)
                    syslog(LOG_ERR, "%s[%d] cannot run '%s': %s", iface_name(hi), iface_ndx(hi), command.text,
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
        hidaction_free_list(ha->ha_actions);
        ha->ha_actions = nullptr;
        ha->ha_actions_tail = &ha->ha_actions;
    }
}
