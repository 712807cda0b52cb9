#include "system_calls.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace posix {

SystemCalls RealSystemCalls() {
  return {
      [](int directory, const char *path, int flags, mode_t mode) {
        return ::openat(directory, path, flags, mode);
      },
      ::fstatat,
      ::fstat,
      ::readlinkat,
      ::faccessat,
      ::read,
      ::write,
      ::fchmod,
      ::fchown,
      ::fsync,
      ::close,
      ::renameat,
      ::unlinkat,
      ::flock,
      ::clock_gettime,
      ::fdopendir,
      ::readdir,
      ::closedir,
      ::flistxattr,
      ::fgetxattr,
      ::fsetxattr,
      ::fremovexattr,
  };
}

SystemCalls sys = RealSystemCalls();

} // namespace posix
