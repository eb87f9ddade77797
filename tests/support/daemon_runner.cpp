#include "daemon_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "paths.h"

extern char **environ;

namespace kt {

namespace {

void remove_tree(const std::string &path)
{
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

// Directories made and not yet removed. A test that ends its process with
// exit() (a death test's child) skips the destructors of its locals, so
// whatever is left here goes at exit.
std::mutex live_lock;
// Guarded by live_lock. Made by the first TempDir and never deleted, so it is still valid when the
// exit handler runs.
std::set<std::string> *live;

void remove_live()
{
    std::lock_guard<std::mutex> g(live_lock);
    for (const std::string &p : *live)
        remove_tree(p);
    live->clear();
}

}  // namespace

TempDir::TempDir()
{
    char tmpl[] = "/tmp/kelmo-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    std::lock_guard<std::mutex> g(live_lock);
    // The set is never reset to null, so the exit handler is registered just once.
    if (!live) {
        live = new std::set<std::string>;
        std::atexit(remove_live);
    }
    live->insert(path_);
}

TempDir::~TempDir()
{
    remove_tree(path_);
    std::lock_guard<std::mutex> g(live_lock);
    live->erase(path_);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

env_var::env_var(const char *name, const char *value) : name_(name)
{
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // had_ tells a variable set to an empty string from one that was not set.
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

env_var::~env_var()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

Daemon::Daemon() : run_(dir_.file("run"))
{
    mkdir(run_.c_str(), 0755);
    env_["KELMO_RUNDIR"] = run_;
    env_["KELMO_SIM_LOG"] = sim_log_path();
}

// Kills and reaps a child that was started but not waited for. This runs before dir_ is destroyed,
// so the child is gone when its directory is removed.
Daemon::~Daemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Daemon::sim_log() const
{
    return read_file(sim_log_path());
}

pid_t Daemon::start(const std::vector<std::string> &args)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (k.rfind("KELMO_", 0) == 0 && !env_.count(k))
            continue;  // only what the test sets
        if (!env_.count(k))
            envs.push_back(kv);
    }
    for (auto &[k, v] : env_)
        envs.push_back(k + "=" + v);

    std::vector<std::string> argv_s = prefix_;
    argv_s.push_back(daemon_binary());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd_.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd_.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int e = (prefix_.empty() ? posix_spawn : posix_spawnp)(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (e != 0)
        throw std::runtime_error(std::string("posix_spawn failed: ") + strerror(e));
    return pid_;
}

RunResult Daemon::wait(int timeout_ms)
{
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    for (;;) {
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            r.timed_out = true;
            kill(pid_, SIGKILL);
            // Blocks until the killed child is reaped, so st is valid below. A timed-out run thus
            // normally reports timed_out, signal SIGKILL and status -1.
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Keeps the destructor from signalling a process id that the system may have reused.
    pid_ = -1;
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    r.out = read_file(dir_.file("stdout"));
    r.err = read_file(dir_.file("stderr"));
    return r;
}

RunResult Daemon::run(const std::vector<std::string> &args, int timeout_ms)
{
    start(args);
    return wait(timeout_ms);
}

bool path_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool wait_for_path(const std::string &path, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The path is tested before the clock, so even a timeout of 0 gives it one look.
    while (!path_exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool wait_for_text(const std::string &path, const std::string &needle, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_file(path).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool contains(const std::string &s, const std::string &needle)
{
    return s.find(needle) != std::string::npos;
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos)
            e = text.size();
        std::string l = text.substr(p, e - p);
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
        p = e + 1;
    }
    return out;
}

}  // namespace kt
