// The pid file and the run directory under a prefix where others may have
// put things first: links are never followed, other people's files never
// used, and what the daemon removes is only what it made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "daemon_runner.h"
#include "paths.h"
#include "platform/runfiles.h"

namespace {

// What stands at the pid file's path before the daemon starts.
enum Before { LINK_TO_A_FILE, SECOND_NAME_OF_A_FILE, DIRECTORY };

// The text in what is handed to gtest as the test name suffix, so it must be unique and hold just
// letters, digits and underscores.
struct PidCase {
    const char *what;
    Before before;
    int errnum;
};

class PidFileRefused : public testing::TestWithParam<PidCase> {};

TEST_P(PidFileRefused, TargetUntouched)
{
    // A link or a second name leads to the victim file, whose content is compared at the end. In
    // the directory case nothing leads to the victim, and the refusal itself is what counts.
    kt::TempDir dir;
    std::string victim = dir.write("victim", "precious");
    std::string path = dir.file("kelmo.ugen0.2.pid");
    switch (GetParam().before) {
    case LINK_TO_A_FILE:
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        break;
    case SECOND_NAME_OF_A_FILE:
        ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
        break;
    case DIRECTORY:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    }
    // Both other and errno start at 0, so the values checked below must have been set by the call.
    // The -1 tells a refused path apart from a pid file held by a running process, where the
    // holder's pid comes back.
    pid_t other = 0;
    errno = 0;
    EXPECT_EQ(run_pidfile_open(path.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, GetParam().errnum);
    EXPECT_EQ(other, -1);
    EXPECT_EQ(kt::read_file(victim), "precious");
}

INSTANTIATE_TEST_SUITE_P(Cases, PidFileRefused,
                         testing::Values(PidCase{"link_to_a_file", LINK_TO_A_FILE, ELOOP},
                                         PidCase{"second_name_of_a_file", SECOND_NAME_OF_A_FILE, EPERM},
                                         PidCase{"directory", DIRECTORY, EISDIR}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(PidFile, HeldByAnotherProcessGivesItsPid)
{
    kt::TempDir dir;
    std::string path = dir.write("kelmo.ugen0.2.pid", "4242\n");
    // An flock lock belongs to the open file description, not to the process. A lock taken through
    // this descriptor therefore conflicts with one asked for through another open, and the test
    // can play the second process without forking. The pid reported is the 4242 read from the
    // file, not the real holder's.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    pid_t other = 0;
    EXPECT_EQ(run_pidfile_open(path.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(other, 4242);
    close(fd);
    EXPECT_EQ(kt::read_file(path), "4242\n");
}

TEST(PidFile, StaleFileIsTakenWrittenAndRemoved)
{
    kt::TempDir dir;
    // The old text is longer than a pid line, so bytes left behind by a missing truncation would
    // break the exact comparison after the write.
    std::string path = dir.write("kelmo.ugen0.2.pid", "999999 and more\n");
    // The file starts out wider than the 0600 asked for. The mode checked below then has to be set
    // on an existing file, not just at creation.
    chmod(path.c_str(), 0644);
    run_pidfile *pf = run_pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(run_pidfile_write(pf), 0);
    EXPECT_EQ(kt::read_file(path), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    run_pidfile_remove(pf);
    EXPECT_FALSE(kt::path_exists(path));
}

// A file put in place of the pid file meanwhile is not the daemon's to remove.
TEST(PidFile, ReplacedFileIsLeftAlone)
{
    kt::TempDir dir;
    std::string path = dir.file("kelmo.ugen0.2.pid");
    run_pidfile *pf = run_pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(pf, nullptr);
    // After the unlink, pf refers to a file that has no name any more, and the path soon names a
    // different one. Removing by path alone would delete the newcomer.
    ASSERT_EQ(unlink(path.c_str()), 0);
    dir.write("kelmo.ugen0.2.pid", "someone else's");
    run_pidfile_remove(pf);
    EXPECT_EQ(kt::read_file(path), "someone else's");
}

TEST(RunDirectory, FileReplacedWholeAndDirectoryRemoved)
{
    kt::TempDir prefix;
    // The prefix holds no such directory yet, so this call has to create it before the streams
    // below can write into it.
    int fd = run_dir_open(prefix.path().c_str(), "kelmo.ugen0.2", true, 0755);
    ASSERT_GE(fd, 0);
    std::string dir = prefix.file("kelmo.ugen0.2");
    // A temporary file of a run that was killed, and a link where the
    // file goes.
    std::ofstream(dir + "/.cc_keymap.new") << "half";
    std::string victim = prefix.write("victim", "precious");
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/cc_keymap").c_str()), 0);

    // New content goes to the descriptor from run_file_begin and takes the final name at
    // run_file_commit. The leftover .cc_keymap.new must not block the start, and the link at
    // cc_keymap must be replaced, not written through, or the victim would change.
    int f = run_file_begin(fd, "cc_keymap", 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "new\n", 4), 4);
    ASSERT_EQ(run_file_commit(fd, "cc_keymap", f), 0);
    EXPECT_EQ(kt::read_file(dir + "/cc_keymap"), "new\n");
    EXPECT_EQ(kt::read_file(victim), "precious");
    EXPECT_FALSE(kt::path_exists(dir + "/.cc_keymap.new"));

    // Abandoned: the file stays as it was.
    f = run_file_begin(fd, "cc_keymap", 0644);
    ASSERT_GE(f, 0);
    run_file_abandon(fd, "cc_keymap", f);
    EXPECT_EQ(kt::read_file(dir + "/cc_keymap"), "new\n");
    EXPECT_FALSE(kt::path_exists(dir + "/.cc_keymap.new"));
    close(fd);

    // An empty subdirectory makes the removal deal with more than plain files.
    ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0755), 0);
    EXPECT_EQ(run_dir_remove(prefix.path().c_str(), "kelmo.ugen0.2"), 0);
    EXPECT_FALSE(kt::path_exists(dir));
    EXPECT_EQ(kt::read_file(victim), "precious");
}

TEST(RunDirectory, LinkIsNeitherUsedNorRemoved)
{
    kt::TempDir prefix;
    std::string elsewhere = prefix.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    std::ofstream(elsewhere + "/keep") << "keep";
    // The link leads to a real directory, yet ENOTDIR is expected, because the link itself is
    // judged and not its target. The keep file shows that the removal did not go through the link
    // either.
    ASSERT_EQ(symlink(elsewhere.c_str(), prefix.file("kelmo.ugen0.2").c_str()), 0);
    errno = 0;
    EXPECT_EQ(run_dir_open(prefix.path().c_str(), "kelmo.ugen0.2", true, 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(run_dir_remove(prefix.path().c_str(), "kelmo.ugen0.2"), -1);
    EXPECT_EQ(kt::read_file(elsewhere + "/keep"), "keep");
}

}  // namespace
