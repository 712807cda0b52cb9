// The system calls the file layer makes, through a table that tests may
// change to make any one of them fail. Every call of the POSIX backend goes
// through it, so that no failure of the system can escape the tests.
#ifndef INSTREG_POSIX_SYSTEM_CALLS_H
#define INSTREG_POSIX_SYSTEM_CALLS_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace posix {

struct SystemCalls {
  // Files and directories, always relative to an open directory (or
  // AT_FDCWD), so that a name is resolved once.
  int (*openat)(int directory, const char *path, int flags, mode_t mode);
  int (*fstatat)(int directory, const char *path, struct stat *st, int flags);
  int (*fstat)(int fd, struct stat *st);
  ssize_t (*readlinkat)(int directory, const char *path, char *buffer,
                        size_t size);
  int (*faccessat)(int directory, const char *path, int mode, int flags);
  ssize_t (*read)(int fd, void *buffer, size_t size);
  ssize_t (*write)(int fd, const void *buffer, size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int fromDirectory, const char *from, int toDirectory,
                  const char *to);
  int (*unlinkat)(int directory, const char *path, int flags);
  int (*flock)(int fd, int operation);
  int (*clock_gettime)(clockid_t clock, struct timespec *time);

  // Directory listing; readdir reports an error by setting errno.
  DIR *(*fdopendir)(int fd);
  struct dirent *(*readdir)(DIR *entries);
  int (*closedir)(DIR *entries);

  // Extended attributes, the access control list among them.
  ssize_t (*flistxattr)(int fd, char *names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char *name, void *value, size_t size);
  int (*fsetxattr)(int fd, const char *name, const void *value, size_t size,
                   int flags);
  int (*fremovexattr)(int fd, const char *name);
};

// The system's own calls.
SystemCalls RealSystemCalls();

// The table in use; the real calls unless a test has changed it.
extern SystemCalls sys;

} // namespace posix

#endif
