// The services of platform.h that the system does not have, as the
// benchmark needs them. The system's API has no transactions: each write
// replaces the file at once, and these always succeed. A benchmark runs one
// registration at a time, so nothing needs serialising either: the lock
// holds nothing. A write to a closed pipe just fails on Windows. Lines go
// out through the C runtime, as the ANSI bytes they are.
#include "platform.h"

#include <cstdarg>
#include <cstdio>

void BeginProfileTransaction() {}

BOOL CommitProfileTransaction() {
  return TRUE;
}

void EndProfileTransaction() {}

BOOL AcquireRegistrationLock(LPCSTR, DWORD) {
  return TRUE;
}

void ReleaseRegistrationLock() {}

void KeepRunningOnBrokenPipe() {}

void PrintOutput(LPCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}
