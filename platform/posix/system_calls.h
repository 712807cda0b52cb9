// The system calls the file layer makes, through a table that tests may
// change to make any one of them fail.
#ifndef INSTREG_POSIX_SYSTEM_CALLS_H
#define INSTREG_POSIX_SYSTEM_CALLS_H

#include <sys/stat.h>
#include <sys/types.h>

namespace posix {

struct SystemCalls {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void *buffer, size_t size);
  ssize_t (*write)(int fd, const void *buffer, size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
};

// The system's own calls.
SystemCalls RealSystemCalls();

// The table in use; the real calls unless a test has changed it.
extern SystemCalls sys;

} // namespace posix

#endif
