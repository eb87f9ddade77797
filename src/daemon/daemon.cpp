// Start-up and shutdown of the daemon.
#include "daemon/daemon.h"

#include <err.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/config.h"
#include "drivers/vhid_cuse.h"
#include "daemon/config_parser.h"
#include "daemon/hidaction.h"
#include "hid/hidcore.h"
#include "hid/trace.h"
#include "platform/runfiles.h"
#include "platform/timespec_add.h"

hid_interface_list_t hid_interface_list = {nullptr, &hid_interface_list.head};

static run_pidfile *pid_file;
// "kelmo.<device>" once the run directory is there and the daemon's own;
// empty before and when it was refused.
static char run_dir_name[1024];

// Taken by whoever ends the process and never given back, so that the
// signal thread and the main thread cannot clean up at the same time; the
// main thread also holds it while it changes the list or the run directory.
static pthread_mutex_t exit_lock = PTHREAD_MUTEX_INITIALIZER;

// Start-up is over once the input threads run; a SIGHUP before that is
// kept for then, as the collections are still being bound.
static bool started;
static bool reload_pending;

// How long action commands still running at the end get after SIGTERM.
enum { ACTION_GRACE_MS = 500 };

// How long the input threads get to end after SIGTERM: an interrupted
// device's transfers come back at once, but a thread may wait up to 5 s
// for a transfer's cancellation before it lets go (daemon_input.cpp).
enum { INPUT_STOP_MS = 6000 };

static const char usage_line[] =
    "usage: kelmo [-c config_file] [-H devname] [-dDhkmosuUvV] /dev/ugen%u.%u\n";

// --help: the usage line, the other two forms and every option.
static const char help_text[] =
    "       kelmo -t [-c config_file]\n"
    "       kelmo -n [-c config_file] [-hkmouU] /dev/ugenB.A\n"
    "  -c file     configuration file (default %s)\n"
    "  -d          stay in the foreground\n"
    "  -D          dump every report descriptor (and stay in the foreground)\n"
    "  -h          attach the virtual HID driver\n"
    "  -H devname  base name of the virtual HID device node (default uvhid)\n"
    "  -k          attach the keyboard driver\n"
    "  -m          attach the mouse driver\n"
    "  -n          say what kelmo would do with the device, serving nothing\n"
    "  -o          attach the consumer-control driver\n"
    "  -s          strip report IDs from what the virtual HID device gives\n"
    "  -t          check the configuration file: every error and warning; exit 0 or 1\n"
    "  -u          detach the kernel driver of the interfaces kelmo serves\n"
    "  -U          serve an interface beside its kernel driver\n"
    "  -v          trace (repeat for more) and stay in the foreground\n"
    "  -V, --version  print the version\n"
    "      --help  print this help\n"
    "The device is /dev/ugenB.A (bus B, address A) or, on Linux, /dev/bus/usb/BBB/AAA.\n";

int check_only;
int describe_only;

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
    // An input thread that did not end in time (after a signal) may still
    // wait on its device; _exit spares it the destruction of objects it is
    // using.
    _exit(status);
}

// Taken around the binding of an interface's collections and, for good, by
// whoever ends the process before it detaches them, so that collections
// are never bound and detached at the same time. Taken before exit_lock.
static pthread_mutex_t collections_lock = PTHREAD_MUTEX_INITIALIZER;

void daemon_lock_collections(void)
{
    pthread_mutex_lock(&collections_lock);
}

void daemon_unlock_collections(void)
{
    pthread_mutex_unlock(&collections_lock);
}

// Reports handed to the HID core by input threads right now; once closed,
// none is handed on any more.
static pthread_mutex_t delivery_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t delivery_done = PTHREAD_COND_INITIALIZER;
static int deliveries;
static bool delivery_closed;

bool daemon_delivery_begin(void)
{
    pthread_mutex_lock(&delivery_lock);
    const bool open = !delivery_closed;
    if (open)
        deliveries++;
    pthread_mutex_unlock(&delivery_lock);
    return open;
}

void daemon_delivery_end(void)
{
    pthread_mutex_lock(&delivery_lock);
    if (--deliveries == 0)
        pthread_cond_broadcast(&delivery_done);
    pthread_mutex_unlock(&delivery_lock);
}

// No input thread hands the core a report any more once this returns:
// later ones go nowhere. A report being handed on may wait for an action
// command, so the commands end first. Once is enough.
static void close_delivery(void)
{
    pthread_mutex_lock(&delivery_lock);
    const bool was_closed = delivery_closed;
    delivery_closed = true;
    pthread_mutex_unlock(&delivery_lock);
    if (was_closed)
        return;
    hidaction_end_commands(ACTION_GRACE_MS);
    pthread_mutex_lock(&delivery_lock);
    while (deliveries > 0)
        pthread_cond_wait(&delivery_done, &delivery_lock);
    pthread_mutex_unlock(&delivery_lock);
}

