// Windows error numbers for the failures the system reports as errno, and
// the names of those numbers for the whole POSIX backend.
#ifndef INSTREG_POSIX_ERRORS_H
#define INSTREG_POSIX_ERRORS_H

#include "os.h"
#include "platform.h"

namespace posix {

// The Windows number for an errno value; ERROR_GEN_FAILURE for one without
// a closer match.
os::Error ErrorFromErrno(int error);

} // namespace posix

#endif
