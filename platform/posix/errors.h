// Windows error numbers for the failures the system reports as errno.
#ifndef INSTREG_POSIX_ERRORS_H
#define INSTREG_POSIX_ERRORS_H

#include "file_system.h"

namespace posix {

// The Windows number for an errno value; ERROR_GEN_FAILURE (31) for one
// without a closer match.
os::Error ErrorFromErrno(int error);

} // namespace posix

#endif
