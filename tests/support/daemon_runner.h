// Runs the kelmo binary as a child process with a scenario, a private run
// directory and captured output; and what tests need around it: temporary
// directories, environment guards and waiting for a condition.
#ifndef KELMO_TEST_DAEMON_RUNNER_H
#define KELMO_TEST_DAEMON_RUNNER_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kt {

// A temporary directory removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// Sets or removes an environment variable for the life of the object.
class env_var {
public:
    env_var(const char *name, const char *value);
    ~env_var();
    env_var(const env_var &) = delete;
    env_var &operator=(const env_var &) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

struct RunResult {
    int status = -1;    // exit status, or -1 when killed by a signal
    int signal = 0;     // the signal that ended it
    bool timed_out = false;
    std::string out;    // standard output
    std::string err;    // standard error
};

class Daemon {
public:
    // The run directory (KELMO_RUNDIR) lives in its own temp dir; a
    // scenario and a request log are given through the environment.
    Daemon();
    ~Daemon();

    void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
    void set_scenario(const std::string &path) { set_env("KELMO_SCENARIO", path); }
    std::string sim_log_path() const { return dir_.file("sim.log"); }
    std::string sim_log() const;
    const std::string &run_prefix() const { return run_; }
    std::string pid_file(const std::string &dev) const { return run_ + "/kelmo." + dev + ".pid"; }
    std::string run_dir(const std::string &dev) const { return run_ + "/kelmo." + dev; }
    TempDir &dir() { return dir_; }
    // A program (with its arguments) that runs the binary, such as setpriv;
    // and the working directory the binary starts in.
    void set_prefix(const std::vector<std::string> &prefix) { prefix_ = prefix; }
    void set_cwd(const std::string &dir) { cwd_ = dir; }

    // Starts the binary with args (program name added); stdin is /dev/null.
    pid_t start(const std::vector<std::string> &args);
    // Waits for the started process; kills it after timeout_ms.
    RunResult wait(int timeout_ms = 20000);
    // start + wait.
    RunResult run(const std::vector<std::string> &args, int timeout_ms = 20000);
    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    std::string run_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> prefix_;
    std::string cwd_;
    pid_t pid_ = -1;
};

bool path_exists(const std::string &path);
// Polls until path exists (true) or timeout_ms passed (false).
bool wait_for_path(const std::string &path, int timeout_ms = 10000);
// Polls until the file contains needle.
bool wait_for_text(const std::string &path, const std::string &needle, int timeout_ms = 10000);

// Whether s holds needle; the lines of text that start with prefix.
bool contains(const std::string &s, const std::string &needle);
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix);

// Polls until pred holds (true) or ten seconds passed (false).
template <typename Pred>
bool eventually(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kt

#endif