// The input threads start_input_threads started (collections_lock), and
// whether the main thread has joined them all (inputs_lock).
static std::vector<hid_interface *> input_threads;
static pthread_mutex_t inputs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t inputs_ended = PTHREAD_COND_INITIALIZER;
static bool inputs_joined;

// After a signal: every input thread is to end as after an unplugging, and
// the main thread, which joins them, says when it has. A thread that does
// not end within INPUT_STOP_MS is left to the end of the process.
// collections_lock held, not exit_lock (the main thread takes it on its way
// to the joins).
static void stop_input_threads(void)
{
    if (input_threads.empty())
        return;
    for (hid_interface *hi : input_threads)
        usb_dev_interrupt(hi->pdev);
    const timespec deadline = timespec_in_ms(CLOCK_REALTIME, INPUT_STOP_MS);  // the clock of inputs_ended
    pthread_mutex_lock(&inputs_lock);
    while (!inputs_joined && pthread_cond_timedwait(&inputs_ended, &inputs_lock, &deadline) != ETIMEDOUT) {
    }
    const bool joined = inputs_joined;
    pthread_mutex_unlock(&inputs_lock);
    if (!joined)
        syslog(LOG_WARNING, "input threads did not stop within %d ms: left to end with the process", INPUT_STOP_MS);
}

// Every collection's driver is detached, which stops and joins the threads
// it started (keyboard tasks, virtual HID workers and request threads),
// once no input thread hands the core a report any more. collections_lock
// held.
static void detach_collections(void)
{
    close_delivery();
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next)
        if (hi->hp)
            hid_parser_detach_drivers(hi->hp);
}

static void remove_traces(void)
{
    detach_collections();
    // Detach removed the HID devices of the system of attached collections;
    // none may outlive the process.
    vhid_remove_system_devices();
    give_back_kernel_drivers();
    run_pidfile_remove(pid_file);
    pid_file = nullptr;
    cleanup_run_dir();
}

void orderly_exit(int status)
{
    pthread_mutex_lock(&collections_lock);
    pthread_mutex_lock(&exit_lock);
    remove_traces();
    end_process(status);
}

// What this process created is its own to remove on every way out; the
// pid file of another instance is never touched, as it was never taken.
void plain_exit(int status)
{
    orderly_exit(status);
}

void daemon_lock_exit(void)
{
    pthread_mutex_lock(&exit_lock);
}

void daemon_unlock_exit(void)
{
    pthread_mutex_unlock(&exit_lock);
}

void cleanup_run_dir(void)
{
    if (!run_dir_name[0])
        return;
    run_dir_remove(daemon_run_prefix(), run_dir_name);
    run_dir_name[0] = '\0';
}

void daemon_add_interface(hid_interface *hi)
{
    pthread_mutex_lock(&exit_lock);
    hi->next = nullptr;
    *hid_interface_list.tail = hi;
    hid_interface_list.tail = &hi->next;
    pthread_mutex_unlock(&exit_lock);
}

// SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken here, so
// the clean-up runs as ordinary code rather than inside a signal handler.
// A reload is handed to the reload task: whatever reading the file does,
// this thread stays free to take SIGTERM.
static sigset_t handled_signals;

static void fill_handled_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
}

