// Commands the documentation gives, run as they are written (with the
// built binary for build/kelmo and temporary files for those in /tmp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "daemon_runner.h"
#include "paths.h"

namespace {

// Pulls commands out of the scenario guide, the demo scenario and the manual page and runs them
// through a shell, so that a document whose command stops working fails a test. Two tests point
// the command at the built binary and a temporary directory, then look for the expected driver
// lines in its combined output. The last test has a daemon learn a key map, merges the learned
// block into the configuration with the documented sed command, and reloads the running daemon
// with the result.
bool contains(const std::string &s, const std::string &needle)
{
    return s.find(needle) != std::string::npos;
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. An empty search text would match at each position and the loop would
// not end.
void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command in the source tree; its exit status, and its
// standard output and error together in *out.
int run_in_source(const std::string &command, std::string *out)
{
    // The path and the command are quoted separately, so each reaches its shell as one word. The
    // time limit ends a command that would run on, and the empty standard input keeps it from
    // waiting for a terminal.
    std::string line = "cd " + shell_quote(kt::source_dir()) + " && timeout 30 sh -c " + shell_quote(command) +
                       " 2>&1 </dev/null";
    FILE *p = popen(line.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    // A shell ended by a signal has no exit status and gives -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The documented command with the built binary and private files.
std::string as_run_here(std::string command, const kt::TempDir &dir)
{
    replace_all(command, "build/kelmo", kt::daemon_binary());
    replace_all(command, "/tmp/sim.log", dir.file("sim.log"));
    replace_all(command, "KELMO_RUNDIR=/tmp", "KELMO_RUNDIR=" + dir.path());
    return command;
}

// The demo device served with what the documented command gives it.
void expect_demo_served(const std::string &command)
{
    kt::TempDir dir;
    std::string out;
    // Settings inherited from the caller's environment would change what is simulated. env also
    // accepts leading NAME=value words, so a command that begins with KELMO_SCENARIO= can follow
    // it directly.
    int status = run_in_source("env -u KELMO_SIM_MOUSE -u KELMO_SIM_VKBD " + as_run_here(command, dir), &out);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    for (const char *line : {"ugen0.2[0]-> collection 0 (Generic Desktop:Keyboard): keyboard driver",
                             "ugen0.2[1]-> collection 0 (Generic Desktop:Mouse): mouse driver",
                             "ugen0.2[2]-> collection 0 (Consumer:Consumer Control): consumer control driver",
                             "(HID action: Consumer:Volume Increment pressed on ugen0.2)"})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << command << "\n" << out;
    EXPECT_FALSE(contains(out, "no driver attached")) << out;
    if (contains(command, "/tmp/sim.log"))
        EXPECT_TRUE(kt::path_exists(dir.file("sim.log"))) << command;
}

TEST(DocumentedCommand, FirstOfTheScenarioGuide)
{
    std::string command;
    bool inside = false;
    for (const std::string &line : kt::file_lines(kt::source_dir() + "/docs/scenario.md")) {
        if (!inside) {
            inside = line == "```sh";
            continue;
        }
        if (line == "```")
            break;
        // A continued line loses its backslash and its line break, so "a \" and "b" become "a b";
        // other lines keep their break and stay separate commands.
        command += line.size() && line.back() == '\\' ? line.substr(0, line.size() - 1) : line + "\n";
    }
    ASSERT_FALSE(command.empty());
    expect_demo_served(command);
}

TEST(DocumentedCommand, TheDemoScenarioFile)
{
    std::string command;
    for (const std::string &line : kt::file_lines(kt::source_dir() + "/scenarios/demo.scn"))
        if (line.rfind("#   KELMO_SCENARIO=", 0) == 0)
            command = line.substr(4);
    ASSERT_FALSE(command.empty()) << "no command in scenarios/demo.scn";
    expect_demo_served(command);
}

// kelmo(8): a map learned for a device that already has a section goes
// into that section, as the block the documented sed command prints; the
// whole file appended would be a second section, never read.
TEST(DocumentedCommand, LearnedKeymapPastedIntoTheSection)
{
    std::string sed;
    for (const std::string &line : kt::file_lines(kt::source_dir() + "/man/kelmo.8"))
        if (line.rfind("sed '1d;$d' ", 0) == 0)
            sed = line;
    ASSERT_FALSE(sed.empty()) << "no sed command in man/kelmo.8";

    kt::Daemon d;
    const std::string section = "0x1234:0xabcd = {\n  cc_attach = \"yes\"\n}\n";
    std::string conf = d.dir().write("kelmo.conf", section);
    d.set_env("KELMO_SIM_VKBD", d.dir().file("vkbd.log"));
    // The reports are 16-bit little-endian usages: e9 00 is 0xE9, Volume Increment, and 00 00
    // releases the key.
    d.set_scenario(d.dir().write("test.scn", "device bus 0 address 2 vendor 0x1234 product 0xabcd\n"
                                             "interface class 3\n"
                                             "rdesc 05 0c 09 01 a1 01 15 00 26 ff 03 19 00 2a ff 03 75 10 95 01 "
                                             "81 00 c0\nendpoint 0x83 size 2\n"
                                             "report e2 00\nreport 00 00\nreport e9 00\nreport 00 00\nhold\n"));
    pid_t pid = d.start({"-d", "-c", conf, "/dev/ugen0.2"});
    std::string learned = d.run_dir("ugen0.2") + "/cc_keymap";
    ASSERT_TRUE(kt::wait_for_text(learned, "Volume_Increment"));
    // The two closing braces end the block and its section; reading the file before they are there
    // could give half a map.
    ASSERT_TRUE(kt::wait_for_text(learned, "}\n}\n"));

    kt::Daemon check;
    std::string appended = check.dir().write("appended.conf", section + kt::read_file(learned));
    kt::RunResult r = check.run({"-t", "-c", appended});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, appended + ":4: section 0x1234:0xabcd is never read")) << r.err;

    replace_all(sed, "/var/run/kelmo.ugen0.5/cc_keymap", learned);
    std::string block;
    ASSERT_EQ(run_in_source(sed, &block), 0) << block;
    // Drops the section's closing "}\n", two characters, and puts it back after the block.
    std::string merged = section.substr(0, section.size() - 2) + block + "}\n";
    // Written over the file the daemon was started with, so the reload below reads the merged
    // text.
    d.dir().write("kelmo.conf", merged);
    r = check.run({"-t", "-c", conf});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, conf + ": no errors, 0 warnings\n") << merged;
    kill(pid, SIGHUP);
    // The reload is awaited before SIGTERM, which could otherwise end the daemon first.
    EXPECT_TRUE(kt::wait_for_text(d.dir().file("stderr"), "]: configuration reloaded from " + conf + "\n"));
    kill(pid, SIGTERM);
    EXPECT_EQ(d.wait().status, 1);
}

}  // namespace
