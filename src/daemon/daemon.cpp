// Start-up and shutdown of the daemon.
#include "daemon/daemon.h"

#include "platform/pidfile.h"  // pidfile_open, pidfile_write, pidfile_remove
#include <dirent.h>
#include <err.h>
#include <libgen.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/config.h"
#include "daemon/config_parser.h"
#include "daemon/hidaction.h"
#include "hid/trace.h"

hid_interface_list_t hid_interface_list = {nullptr, &hid_interface_list.head};

static pidfh *pid_file;

// Taken by whoever ends the process and never given back, so that the
// signal thread and the main thread cannot clean up at the same time; the
// main thread also holds it while it changes the list or the run directory.
static pthread_mutex_t exit_lock = PTHREAD_MUTEX_INITIALIZER;

static const char usage_line[] =
    "usage: kelmo [-c config_file] [-H devname] [-dDhkmosuUvV] /dev/ugen%u.%u\n";

const char *daemon_run_prefix(void)
{
    static const char *prefix = [] {
        const char *env = getenv("KELMO_RUNDIR");
        return env && *env ? env : "/var/run";
    }();
    return prefix;
}

[[noreturn]] static void end_process(int status)
{
    fflush(stdout);
    fflush(stderr);
    // Driver threads may still run; _exit spares them the destruction of
    // objects they are using.
    _exit(status);
}

void plain_exit(int status)
{
    end_process(status);
}

static void remove_traces(void)
{
    if (pid_file)
        pidfile_remove(pid_file);
    pid_file = nullptr;
    cleanup_run_dir();
}

void orderly_exit(int status)
{
    pthread_mutex_lock(&exit_lock);
    remove_traces();
    end_process(status);
}

void cleanup_run_dir(void)
{
    const hid_interface *first = hid_interface_list.head;
    char dir[1024];
    char path[1024];

    if (!first || !first->name)
        return;
    snprintf(dir, sizeof dir, "%s/kelmo.%s", daemon_run_prefix(), first->name);
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path)
            continue;
        remove(path);
    }
    closedir(d);
    remove(dir);
}

void daemon_add_interface(hid_interface *hi)
{
    pthread_mutex_lock(&exit_lock);
    hi->next = nullptr;
    *hid_interface_list.tail = hi;
    hid_interface_list.tail = &hi->next;
    pthread_mutex_unlock(&exit_lock);
}

// SIGTERM and SIGINT are blocked in every thread and taken here, so the
// clean-up runs as ordinary code rather than inside a signal handler.
static void *sig_terminate(void *arg)
{
    sigset_t *set = static_cast<sigset_t *>(arg);
    int sig;

    while (sigwait(set, &sig) != 0)
        ;
    pthread_mutex_lock(&exit_lock);
    remove_traces();
    end_process(1);
}

static void install_termination_handler(void)
{
    static sigset_t set;
    pthread_t tid;

    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (pthread_create(&tid, nullptr, sig_terminate, &set) != 0) {
        syslog(LOG_ERR, "pthread_create failed: %m");
        orderly_exit(1);
    }
    pthread_detach(tid);
}

static void parser_warn(void *, const char *msg)
{
    warnx("%s", msg);
}

// In the err form, but a descriptor the parser cannot take ends only its
// own interface: hid_parser_init then gives up and discovery goes on.
static void parser_fatal(void *, int errnum, const char *msg)
{
    if (errnum) {
        errno = errnum;
        warn("%s", msg);
    } else {
        warnx("%s", msg);
    }
}

static void usage(void)
{
    fputs(usage_line, stderr);
    exit(1);
}

void daemon_parse_options(int argc, char **argv)
{
    int ch;

    // '+' stops at the first operand, so that arguments after the device
    // are ignored as on every system.
    while ((ch = getopt(argc, argv, "+c:dDhH:kmosuUvV")) != -1) {
        switch (ch) {
        case 'c':
            config_file = optarg;
            break;
        case 'd':
            debug = 1;
            break;
        case 'D':
            dump_rdesc = 1;
            debug = 1;
            break;
        case 'h':
            option_config.vhid_attach = 1;
            break;
        case 'H':
            option_config.vhid_devname = optarg;
            break;
        case 'k':
            option_config.kbd_attach = 1;
            break;
        case 'm':
            option_config.mouse_attach = 1;
            break;
        case 'o':
            option_config.cc_attach = 1;
            break;
        case 's':
            option_config.vhid_strip_id = 1;
            break;
        case 'u':
            option_config.detach_kernel_driver = 1;
            break;
        case 'U':
            option_config.forced_attach = 1;
            break;
        case 'v':
            verbose++;
            debug = 1;
            break;
        case 'V':
            fputs("kelmo 0.2.1\n", stderr);
            exit(0);
        default:
            usage();
        }
    }
}

static void open_pid_file(const char *operand)
{
    char *copy = strdup(operand);
    char *path = nullptr;
    pid_t other = -1;

    if (!copy || asprintf(&path, "%s/kelmo.%s.pid", daemon_run_prefix(), basename(copy)) < 0) {
        syslog(LOG_ERR, "asprintf failed: %m");
        exit(1);
    }
    free(copy);
    pid_file = pidfile_open(path, 0600, &other);
    if (!pid_file) {
        if (errno == EEXIST) {
            syslog(LOG_ERR, "kelmo already running on %s, pid: %d.", operand, (int)other);
            exit(1);
        }
        syslog(LOG_WARNING, "cannot open or create pidfile");
    }
    free(path);
}

static void start_input_threads(void)
{
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        if (!hi->hp || hi->hp->hp_attached <= 0)
            continue;
        int e = pthread_create(&hi->thread, nullptr, start_hid_interface, hi);
        if (e != 0) {
            errno = e;
            syslog(LOG_ERR, "pthread_create failed: %m");
            orderly_exit(0);
        }
    }
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        if (!hi->hp || hi->hp->hp_attached <= 0)
            continue;
        int e = pthread_join(hi->thread, nullptr);
        if (e != 0) {
            errno = e;
            syslog(LOG_ERR, "pthread_join failed: %m");
            orderly_exit(0);
        }
    }
}

int daemon_main(int argc, char **argv)
{
    static const hid_diag diag = {parser_warn, parser_fatal, nullptr};

    daemon_parse_options(argc, argv);
    if (optind >= argc)
        usage();
    const char *operand = argv[optind];

    // Trace lines and log lines share the terminal while debugging.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Trace output piped into a program that has gone must not end the
    // daemon without its clean-up; the writes fail instead.
    signal(SIGPIPE, SIG_IGN);

    openlog("kelmo", LOG_PID | LOG_NDELAY | LOG_PERROR, LOG_USER);
    config_init();
    open_pid_file(operand);
    if (config_read() < 0 && verbose > 0)
        syslog(LOG_WARNING, "proceed without configuration file");

    if (!debug && daemon(0, 0) < 0) {
        syslog(LOG_ERR, "daemon failed: %m");
        plain_exit(1);
    }
    install_termination_handler();
    if (pid_file)
        pidfile_write(pid_file);

    hid_set_diag(&diag);
    hid_set_kernel_driver_hook(hid_handle_kernel_driver);
    hidaction_install();

    discovery_first_pass(operand);
    if (!hid_interface_list.head)
        orderly_exit(0);

    char dir[1024];
    snprintf(dir, sizeof dir, "%s/kelmo.%s", daemon_run_prefix(), hid_interface_list.head->name);
    pthread_mutex_lock(&exit_lock);
    mkdir(dir, 0755);
    pthread_mutex_unlock(&exit_lock);

    discovery_second_pass();
    start_input_threads();
    orderly_exit(0);
}