static void *sig_terminate(void *)
{
    for (;;) {
        int sig;
        if (sigwait(&handled_signals, &sig) != 0)
            continue;
        if (sig == SIGHUP) {
            pthread_mutex_lock(&exit_lock);
            bool now = started;
            if (!now)
                reload_pending = true;
            pthread_mutex_unlock(&exit_lock);
            if (now)
                daemon_request_reload();
            continue;
        }
        // Status 1, as after every stop by a signal; the log says that it
        // was asked for.
        syslog(LOG_NOTICE, "%s received: kelmo stops", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        pthread_mutex_lock(&collections_lock);
        close_delivery();
        stop_input_threads();
        pthread_mutex_lock(&exit_lock);
        remove_traces();
        end_process(1);
    }
}

// Started before the first file is created when the daemon stays in the
// foreground, else in the background process.
static void install_termination_handler(void)
{
    pthread_t tid;

    fill_handled_signals(&handled_signals);
    pthread_sigmask(SIG_BLOCK, &handled_signals, nullptr);
    int e = pthread_create(&tid, nullptr, sig_terminate, nullptr);
    if (e == 0) {
        pthread_detach(tid);
        e = daemon_start_reload_task();
    }
    if (e != 0) {
        errno = e;
        syslog(LOG_ERR, "pthread_create failed: %m");
        orderly_exit(1);
    }
}

// Until the daemon has gone into the background no thread may run beside
// the main one: a fork copies the locks another thread holds, with nobody
// left to release them. Until then a handler takes the signals and does
// only what is safe there: SIGTERM and SIGINT remove the pid file, the one
// thing made so far, and end the process; SIGHUP is kept for later.
static volatile sig_atomic_t early_hup;

static void early_signal(int sig)
{
    if (sig == SIGHUP) {
        early_hup = 1;
        return;
    }
    run_pidfile_unlink(pid_file);
    _exit(1);
}

static void install_early_handler(void)
{
    struct sigaction sa = {};
    sa.sa_handler = early_signal;
    fill_handled_signals(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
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

// Log lines are copied to standard error, unless standard error is the
// journal itself (as under systemd, which says so in JOURNAL_STREAM), where
// every line would arrive twice.
static int log_options(void)
{
    int options = LOG_PID | LOG_NDELAY | LOG_PERROR;
    const char *js = getenv("JOURNAL_STREAM");
    struct stat st;
    unsigned long long dev, ino;
    if (js && sscanf(js, "%llu:%llu", &dev, &ino) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
        (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino)
        options &= ~LOG_PERROR;
    return options;
}

static void usage(void)
{
    fputs(usage_line, stderr);
    exit(1);
}

void daemon_parse_options(int argc, char **argv)
{
    int ch;

    enum { LONG_HELP = 1000, LONG_VERSION };
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, LONG_HELP},
        {"version", no_argument, nullptr, LONG_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // '+' stops at the first operand, so that arguments after the device
    // are ignored as on every system.
    while ((ch = getopt_long(argc, argv, "+c:dDhH:kmnostuUvV", long_options, nullptr)) != -1) {
        switch (ch) {
        case LONG_HELP:
            fputs(usage_line, stdout);
            printf(help_text, config_file_default);
            exit(0);
        case LONG_VERSION:
            fputs("kelmo 0.2.1\n", stdout);
            exit(0);
        case 'n':
            describe_only = 1;
            break;
        case 't':
            check_only = 1;
            break;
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
    char *name = daemon_device_name(operand);
    char *path = nullptr;
    pid_t other = -1;

    if (!name || asprintf(&path, "%s/kelmo.%s.pid", daemon_run_prefix(), name) < 0) {
        syslog(LOG_ERR, "asprintf failed: %m");
        exit(1);
    }
    free(name);
    // Taken with the signals held back, so that a signal ends the process
    // either before the file exists or with the file known to the clean-up.
    sigset_t hold, old;
    fill_handled_signals(&hold);
    pthread_sigmask(SIG_BLOCK, &hold, &old);
    pthread_mutex_lock(&exit_lock);
    // The signal thread may clear pid_file from now on: only the copy
    // taken under the lock is read here.
    run_pidfile *taken = pid_file = run_pidfile_open(path, 0600, &other);
    int e = errno;
    pthread_mutex_unlock(&exit_lock);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!taken) {
        if (e == EEXIST) {
            syslog(LOG_ERR, "kelmo already running on %s, pid: %d.", operand, (int)other);
            exit(1);
        }
        syslog(LOG_WARNING, "cannot open or create pidfile");
        syslog(LOG_WARNING, "%s: %s", path, strerror(e));
    }
    free(path);
}

// The run directory is made without following a link in its place, and a
// directory that is not the daemon's own is not used (nor removed).
static void create_run_dir(const char *name)
{
    char dir[1024];
    snprintf(dir, sizeof dir, "kelmo.%s", name);
    pthread_mutex_lock(&exit_lock);
    int fd = run_dir_open(daemon_run_prefix(), dir, true, 0755);
    int e = errno;
    if (fd >= 0) {
        snprintf(run_dir_name, sizeof run_dir_name, "%s", dir);
        close(fd);
    }
    pthread_mutex_unlock(&exit_lock);
    if (fd < 0 && (e == ELOOP || e == ENOTDIR || e == EPERM)) {
        syslog(LOG_ERR, "run directory %s/%s is not a directory of user %d; not used", daemon_run_prefix(), dir,
               (int)geteuid());
        syslog(LOG_ERR, "%s/%s: %s", daemon_run_prefix(), dir, strerror(e));
    } else if (fd < 0 && verbose > 0) {
        syslog(LOG_WARNING, "cannot create run directory %s/%s: %s", daemon_run_prefix(), dir, strerror(e));
    }
}

static void start_input_threads(void)
{
    // A signal may detach the collections once the threads run: the
    // threads to join are those started here.
    daemon_lock_collections();
    for (hid_interface *hi = hid_interface_list.head; hi; hi = hi->next) {
        if (!hi->hp || hi->hp->hp_attached <= 0)
            continue;
        int e = pthread_create(&hi->thread, nullptr, start_hid_interface, hi);
        if (e != 0) {
            daemon_unlock_collections();
            errno = e;
            syslog(LOG_ERR, "pthread_create failed: %m");
            orderly_exit(0);
        }
        // For ps -L and top -H, and the tests' count of threads left.
        char name[16];
        snprintf(name, sizeof name, "input %d", hi->ndx);
        pthread_setname_np(hi->thread, name);
        input_threads.push_back(hi);
    }
    const std::vector<hid_interface *> running = input_threads;
    daemon_unlock_collections();
    pthread_mutex_lock(&exit_lock);
    started = true;
    bool pending = reload_pending;
    pthread_mutex_unlock(&exit_lock);
    if (pending)
        daemon_request_reload();
    for (hid_interface *hi : running) {
        int e = pthread_join(hi->thread, nullptr);
        if (e != 0) {
            errno = e;
            syslog(LOG_ERR, "pthread_join failed: %m");
            orderly_exit(0);
        }
    }
    pthread_mutex_lock(&inputs_lock);
    inputs_joined = true;
    pthread_cond_broadcast(&inputs_ended);
    pthread_mutex_unlock(&inputs_lock);
}

// -t: like sshd -t, every error and warning of the file, and the status.
[[noreturn]] static void check_config(void)
{
    openlog("kelmo", log_options(), LOG_USER);
    config_init();
    int r = config_load();
    if (r < 0) {
        syslog(LOG_ERR, "open %s failed: %s", config_file, strerror(errno));
        exit(1);
    }
    fflush(stdout);
    if (r > 0)
        exit(1);
    printf("%s: no errors, %d warning%s\n", config_file, config_warnings, config_warnings == 1 ? "" : "s");
    exit(0);
}

// -n: nothing of the daemon's own is made (no pid file, no run directory),
// nothing is detached or attached.
[[noreturn]] static void describe(const char *operand, const hid_diag *diag)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    openlog("kelmo", log_options(), LOG_USER);
    config_init();
    int conf = config_load();
    if (conf > 0)
        exit(conf);
    if (conf < 0)
        printf("%s not read (%s): the options alone decide\n", config_file, strerror(errno));
    hid_set_diag(diag);
    hidaction_install();
    exit(daemon_describe(operand));
}

int daemon_main(int argc, char **argv)
{
    static const hid_diag diag = {parser_warn, parser_fatal, nullptr};

    daemon_parse_options(argc, argv);
    if (check_only)
        check_config();
    if (optind >= argc)
        usage();
    const char *operand = argv[optind];
    if (describe_only)
        describe(operand, &diag);

    // Trace lines and log lines share the terminal while debugging.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Trace output piped into a program that has gone must not end the
    // daemon without its clean-up; the writes fail instead.
    signal(SIGPIPE, SIG_IGN);

    openlog("kelmo", log_options(), LOG_USER);
    config_resolve_path();
    config_init();
    if (debug)
        install_termination_handler();
    else
        install_early_handler();
    open_pid_file(operand);
    int conf = config_load();
    if (conf > 0)
        orderly_exit(conf);
    if (conf < 0) {
        int e = errno;
        if (verbose > 0)
            syslog(LOG_WARNING, "proceed without configuration file");
        else
            syslog(LOG_NOTICE, "configuration file %s not read (%s): going on with the command-line options",
                   config_file, strerror(e));
    }

    if (!debug) {
        // From here on the signals wait for the thread of the background
        // process; one that reaches the parent while it forks ends with it.
        sigset_t hold;
        fill_handled_signals(&hold);
        pthread_sigmask(SIG_BLOCK, &hold, nullptr);
        if (daemon(0, 0) < 0) {
            syslog(LOG_ERR, "daemon failed: %m");
            plain_exit(1);
        }
        reload_pending = early_hup;
        install_termination_handler();
    }
    pthread_mutex_lock(&exit_lock);
    if (pid_file)
        run_pidfile_write(pid_file);
    pthread_mutex_unlock(&exit_lock);

    hid_set_diag(&diag);
    hid_set_kernel_driver_hook(hid_handle_kernel_driver);
    hidaction_install();

    discovery_first_pass(operand);
    if (!hid_interface_list.head)
        orderly_exit(0);

    create_run_dir(hid_interface_list.head->name);

    discovery_second_pass();
    // Status 0 would tell a service manager that all went well.
    daemon_lock_collections();
    const bool failed = daemon_requested_driver_failed();
    daemon_unlock_collections();
    if (failed)
        orderly_exit(1);
    start_input_threads();
    orderly_exit(0);
}
