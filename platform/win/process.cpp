// What the Windows backend adds to the system's own process services.
#include "platform.h"

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; no
// signal ends the process.
void KeepRunningOnBrokenPipe() {}
