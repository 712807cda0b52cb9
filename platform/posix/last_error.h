// Last-error values: the Windows numbers, also for failures the system
// reports as errno.
#ifndef INSTREG_POSIX_LAST_ERROR_H
#define INSTREG_POSIX_LAST_ERROR_H

#include "platform.h"

namespace posix {

// The Windows code for an errno value.
DWORD ErrorFromErrno(int error);

} // namespace posix

#endif
