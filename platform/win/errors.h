// The Windows error number of a failed call.
#ifndef INSTREG_WIN_ERRORS_H
#define INSTREG_WIN_ERRORS_H

#include "os.h"

namespace win {

// The calling thread's last error, never 0: a failed call that left none
// still failed (ERROR_GEN_FAILURE then).
os::Error LastError();

} // namespace win

#endif
