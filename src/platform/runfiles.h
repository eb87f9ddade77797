// The daemon's files under its run prefix (/var/run): the pid file and the
// per-device run directory with the files drivers keep in it.
//
// The daemon runs as root in a directory that others may have prepared, so
// no name it creates there is followed through a symbolic link: the prefix
// itself is the administrator's choice and may be a link (/var/run is one
// on Linux), but the pid file, the run directory and its files are opened
// with O_NOFOLLOW relative to an open directory, checked for what they are
// and whom they belong to, and removed with unlinkat.
//
// Every function returns its failure with errno set: ELOOP for a symbolic
// link in place of a file, ENOTDIR for one in place of a directory or for
// another kind of file there, EISDIR or EINVAL for another kind of file in
// place of a file, EPERM for a file of another user.
#ifndef KELMO_RUNFILES_H
#define KELMO_RUNFILES_H

#include <sys/types.h>

struct run_pidfile;

// Opens or creates the pid file at path (mode for a new file, exactly) and
// locks it. When another process holds the lock: null, errno EEXIST and
// that process's pid in *other (-1 when it cannot be read).
run_pidfile *run_pidfile_open(const char *path, mode_t mode, pid_t *other);
// Writes the calling process's pid into the file. 0 or -1.
int run_pidfile_write(run_pidfile *pf);
// Removes the file, provided path still names the file that was locked,
// and releases pf. Null does nothing.
void run_pidfile_remove(run_pidfile *pf);
// The removal alone, safe in a signal handler; pf stays as it is.
void run_pidfile_unlink(const run_pidfile *pf);

// The directory name in prefix, opened: it must be a directory (not a link
// to one) owned by the effective user. With create, it is made with mode
// when it does not exist. Returns its descriptor or -1.
int run_dir_open(const char *prefix, const char *name, bool create, mode_t mode);
// Removes every entry of the directory name in prefix (files and empty
// directories), then the directory itself; a link or a directory of
// another user is left alone. 0 or -1.
int run_dir_remove(const char *prefix, const char *name);

// Replacing a file of a run directory whole: run_file_begin creates a new
// file with mode (exactly, whatever the umask) under a temporary name and
// returns its descriptor; run_file_commit closes it and renames it over
// name, so that a reader sees either the old file or the new one;
// run_file_abandon closes and removes it.
int run_file_begin(int dirfd, const char *name, mode_t mode);
int run_file_commit(int dirfd, const char *name, int fd);
void run_file_abandon(int dirfd, const char *name, int fd);

#endif
