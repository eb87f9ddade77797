/*
 * Keeps a locked pid file and a run directory whose files are replaced by renaming. The pid file
 * is opened first, written by the process that will stay, and removed at the end; its lock lasts
 * as long as the descriptor in run_pidfile. For a run file, each successful run_file_begin is
 * followed by one commit or abandon with the same dirfd and name, from which the temporary name is
 * built again. Failure paths restore errno after their cleanup, so callers see the first cause.
 */
#include "platform/runfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// dev and ino record which file was locked, since path may name another one later. fd stays open
// to hold the lock.
struct run_pidfile {
    int fd;
    dev_t dev;
    ino_t ino;
    char *path;
};

namespace {

// The file behind fd must be what the daemon itself would have made: of
// the given type, its own, and (for a plain file) under this one name
// only, so that a hard link to a system file is not written through.
int check_own(int fd, mode_t type, struct stat *st)
{
    if (fstat(fd, st) < 0)
        return -1;
    if ((st->st_mode & S_IFMT) != type) {
        errno = type == S_IFDIR ? ENOTDIR : EINVAL;
        return -1;
    }
    // The link count is checked for plain files only, as a directory normally has more than one
    // link.
    if (st->st_uid != geteuid() || (type == S_IFREG && st->st_nlink != 1)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

void close_keep_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
}

// The pid in the file at path, or -1. The holder writes it only after it
// has gone into the background, so an empty file is read again for a while.
pid_t read_holder(const char *path)
{
    // Twenty tries with 5 ms pauses wait roughly 100 ms in all. The path is opened anew each time.
    for (int tries = 0; tries < 20; tries++) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            char *end;
            long pid = strtol(buf, &end, 10);
            return end != buf && pid > 0 ? static_cast<pid_t>(pid) : -1;
        }
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return -1;
}

int open_prefix(const char *prefix)
{
    return open(prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_own_dir(int at, const char *name)
{
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (check_own(fd, S_IFDIR, &st) < 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

// "status" gives ".status.new". The name gains five characters, so a 256-byte buffer takes names
// of up to 250.
bool temp_name(char *buf, size_t size, const char *name)
{
    int n = snprintf(buf, size, ".%s.new", name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace

run_pidfile *run_pidfile_open(const char *path, mode_t mode, pid_t *other)
{
    if (other)
        *other = -1;
    // No O_TRUNC, because until the lock is ours the content belongs to its holder. O_NONBLOCK
    // keeps the open from hanging on a FIFO without a reader.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (check_own(fd, S_IFREG, &st) < 0) {
        close_keep_errno(fd);
        return nullptr;
    }
    // A flock lock belongs to the open file, so a child made by fork keeps it after the parent
    // exits.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) {
            if (other)
                *other = read_holder(path);
            e = EEXIST;
        }
        errno = e;
        return nullptr;
    }
    auto *pf = static_cast<run_pidfile *>(calloc(1, sizeof(run_pidfile)));
    char *copy = strdup(path);
    // fchmod undoes the umask and also sets the mode of a file that already existed.
    if (!pf || !copy || fchmod(fd, mode) < 0) {
        int e = pf && copy ? errno : ENOMEM;
        free(pf);
        free(copy);
        close(fd);
        errno = e;
        return nullptr;
    }
    pf->fd = fd;
    pf->dev = st.st_dev;
    pf->ino = st.st_ino;
    pf->path = copy;
    return pf;
}

int run_pidfile_write(run_pidfile *pf)
{
    if (!pf) {
        errno = EINVAL;
        return -1;
    }
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d\n", static_cast<int>(getpid()));
    // Without truncation a shorter pid would leave digits of a longer one behind it. The fixed
    // offset 0 lets a repeated call write from the start again.
    if (ftruncate(pf->fd, 0) < 0)
        return -1;
    if (pwrite(pf->fd, buf, static_cast<size_t>(n), 0) != n)
        return -1;
    return 0;
}

void run_pidfile_unlink(const run_pidfile *pf)
{
    if (!pf)
        return;
    struct stat st;
    if (lstat(pf->path, &st) == 0 && st.st_dev == pf->dev && st.st_ino == pf->ino)
        unlink(pf->path);
}

void run_pidfile_remove(run_pidfile *pf)
{
    if (!pf)
        return;
    // The name goes while the lock is still held; closing first would let another process lock the
    // file and then lose its name.
    run_pidfile_unlink(pf);
    close(pf->fd);
    free(pf->path);
    free(pf);
}

int run_dir_open(const char *prefix, const char *name, bool create, mode_t mode)
{
    int pfd = open_prefix(prefix);
    if (pfd < 0)
        return -1;
    // An existing entry is no failure here: open_own_dir decides whether it is acceptable. Its
    // mode stays as it was.
    if (create && mkdirat(pfd, name, mode) < 0 && errno != EEXIST) {
        close_keep_errno(pfd);
        return -1;
    }
    int fd = open_own_dir(pfd, name);
    close_keep_errno(pfd);
    return fd;
}

int run_dir_remove(const char *prefix, const char *name)
{
    int pfd = open_prefix(prefix);
    if (pfd < 0)
        return -1;
    int fd = open_own_dir(pfd, name);
    if (fd < 0) {
        close_keep_errno(pfd);
        return -1;
    }
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and fd
    // remains usable for unlinkat.
    int lfd = dup(fd);
    DIR *d = lfd < 0 ? nullptr : fdopendir(lfd);
    if (d) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            // unlinkat removes a link itself, never what it points to.
            if (unlinkat(fd, e->d_name, 0) < 0 && (errno == EISDIR || errno == EPERM))
                unlinkat(fd, e->d_name, AT_REMOVEDIR);
        }
        closedir(d);
    } else if (lfd >= 0) {
        close(lfd);
    }
    close(fd);
    // Failures on single entries are passed over above, but anything left makes this removal fail,
    // and that is the result.
    int rc = unlinkat(pfd, name, AT_REMOVEDIR);
    close_keep_errno(pfd);
    return rc;
}

int run_file_begin(int dirfd, const char *name, mode_t mode)
{
    char tmp[256];
    if (!temp_name(tmp, sizeof tmp, name))
        return -1;
    // A temporary file left by an earlier run that was killed.
    if (unlinkat(dirfd, tmp, 0) < 0 && errno != ENOENT)
        return -1;
    // With O_EXCL, a file that appears under this name after the unlink causes an error instead of
    // being opened.
    int fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) < 0) {
        run_file_abandon(dirfd, name, fd);
        return -1;
    }
    return fd;
}

int run_file_commit(int dirfd, const char *name, int fd)
{
    char tmp[256];
    if (!temp_name(tmp, sizeof tmp, name)) {
        close_keep_errno(fd);
        return -1;
    }
    // close can report a late write error; the rename is then skipped and the old file stays. fd
    // is used up even on failure, so run_file_abandon must not follow.
    if (close(fd) < 0 || renameat(dirfd, tmp, dirfd, name) < 0) {
        int e = errno;
        unlinkat(dirfd, tmp, 0);
        errno = e;
        return -1;
    }
    return 0;
}

void run_file_abandon(int dirfd, const char *name, int fd)
{
    int e = errno;
    char tmp[256];
    close(fd);
    if (temp_name(tmp, sizeof tmp, name))
        unlinkat(dirfd, tmp, 0);
    errno = e;
}
