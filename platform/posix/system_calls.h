// The system calls the file layer makes, through a table that tests may
// change to make any one of them fail. Every call of the POSIX backend that
// can fail goes through it, so that no failure of the system can escape the
// tests. Made directly are only those that cannot: geteuid, getegid and
// getpid; umask, read by setting it and setting it back; signal, given a
// valid signal; getenv, which looks in the process's own memory; and the
// steady clock and the sleep of the lock's wait, which time it and nothing
// else.
#ifndef INSTREG_POSIX_SYSTEM_CALLS_H
#define INSTREG_POSIX_SYSTEM_CALLS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include "call_table.h"

// Each call by its name and type, in the table's order: files and
// directories, always relative to an open directory (or AT_FDCWD), so that
// a name is resolved once; open files, locks, the clock, the kernel's
// random bytes and its advice on memory; the directory
// listing (readdir reports an error by setting errno); and the extended
// attributes, the access control list among them.
#define INSTREG_POSIX_SYSTEM_CALLS(CALL)                                       \
  CALL(openat,                                                                 \
       int (*)(int directory, const char *path, int flags, mode_t mode))       \
  CALL(fstatat,                                                                \
       int (*)(int directory, const char *path, struct stat *st, int flags))   \
  CALL(fstat, int (*)(int fd, struct stat *st))                                \
  CALL(fstatfs, int (*)(int fd, struct statfs *about))                         \
  CALL(readlinkat, ssize_t (*)(int directory, const char *path, char *buffer,  \
                               size_t size))                                   \
  CALL(faccessat,                                                              \
       int (*)(int directory, const char *path, int mode, int flags))          \
  CALL(read, ssize_t (*)(int fd, void *buffer, size_t size))                   \
  CALL(write, ssize_t (*)(int fd, const void *buffer, size_t size))            \
  CALL(fchmod, int (*)(int fd, mode_t mode))                                   \
  CALL(fchown, int (*)(int fd, uid_t owner, gid_t group))                      \
  CALL(fsync, int (*)(int fd))                                                 \
  CALL(close, int (*)(int fd))                                                 \
  CALL(renameat, int (*)(int fromDirectory, const char *from, int toDirectory, \
                         const char *to))                                      \
  CALL(renameat2,                                                              \
       int (*)(int fromDirectory, const char *from, int toDirectory,           \
               const char *to, unsigned int flags))                            \
  CALL(linkat, int (*)(int fromDirectory, const char *from, int toDirectory,   \
                       const char *to, int flags))                             \
  CALL(unlinkat, int (*)(int directory, const char *path, int flags))          \
  CALL(flock, int (*)(int fd, int operation))                                  \
  CALL(fcntl, int (*)(int fd, int command, struct flock *lock))                \
  CALL(clock_gettime, int (*)(clockid_t clock, struct timespec * time))        \
  CALL(getrandom, ssize_t (*)(void *buffer, size_t size, unsigned int flags))  \
  CALL(madvise, int (*)(void *memory, size_t size, int advice))                \
  CALL(fdopendir, DIR *(*)(int fd))                                            \
  CALL(readdir, struct dirent *(*)(DIR * entries))                             \
  CALL(closedir, int (*)(DIR * entries))                                       \
  CALL(flistxattr, ssize_t (*)(int fd, char *names, size_t size))              \
  CALL(fgetxattr,                                                              \
       ssize_t (*)(int fd, const char *name, void *value, size_t size))        \
  CALL(fsetxattr, int (*)(int fd, const char *name, const void *value,         \
                          size_t size, int flags))                             \
  CALL(fremovexattr, int (*)(int fd, const char *name))

namespace posix {

struct SystemCalls {
#define INSTREG_MEMBER(name, type) os::SystemCall<type> name;
  INSTREG_POSIX_SYSTEM_CALLS(INSTREG_MEMBER)
#undef INSTREG_MEMBER

  // Calls visit(os::CallOf<&SystemCalls::name>{"name"}) for every call.
  template <typename Visit> static void ForEach(Visit &&visit) {
#define INSTREG_VISIT(name, type) visit(os::CallOf<&SystemCalls::name>{#name});
    INSTREG_POSIX_SYSTEM_CALLS(INSTREG_VISIT)
#undef INSTREG_VISIT
  }
};

// The system's own calls.
SystemCalls RealSystemCalls();

// The table in use; the real calls unless a test has changed it.
extern SystemCalls sys;

} // namespace posix

#endif
