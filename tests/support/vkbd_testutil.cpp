#include "vkbd_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "daemon/daemon.h"
#include "hid/hidcore.h"
#include "drivers/kbd.h"
#include "paths.h"
#include "platform/vkbd.h"

namespace kt {

std::vector<std::string> vkbd_records(const std::string &capture, int kbd)
{
    // The trailing space ends the number, so keyboard 1 does not pick up the lines of keyboard 12.
    const std::string head = "vkbd " + std::to_string(kbd) + " ";
    std::vector<std::string> out;
    for (const std::string &l : file_lines(capture))
        if (l.compare(0, head.size(), head) == 0)
            out.push_back(l.substr(head.size()));
    return out;
}

led_fifo::led_fifo(const std::string &path) : path_(path)
{
    if (mkfifo(path.c_str(), 0600) < 0)
        throw std::runtime_error("mkfifo " + path + ": " + strerror(errno));
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("open " + path + ": " + strerror(errno));
}

led_fifo::~led_fifo()
{
    close(fd_);
}

void led_fifo::send(const std::string &line)
{
    const std::string l = line + "\n";
    if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        throw std::runtime_error("write to " + path_ + " failed");
}

namespace {

// Never destroyed: parked tasks wait on them until the process ends, and
// destroying a condition variable with waiters blocks for ever.
std::mutex &park_lock = *new std::mutex;
std::condition_variable &park_cv = *new std::condition_variable;
std::set<const kbd_dev *> &parked = *new std::set<const kbd_dev *>;  // guarded by park_lock

void park(kbd_dev *kd)
{
    {
        std::lock_guard<std::mutex> g(park_lock);
        parked.insert(kd);
        park_cv.notify_all();
    }
    // Until the keyboard is detached: the test drives the engine meanwhile.
    pthread_mutex_lock(&kd->mtx);
    while (!kd->stop)
        pthread_cond_wait(&kd->wake, &kd->mtx);
    pthread_mutex_unlock(&kd->mtx);
    // The record is freed next, and its address may come back.
    std::lock_guard<std::mutex> g(park_lock);
    parked.erase(kd);
}

}  // namespace

void park_repeat_tasks()
{
    kbd_set_tick_sleep(park);
}

void release_repeat_tasks()
{
    kbd_set_tick_sleep(nullptr);
}

void wait_parked(const kbd_dev *kd)
{
    std::unique_lock<std::mutex> lk(park_lock);
    // The predicate is checked before sleeping, so a task that parked before this call is not
    // missed.
    park_cv.wait(lk, [kd] { return parked.count(kd) != 0; });
}

void detach_all(const std::vector<hid_parser *> &parsers)
{
    for (hid_parser *hp : parsers) {
        if (!hp)
            continue;
        // Records of failed attaches (no driver took the collection).
        for (hid_appcol *ha = hp->hp_appcols; ha; ha = ha->ha_next)
            if (!ha->ha_driver && hid_appcol_get_private(ha))
                kbd_detach(ha);
        hid_parser_detach_drivers(hp);
    }
}

void set_clock(kbd_dev *kd, int clock)
{
    pthread_mutex_lock(&kd->mtx);
    kd->clock = clock;
    pthread_mutex_unlock(&kd->mtx);
}

int ticks(kbd_dev *kd, int n)
{
    for (int i = 0; i < n; i++)
        kbd_tick(kd);
    pthread_mutex_lock(&kd->mtx);
    int c = kd->clock;
    pthread_mutex_unlock(&kd->mtx);
    return c;
}

namespace {
// At namespace scope because the exit handler is a lambda without captures and still needs the
// name.
char run_dir[64];
}

const std::string &run_prefix()
{
    static const std::string dir = [] {
        std::snprintf(run_dir, sizeof run_dir, "/tmp/kelmo-run-XXXXXX");
        if (!mkdtemp(run_dir))
            throw std::runtime_error("mkdtemp failed");
        setenv("KELMO_RUNDIR", run_dir, 1);
        // Asking the daemon for its prefix right after setenv proves that it took the new
        // directory and not a value read earlier.
        if (std::string(daemon_run_prefix()) != run_dir)
            throw std::runtime_error("the run prefix was read before KELMO_RUNDIR was set");
        std::atexit([] {
            const std::string cmd = std::string("rm -rf '") + run_dir + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        });
        return std::string(run_dir);
    }();
    return dir;
}

}  // namespace kt
