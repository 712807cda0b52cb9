#include "system_calls.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace posix {

SystemCalls RealSystemCalls() {
  return {
      [](const char *path, int flags, mode_t mode) {
        return ::open(path, flags, mode);
      },
      ::read,
      ::write,
      ::fchmod,
      ::fchown,
      ::fsync,
      ::close,
      ::rename,
      ::unlink,
  };
}

SystemCalls sys = RealSystemCalls();

} // namespace posix
